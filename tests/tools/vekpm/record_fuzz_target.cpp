// SPDX-License-Identifier: Apache-2.0
// libFuzzer over the record reader, the converter and every renderer.
#include <cstddef>
#include <cstdint>

#include "record_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  vekpm_test::RenderAnyRecord(data, size);
  return 0;
}
