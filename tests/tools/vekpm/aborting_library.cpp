// SPDX-License-Identifier: Apache-2.0
// A library with a table that holds, whose initialiser aborts the process:
// whoever loads it dies, so describing it shows that describe does not.
#include <cstdlib>

#include "refusing_entry.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

struct AbortWhenLoaded {
  AbortWhenLoaded() { std::abort(); }
} abortWhenLoaded;

}  // namespace

extern VEKSessionService::DLLExportTable VEKDLLExportTable;
VEKSessionService::DLLExportTable VEKDLLExportTable = {
    0,
    &RefuseEverything,
    0x02454C44,
    0x80000000,
    3,
    0,
    0x47474D50,
    1,
    0,
    201,
    VEK_VENDOR_CODE,
    {INTERFACE_CLIENT, INTERFACE_PROVIDER, INTERFACE_POWER_STATE, 0},
    u"Power Manager",
};
