// SPDX-License-Identifier: Apache-2.0
// A library with a table that holds, whose initialiser aborts the process:
// whoever loads it dies, so describing it shows that describe does not.
#include <cstdlib>

#include "refusing_entry.h"
#include "test_table.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

struct AbortWhenLoaded {
  AbortWhenLoaded() { std::abort(); }
} abortWhenLoaded;

}  // namespace

VEKPM_TEST_TABLE(RefuseEverything);
