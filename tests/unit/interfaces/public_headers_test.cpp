// SPDX-License-Identifier: Apache-2.0
// Compiles against the public headers alone, as a client, provider or host
// built apart from the module does.
#include "vek/interfaces.h"
#include "vek/object.h"
#include "vek/session_service.h"
#include "vek/version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Pins what separately built code relies on: the layout of the interfaces and the export table,
// and the values of the public constants. The static_asserts stop the build when a type changes
// shape, and the tests compare values and helper results at run time. Expected numbers are written
// out as literals, so that changing a constant in a header fails here instead of passing
// unnoticed.
static_assert(std::is_abstract<VEKBase>::value, "interfaces are abstract");
static_assert(std::is_abstract<PowerStateCallback>::value, "abstract");
// Deleting through an interface pointer would be undefined without a virtual destructor, and
// adding one would also put extra entries in the function table that callers were compiled
// against.
static_assert(!std::has_virtual_destructor<VEKBase>::value,
              "holders Release, they never delete");
static_assert(!std::has_virtual_destructor<VEKPowerState>::value, "");
static_assert(
    std::is_trivially_copyable<VEKSessionService::DLLExportTable>::value,
    "the table is a plain structure");
static_assert(std::is_standard_layout<VEKSessionService::DLLExportTable>::value,
              "");
// Every interface is one table pointer and nothing else.
static_assert(sizeof(VEKPowerStateServiceClient) == sizeof(void*), "");
static_assert(sizeof(VEKAddRef) == sizeof(void*), "");
static_assert(sizeof(PowerStateCallback) == sizeof(void*), "");

TEST(PublicHeadersTest, VersionHeaderCarriesTheProjectVersion) {
  EXPECT_STREQ(VEK_VERSION_STRING, VEK_EXPECTED_VERSION);
  // Joins the three numeric macros with dots, so that the string and the numbers cannot drift
  // apart.
  EXPECT_EQ(std::to_string(VEK_VERSION_MAJOR) + "." +
                std::to_string(VEK_VERSION_MINOR) + "." +
                std::to_string(VEK_VERSION_PATCH),
            VEK_VERSION_STRING);
}

TEST(PublicHeadersTest, InterfaceIdsAreFourCharacterCodesLowByteFirst) {
  const unsigned char bytes[] = {'P', 'W', 'M', 'C'};
  InterfaceId id = 0;
  // Copying the bytes into the integer puts 'P' (0x50) lowest and 'C' (0x43) highest on a
  // little-endian machine, giving 0x434D5750. On a big-endian one the comparison would fail.
  std::memcpy(&id, bytes, sizeof id);
  EXPECT_EQ(id, INTERFACE_CLIENT);
  EXPECT_EQ(INTERFACE_CLIENT, 0x434D5750u);
  EXPECT_EQ(INTERFACE_CLIENT_ALIAS, 0x544D5750u);
  EXPECT_EQ(INTERFACE_PROVIDER, 0x504D5750u);
  EXPECT_EQ(INTERFACE_POWER_STATE, 0x474D5750u);
  EXPECT_EQ(INTERFACE_ADDREF, 0x53534142u);
  EXPECT_EQ(INTERFACE_BASE, 0u);
}

TEST(PublicHeadersTest, StatusCodesAndConstantsHoldTheirValues) {
  EXPECT_EQ(STATUS_OK, 0);
  EXPECT_EQ(STATUS_INVALID_ARGUMENT, -101);
  EXPECT_EQ(STATUS_NOT_FOUND, -702);
  EXPECT_EQ(STATUS_NO_PROVIDER, -1);
  EXPECT_EQ(STATE_CEILING, 1);
  EXPECT_EQ(SYSTEM_CLIENT_ID, 0);
  EXPECT_EQ(FIRST_CLIENT_ID, 256);
}

TEST(PublicHeadersTest, StatusNamesAreTheConstantsNames) {
  struct Case {
    Status status;
    const char* name;
  } const kCases[] = {{STATUS_OK, "STATUS_OK"},
                      {STATUS_INVALID_ARGUMENT, "STATUS_INVALID_ARGUMENT"},
                      {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
                      {STATUS_NO_PROVIDER, "STATUS_NO_PROVIDER"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(StatusName(c.status), nullptr);
    EXPECT_STREQ(StatusName(c.status), c.name);
  }
  // A value without a named constant yields null, not a placeholder text, so callers have to check
  // before printing.
  EXPECT_EQ(StatusName(5), nullptr);
  EXPECT_EQ(StatusName(-2), nullptr);
}

TEST(PublicHeadersTest, PackedDeviceKeysSortAsUnsignedPairs) {
  EXPECT_EQ(PackDeviceKey(1, 2), 0x0000000100000002u);
  EXPECT_EQ(PackDeviceKey(-1, -1), 0xFFFFFFFFFFFFFFFFu);
  // keyLow is taken as unsigned: a negative low half never borrows from
  // the high half.
  EXPECT_EQ(PackDeviceKey(0, -1), 0x00000000FFFFFFFFu);
  EXPECT_LT(PackDeviceKey(0, -1), PackDeviceKey(1, 0));
  // A negative high half becomes a large unsigned one: (-1, 0) packs to 0xFFFFFFFF00000000 and so
  // sorts after (1, 0), not before it.
  EXPECT_LT(PackDeviceKey(1, 0), PackDeviceKey(-1, 0));
}

TEST(PublicHeadersTest, TableSymbolIsPlainOnElfAndDecoratedOnPe) {
  EXPECT_STREQ(VEKSessionService::TABLE_SYMBOL_ELF, "VEKDLLExportTable");
  // The Microsoft C++ ABI encodes a global variable's type in its symbol, so renaming or moving
  // DLLExportTable would change this string, while the ELF name stays plain.
  EXPECT_STREQ(VEKSessionService::TABLE_SYMBOL_PE,
               "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A");
#if defined(_WIN32)
  EXPECT_STREQ(VEKSessionService::TABLE_SYMBOL,
               VEKSessionService::TABLE_SYMBOL_PE);
#else
  EXPECT_STREQ(VEKSessionService::TABLE_SYMBOL,
               VEKSessionService::TABLE_SYMBOL_ELF);
#endif
}

}  // namespace
