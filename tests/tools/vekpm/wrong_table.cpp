// SPDX-License-Identifier: Apache-2.0
// A library that exports a descriptor table with three wrong values, for
// vekpm describe to find: hostWord2, the second interface id and the name.
#include <cstdint>

#include "refusing_entry.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

extern VEKSessionService::DLLExportTable VEKDLLExportTable;
VEKSessionService::DLLExportTable VEKDLLExportTable = {
    0,
    &RefuseEverything,
    0x02454C44,
    0x80000000,
    4,  // must be 3
    0,
    0x47474D50,
    1,
    0,
    201,
    VEK_VENDOR_CODE,
    {INTERFACE_CLIENT, INTERFACE_CLIENT_ALIAS, INTERFACE_POWER_STATE, 0},
    u"Power Manger",
};
