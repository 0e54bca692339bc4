// SPDX-License-Identifier: Apache-2.0
// The descriptor table that the host session service reads from a loaded
// module, and the creation entry it holds.
//
// A module exports exactly one data symbol, VEKDLLExportTable, of this type.
// The table is a plain structure of 632 bytes, little-endian; the host reads
// its fields directly.
#ifndef VEK_SESSION_SERVICE_H_
#define VEK_SESSION_SERVICE_H_

#include <cstddef>
#include <cstdint>

#include "vek/interfaces.h"

namespace VEKSessionService {

// The creation entry. The four leading arguments belong to the host and are
// never read. For INTERFACE_CLIENT, INTERFACE_PROVIDER or
// INTERFACE_POWER_STATE it writes that view of the one shared manager to
// *instance, creating the manager if none exists, and returns STATUS_OK; the
// caller holds one reference and gives it back with one Release. Any other id
// gets STATUS_INVALID_ARGUMENT with null written and nothing created, and so
// does a null `instance`. Running out of memory while the manager is built
// leaves as std::bad_alloc, with *instance unwritten.
using MakeInstanceFunction =
    Status (*)(void* hostArgument1, void* hostArgument2, void* hostArgument3,
               void* hostArgument4, InterfaceId interfaceId, void** instance);

// The name the table is exported under: plain in an ELF shared object, and
// decorated in a PE DLL as MSVC decorates a global of this type, which is
// what hosts there look up.
constexpr const char* TABLE_SYMBOL_ELF = "VEKDLLExportTable";
constexpr const char* TABLE_SYMBOL_PE =
    "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A";
#if defined(_WIN32)
constexpr const char* TABLE_SYMBOL = TABLE_SYMBOL_PE;
#else
constexpr const char* TABLE_SYMBOL = TABLE_SYMBOL_ELF;
#endif

constexpr std::size_t FRIENDLY_NAME_UNITS = 282;

struct DLLExportTable {
  std::uint64_t reservedHead;         // 0
  MakeInstanceFunction makeInstance;  // the creation entry
  std::uint32_t tableTag;             // "DLE" then 2: 0x02454C44
  std::uint32_t hostWord1;            // 0x80000000
  std::uint32_t hostWord2;            // 3
  std::uint32_t hostWord3;            // 0
  std::uint32_t moduleCode;           // "PMGG": 0x47474D50
  std::uint32_t hostWord4;            // 1
  std::uint32_t hostWord5;            // 0
  std::uint32_t hostWord6;            // 201
  std::uint32_t vendorCode;           // the maker's vendor code
  // The ids MakeInstance serves: client, provider, system, then 0.
  InterfaceId interfaceIds[4];
  // UTF-16LE component name, then zeros to the end of the table.
  char16_t friendlyName[FRIENDLY_NAME_UNITS];
};

static_assert(sizeof(void*) == 8, "the table is laid out for 64-bit hosts");
static_assert(sizeof(DLLExportTable) == 632, "the table is 632 bytes");
static_assert(offsetof(DLLExportTable, reservedHead) == 0x00, "reservedHead");
static_assert(offsetof(DLLExportTable, makeInstance) == 0x08, "makeInstance");
static_assert(offsetof(DLLExportTable, tableTag) == 0x10, "tableTag");
static_assert(offsetof(DLLExportTable, hostWord1) == 0x14, "hostWord1");
static_assert(offsetof(DLLExportTable, hostWord2) == 0x18, "hostWord2");
static_assert(offsetof(DLLExportTable, hostWord3) == 0x1C, "hostWord3");
static_assert(offsetof(DLLExportTable, moduleCode) == 0x20, "moduleCode");
static_assert(offsetof(DLLExportTable, hostWord4) == 0x24, "hostWord4");
static_assert(offsetof(DLLExportTable, hostWord5) == 0x28, "hostWord5");
static_assert(offsetof(DLLExportTable, hostWord6) == 0x2C, "hostWord6");
static_assert(offsetof(DLLExportTable, vendorCode) == 0x30, "vendorCode");
static_assert(offsetof(DLLExportTable, interfaceIds) == 0x34, "interfaceIds");
static_assert(offsetof(DLLExportTable, friendlyName) == 0x44, "friendlyName");
static_assert(sizeof(char16_t) == 2, "friendlyName holds 16-bit code units");

}  // namespace VEKSessionService

#endif  // VEK_SESSION_SERVICE_H_
