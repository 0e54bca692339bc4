// SPDX-License-Identifier: Apache-2.0
// The shape both tables' trees promise, which sets the memory they keep:
// keys arriving in ascending or descending order fill every leaf but one,
// and keys in any order leave every leaf but the first and the last at least
// half full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "power/device_table.h"
#include "power/request_table.h"

namespace vek {
namespace {

struct Devices {
  static constexpr std::size_t kLeafSlots = DeviceTable::kNodeSlots;
  void Enter(int key) {
    table.Insert(static_cast<DeviceKey>(key) << 20 | 7,
                 std::make_unique<DeviceRecord>(0));
  }
  DeviceTable table;
};

struct Requests {
  static constexpr std::size_t kLeafSlots = RequestTable::kLeafSlots;
  void Enter(int key) { table.Set(256 + 3 * key, key % 100 - 50); }
  RequestTable table;
};

enum class Order { kAscending, kDescending, kRandom };

// The leaf counts of a table of each size, its keys entered in `order`.
template <class Table>
void ExpectLeafCounts(Order order) {
  for (int count : {1, static_cast<int>(Table::kLeafSlots),
                    static_cast<int>(Table::kLeafSlots) + 1, 1000, 20000}) {
    SCOPED_TRACE(testing::Message() << count << " keys");
    std::vector<int> keys(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      keys[static_cast<std::size_t>(i)] = i;
    }
    if (order == Order::kDescending) {
      std::reverse(keys.begin(), keys.end());
    } else if (order == Order::kRandom) {
      std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
    }
    Table t;
    for (int key : keys) {
      t.Enter(key);
    }
    const std::size_t n = keys.size();
    const std::size_t full = (n + Table::kLeafSlots - 1) / Table::kLeafSlots;
    const std::size_t leaves = t.table.LeafCountForTesting();
    if (order == Order::kRandom) {
      EXPECT_GE(leaves, full);
      EXPECT_LE(leaves, 2 + n / (Table::kLeafSlots / 2));
    } else {
      EXPECT_EQ(leaves, full);
    }
  }
}

TEST(TreeShapeTest, KeysInOrderFillEveryLeafAndAnyOrderHalfOfOne) {
  struct Case {
    const char* name;
    Order order;
  } const kCases[] = {
      {"ascending", Order::kAscending},
      {"descending", Order::kDescending},
      {"random", Order::kRandom},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("device table");
      ExpectLeafCounts<Devices>(c.order);
    }
    {
      SCOPED_TRACE("request table");
      ExpectLeafCounts<Requests>(c.order);
    }
  }
}

}  // namespace
}  // namespace vek
