// SPDX-License-Identifier: Apache-2.0
// Replays every input of the committed fuzz corpus against the manager and
// the model, in every build, without the fuzzing engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/differential.h"

namespace {

TEST(DifferentialCorpusTest, EveryInputAgreesWithTheModel) {
  int replayed = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(VEK_FUZZ_CORPUS_DIR)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input(
        (std::istreambuf_iterator<char>(file)),
        std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(vek_test::RunDifferential(input.data(), input.size()), "");
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no corpus in " << VEK_FUZZ_CORPUS_DIR;
}

}  // namespace
