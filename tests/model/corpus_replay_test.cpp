// SPDX-License-Identifier: Apache-2.0
// Replays every input of the committed fuzz corpus against the manager and
// the model, in every build, without the fuzzing engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/differential.h"

namespace {

// The inputs run in the order of their names, not in the order the folder
// lists them: the module's client numbering carries over from one input to
// the next, so every run replays the same sequence.
TEST(DifferentialCorpusTest, EveryInputAgreesWithTheModel) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry :
       std::filesystem::directory_iterator(VEK_FUZZ_CORPUS_DIR)) {
    inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  for (const std::filesystem::path& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> input(
        (std::istreambuf_iterator<char>(file)),
        std::istreambuf_iterator<char>());
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(vek_test::RunDifferential(input.data(), input.size()), "");
  }
  EXPECT_FALSE(inputs.empty()) << "no corpus in " << VEK_FUZZ_CORPUS_DIR;
}

}  // namespace
