// SPDX-License-Identifier: Apache-2.0
// Any bytes as a record, through the reader (binary or JSON Lines), the
// converter and every renderer: what is no record is refused with its
// message, everything else renders, and nothing crashes.
#ifndef VEK_TESTS_TOOLS_VEKPM_RECORD_FUZZ_H_
#define VEK_TESTS_TOOLS_VEKPM_RECORD_FUZZ_H_

#include <cstddef>
#include <cstdint>

namespace vekpm_test {

// Reads `data` as a record and renders it every way; returns the number of
// events read (0 for what is refused).
std::size_t RenderAnyRecord(const std::uint8_t* data, std::size_t size);

}  // namespace vekpm_test

#endif  // VEK_TESTS_TOOLS_VEKPM_RECORD_FUZZ_H_
