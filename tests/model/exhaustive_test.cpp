// SPDX-License-Identifier: Apache-2.0
// The exhaustive check at a small length, in every build, so that it cannot
// rot between runs of its own leg.
#include <gtest/gtest.h>

#include <cstdint>

#include "model/exhaustive.h"

namespace {

TEST(ExhaustiveTest, EverySequenceOfThreeCallsAgreesWithTheModel) {
  const vek_test::ExhaustiveResult result =
      vek_test::CheckExhaustively(3, 0, 1);
  EXPECT_EQ(result.mismatch, "");
  EXPECT_GT(result.sequences, 0);
  EXPECT_EQ(result.calls, 3 * result.sequences);
}

TEST(ExhaustiveTest, ShardsSplitTheSequencesWithoutLossOrOverlap) {
  struct Case {
    int length;
    int shards;
  } const kCases[] = {{1, 2}, {2, 2}, {2, 3}, {3, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "length " << c.length << ", " << c.shards << " shards");
    const std::int64_t whole =
        vek_test::CheckExhaustively(c.length, 0, 1).sequences;
    std::int64_t dealt = 0;
    for (int shard = 0; shard < c.shards; ++shard) {
      const vek_test::ExhaustiveResult part =
          vek_test::CheckExhaustively(c.length, shard, c.shards);
      EXPECT_EQ(part.mismatch, "");
      EXPECT_GT(part.sequences, 0);
      dealt += part.sequences;
    }
    EXPECT_EQ(dealt, whole);
  }
}

}  // namespace
