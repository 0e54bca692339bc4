// SPDX-License-Identifier: Apache-2.0
// The table of the test libraries that describe accepts: every field holds,
// and makeInstance is the library's own `entry`.
#ifndef VEK_TESTS_VEKPM_TEST_TABLE_H_
#define VEK_TESTS_VEKPM_TEST_TABLE_H_

#include "vek/interfaces.h"
#include "vek/session_service.h"

// Defines the exported VEKDLLExportTable of a test library, with the address of `entry` in its
// makeInstance slot and the other fields fixed. The extern declaration comes first and gives the
// definition that follows its external linkage by name. Expand it once per library, at namespace
// scope, since a second expansion would define the same symbol again. The initializers are
// positional, so their order must follow DLLExportTable; wrong_table.cpp spells out the same list
// by hand and has to change along with it.
#define VEKPM_TEST_TABLE(entry)                                         \
  extern VEKSessionService::DLLExportTable VEKDLLExportTable;           \
  VEKSessionService::DLLExportTable VEKDLLExportTable = {               \
      0,                                                                \
      &(entry),                                                         \
      0x02454C44,                                                       \
      0x80000000,                                                       \
      3,                                                                \
      0,                                                                \
      0x47474D50,                                                       \
      1,                                                                \
      0,                                                                \
      201,                                                              \
      VEK_VENDOR_CODE,                                                  \
      {INTERFACE_CLIENT, INTERFACE_PROVIDER, INTERFACE_POWER_STATE, 0}, \
      u"Power Manager",                                                 \
  }

#endif  // VEK_TESTS_VEKPM_TEST_TABLE_H_
