// SPDX-License-Identifier: Apache-2.0
// The descriptor table's values, in one place: the module exports them with
// its creation entry, and a library that stands in for the module (the trace
// layer) with its own.
#ifndef VEK_SRC_MODULE_DESCRIPTOR_TABLE_H_
#define VEK_SRC_MODULE_DESCRIPTOR_TABLE_H_

#include "vek/interfaces.h"
#include "vek/session_service.h"

#ifndef VEK_VENDOR_CODE
#error \
    "VEK_VENDOR_CODE is a build setting (CMake cache variable VEK_VENDOR_CODE)"
#endif

namespace vek {

// Every field fixed when the library is built. A constant expression, so a
// table initialised with it is constant-initialised: loading runs no code.
constexpr VEKSessionService::DLLExportTable DescriptorTable(
    VEKSessionService::MakeInstanceFunction makeInstance) {
  return {
      0,                // reservedHead
      makeInstance,     // makeInstance
      0x02454C44,       // tableTag: "DLE", 2
      0x80000000,       // hostWord1
      3,                // hostWord2
      0,                // hostWord3
      0x47474D50,       // moduleCode: "PMGG"
      1,                // hostWord4
      0,                // hostWord5
      201,              // hostWord6
      VEK_VENDOR_CODE,  // vendorCode
      {INTERFACE_CLIENT, INTERFACE_PROVIDER, INTERFACE_POWER_STATE, 0},
      u"Power Manager",  // then zeros to the end of the table
  };
}

}  // namespace vek

#endif  // VEK_SRC_MODULE_DESCRIPTOR_TABLE_H_
