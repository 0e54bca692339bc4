// SPDX-License-Identifier: Apache-2.0
// A library with a table that holds, whose creation entry fails the way
// VEKPM_TEST_FAULT says: "abort" kills the process, "exit" ends it with
// status 42 and "exitN" with status N, "hang" never returns, "say-abort"
// writes two lines to standard error, the second unended, and aborts;
// "null" answers STATUS_OK with a null view; "say" writes unended lines to
// standard output and error and returns.
// vekpm run must survive each, in one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_table.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

Status Fault(void*, void*, void*, void*, InterfaceId, void** instance) {
  const char* fault = std::getenv("VEKPM_TEST_FAULT");
  if (fault != nullptr && std::strcmp(fault, "abort") == 0) {
    std::abort();
  }
  if (fault != nullptr && std::strcmp(fault, "exit") == 0) {
    std::_Exit(42);
  }
  if (fault != nullptr && std::strncmp(fault, "exit", 4) == 0) {
    std::_Exit(std::atoi(fault + 4));
  }
  if (fault != nullptr && std::strcmp(fault, "say") == 0) {
    // Unended lines on both outputs; the play goes on.
    std::fputs("said on standard output", stdout);
    std::fflush(stdout);
    std::fputs("said on standard error", stderr);
    std::fflush(stderr);
  }
  if (fault != nullptr && std::strcmp(fault, "say-abort") == 0) {
    std::fputs("first line\n", stderr);
    std::fputs("second line", stderr);
    std::fflush(stderr);
    std::abort();
  }
  while (fault != nullptr && std::strcmp(fault, "hang") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (instance != nullptr) {
    *instance = nullptr;
  }
  // "null": the entry answers OK and hands out no view.
  return fault != nullptr && std::strcmp(fault, "null") == 0
             ? STATUS_OK
             : STATUS_INVALID_ARGUMENT;
}

}  // namespace

VEKPM_TEST_TABLE(Fault);
