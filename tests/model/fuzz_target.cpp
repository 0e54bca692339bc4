// SPDX-License-Identifier: Apache-2.0
// The libFuzzer entry: any difference between the manager and the model is a
// crash, with the difference printed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string mismatch = vek_test::RunDifferential(data, size);
  if (!mismatch.empty()) {
    std::fprintf(stderr, "manager and model differ: %s\n", mismatch.c_str());
    std::abort();
  }
  return 0;
}
