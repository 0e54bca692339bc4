// SPDX-License-Identifier: Apache-2.0
// The record fuzzer's seeds, and each of them with bytes changed at places
// a fixed seed picks, read and rendered every way in every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "record_fuzz.h"

#ifndef VEKPM_RECORD_CORPUS
#error "VEKPM_RECORD_CORPUS names the seed records"
#endif

namespace {

std::vector<std::uint8_t> Seed(const char* name) {
  std::ifstream in(std::string(VEKPM_RECORD_CORPUS) + "/" + name,
                   std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(RecordFuzz, SeedsAndTheirChangedCopiesRenderEveryWay) {
  for (const char* name : {"layer.jsonl", "throwing-provider.vektrace",
                           "same-seq-as-parent.jsonl"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> seed = Seed(name);
    ASSERT_FALSE(seed.empty());
    EXPECT_GT(vekpm_test::RenderAnyRecord(seed.data(), seed.size()), 0U);
    std::mt19937 pick(20270103);  // fixed: the same changes every run
    for (int round = 0; round < 200; ++round) {
      std::vector<std::uint8_t> changed = seed;
      for (int i = 0; i < 4; ++i) {
        changed[pick() % changed.size()] = static_cast<std::uint8_t>(pick());
      }
      vekpm_test::RenderAnyRecord(changed.data(), changed.size());
    }
  }
}

}  // namespace
