// SPDX-License-Identifier: Apache-2.0
// Differential testing of the manager: an input of bytes is decoded into a
// sequence of calls across several clients, devices and providers, which
// runs on a real manager and on a small reference model side by side; every
// status, every state read and every sequence of states a provider is told
// must agree. Used by the fuzz target and by the replay of its corpus.
#ifndef VEK_TESTS_FUZZ_DIFFERENTIAL_H_
#define VEK_TESTS_FUZZ_DIFFERENTIAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek_test {

// Runs the calls that `data` decodes to; returns an empty string when the
// manager and the model agree throughout, else what differed first.
std::string RunDifferential(const std::uint8_t* data, std::size_t size);

}  // namespace vek_test

#endif  // VEK_TESTS_FUZZ_DIFFERENTIAL_H_
