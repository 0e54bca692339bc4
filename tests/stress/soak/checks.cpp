// SPDX-License-Identifier: Apache-2.0
#include "stress/soak/checks.h"

#include <cstdarg>
#include <cstdio>

#include "stress/soak/context.h"

namespace vek_soak {

// Counts a check and, when it does not hold, prints its message to stderr with the worker's calls,
// or "main" where current is null.
bool Checks::Expect(bool holds, const char* format, ...) {
  checks.fetch_add(1, std::memory_order_relaxed);
  if (holds) {
    return true;
  }
  failures.fetch_add(1);
  // fetch_add returns the count before this failure, so 0 to 19 print.
  if (reportedInPhase.fetch_add(1) < 20) {
    char what[256];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    char doing[256] = "main";
    if (current != nullptr) {
      Describe(*current, doing, sizeof doing);
    }
    std::fprintf(stderr, "soak: FAILED: %s [%s]\n", what, doing);
  }
  return false;
}

}  // namespace vek_soak
