// SPDX-License-Identifier: Apache-2.0
#include "power/client_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace vek {
namespace {

TEST(ClientTableTest, EveryIdFindsItsRecordAcrossStorageBoundaries) {
  // The first id is wherever the module's numbering stands.
  for (std::int32_t first : {256, 1000, 2147480000}) {
    SCOPED_TRACE(first);
    // Declared before the table so that the records outlive it. Neighbouring ids get different
    // records, so a lookup that is off by one returns the wrong pointer.
    std::vector<std::unique_ptr<DeviceRecord>> records;
    for (int r = 0; r < 3; ++r) {
      records.push_back(std::make_unique<DeviceRecord>(0));
    }
    ClientTable table;
    // Ids must stay within int32. From 2147480000 only 3648 are left, so 3000 entries end at
    // 2147482999, where 5000 would overflow.
    const int count = first > 2147470000 ? 3000 : 5000;
    for (int i = 0; i < count; ++i) {
      table.Append(first + i, *records[static_cast<std::size_t>(i % 3)]);
    }
    EXPECT_EQ(table.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(table.Find(first + i),
                records[static_cast<std::size_t>(i % 3)].get())
          << i;
    }
    // The first two lie just outside either end of the entered range, and the rest are far from it
    // or at the limits of the type.
    for (std::int32_t unknown : {first - 1, first + count, 0, -1,
                                 std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()}) {
      EXPECT_EQ(table.Find(unknown), nullptr) << unknown;
    }
  }
  ClientTable empty;
  EXPECT_EQ(empty.Find(256), nullptr);
  EXPECT_EQ(empty.Find(0), nullptr);
}

TEST(ClientTableTest, SkippedAndForgottenIdsFindNothing) {
  DeviceRecord record(0);
  ClientTable table;
  table.Append(300, record);
  // Ids 301 to 339 were taken by registrations that never made an entry.
  table.Append(340, record);
  table.Append(341, record);
  table.Forget(340);
  EXPECT_EQ(table.Find(300), &record);
  for (std::int32_t id = 301; id <= 340; ++id) {
    EXPECT_EQ(table.Find(id), nullptr) << id;
  }
  EXPECT_EQ(table.Find(341), &record);
  // Three entries were appended and one forgotten. The gap between 300 and 340 does not count
  // towards the size.
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace vek
