// SPDX-License-Identifier: Apache-2.0
#include "power/device_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace vek {
namespace {

struct Order {
  const char* name;
  std::vector<DeviceKey> keys;
};

std::vector<Order> Orders(int count) {
  std::vector<DeviceKey> ascending(static_cast<std::size_t>(count));
  // Spread over the whole unsigned range, both halves included.
  for (int i = 0; i < count; ++i) {
    ascending[static_cast<std::size_t>(i)] =
        static_cast<DeviceKey>(i) * 0x9E3779B97F4A7ull % 0xFFFFFFFFFFFFull
            << 16 |
        static_cast<DeviceKey>(i);
  }
  std::sort(ascending.begin(), ascending.end());
  std::vector<DeviceKey> descending(ascending.rbegin(), ascending.rend());
  std::vector<DeviceKey> random = ascending;
  std::shuffle(random.begin(), random.end(), std::mt19937(3));
  // Alternately from both ends, meeting in the middle.
  std::vector<DeviceKey> ends;
  for (std::size_t low = 0, high = ascending.size(); low < high;) {
    ends.push_back(ascending[low++]);
    if (low < high) {
      ends.push_back(ascending[--high]);
    }
  }
  // The lower half ascending, then the upper half descending: each key of
  // the second half goes just above the full leaf of the first half's last
  // keys, into the gap below the keys entered since.
  std::vector<DeviceKey> intoTheGap(ascending.begin(),
                                    ascending.begin() + count / 2);
  intoTheGap.insert(intoTheGap.end(), ascending.rbegin(),
                    ascending.rbegin() + (count - count / 2));
  return {{"ascending", ascending},
          {"descending", descending},
          {"random", random},
          {"from both ends", ends},
          {"descending into the gap above a full node", intoTheGap}};
}

TEST(DeviceTableTest,
     FindsEveryKeyAndWalksInAscendingOrderWhateverTheInsertOrder) {
  constexpr int kSlots = static_cast<int>(DeviceTable::kNodeSlots);
  // One node, just full, just split; full leaves under a full root and one
  // more; several levels.
  for (int count :
       {1, kSlots - 1, kSlots, kSlots + 1, (kSlots + 1) * kSlots + 1, 40000}) {
    for (const Order& order : Orders(count)) {
      SCOPED_TRACE(testing::Message() << order.name << ", " << count);
      DeviceTable table;
      std::vector<std::pair<DeviceKey, DeviceRecord*>> made;
      for (DeviceKey key : order.keys) {
        auto record = std::make_unique<DeviceRecord>(0);
        DeviceRecord* raw = record.get();
        ASSERT_EQ(&table.Insert(key, std::move(record)), raw);
        made.emplace_back(key, raw);
      }
      ASSERT_EQ(table.size(), order.keys.size());
      // Logarithmic in any order: every node but the first and the last of
      // its level is at least half full.
      unsigned bound = 2;
      for (int reach = 1; reach < count; reach *= kSlots / 2) {
        ++bound;
      }
      EXPECT_LE(table.HeightForTesting(), bound);
      EXPECT_LE(table.LeafCountForTesting(),
                2 + order.keys.size() / (kSlots / 2));
      // Every record where it was put, after all the growth since.
      for (const auto& entry : made) {
        ASSERT_EQ(table.Find(entry.first), entry.second);
      }
      std::sort(made.begin(), made.end());
      std::vector<DeviceRecord*> walked;
      table.ForEach([&](DeviceRecord& record) { walked.push_back(&record); });
      ASSERT_EQ(walked.size(), made.size());
      for (std::size_t i = 0; i < made.size(); ++i) {
        ASSERT_EQ(walked[i], made[i].second) << "position " << i;
      }
      // Keys next to the stored ones are not found.
      for (const DeviceKey key : order.keys) {
        const auto below = std::lower_bound(
            made.begin(), made.end(), key + 1,
            [](const std::pair<DeviceKey, DeviceRecord*>& entry,
               DeviceKey probe) { return entry.first < probe; });
        if (below == made.end() || below->first != key + 1) {
          EXPECT_EQ(table.Find(key + 1), nullptr);
        }
      }
    }
  }
  DeviceTable empty;
  EXPECT_EQ(empty.Find(0), nullptr);
  int visits = 0;
  empty.ForEach([&](DeviceRecord&) { ++visits; });
  EXPECT_EQ(visits, 0);
}

TEST(DeviceTableTest, FindsAndInsertsAgreeWithAMapWhereverTheLastSearchWent) {
  // A search may start in the leaf of the search before, so each insert
  // here follows a find that moved elsewhere: next to the key, at either
  // end of the key space, or at a random key. Keys cluster so that leaves
  // fill and split next to the leaf last searched.
  std::mt19937_64 random(11);
  DeviceTable table;
  std::map<DeviceKey, DeviceRecord*> expected;
  const DeviceKey kLast = ~DeviceKey{0};
  const auto check = [&](DeviceKey key) {
    const auto found = expected.find(key);
    ASSERT_EQ(table.Find(key),
              found == expected.end() ? nullptr : found->second)
        << "key " << key;
  };
  for (int i = 0; i < 20000; ++i) {
    const DeviceKey base = (random() % 64) << 58;
    const DeviceKey key = i % 7 == 0 ? (i % 2 == 0 ? 0 : kLast) - (i % 3)
                                     : base + random() % 4096;
    switch (random() % 4) {
      case 0:
        check(key + 1);
        break;
      case 1:
        check(0);
        break;
      case 2:
        check(kLast);
        break;
      default:
        check(random());
        break;
    }
    auto record = std::make_unique<DeviceRecord>(0);
    DeviceRecord* raw = record.get();
    DeviceRecord* stored = &table.Insert(key, std::move(record));
    const auto entered = expected.emplace(key, raw);
    ASSERT_EQ(stored, entered.first->second) << "key " << key;
    check(key);
    check(key - 1);
  }
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& entry : expected) {
    ASSERT_EQ(table.Find(entry.first), entry.second);
  }
  auto next = expected.begin();
  table.ForEach([&](DeviceRecord& record) {
    ASSERT_NE(next, expected.end());
    EXPECT_EQ(&record, next->second);
    ++next;
  });
  EXPECT_EQ(next, expected.end());
}

TEST(DeviceTableTest, AKeyEnteredAgainKeepsTheStoredRecord) {
  DeviceTable table;
  DeviceRecord& stored = table.Insert(5, std::make_unique<DeviceRecord>(1));
  EXPECT_EQ(&table.Insert(5, std::make_unique<DeviceRecord>(2)), &stored);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(stored.EffectiveStateForTesting(), 1);
}

TEST(DeviceTableTest, AWalkGoesOnAfterTheVisitedKeyWhenAVisitEntersKeys) {
  // Each visit of an even key enters keys below and above it, enough to
  // split the leaf it sits in and its parents: the walk reaches each new key
  // above the visited one once, and none below it.
  DeviceTable table;
  std::map<const DeviceRecord*, DeviceKey> keyOf;
  const auto enter = [&](DeviceKey key) {
    DeviceRecord* record =
        &table.Insert(key, std::make_unique<DeviceRecord>(0));
    keyOf[record] = key;
    return record;
  };
  for (DeviceKey key = 0; key < 4000 * 1000; key += 40 * 1000) {
    enter(key);
  }
  std::set<DeviceRecord*> visited;
  std::set<DeviceRecord*> enteredBelow;
  std::set<DeviceRecord*> enteredAbove;
  DeviceKey last = 0;
  bool ordered = true;
  table.ForEach([&](DeviceRecord& record) {
    EXPECT_TRUE(visited.insert(&record).second) << "visited twice";
    EXPECT_EQ(enteredBelow.count(&record), 0u) << "a key below was visited";
    const DeviceKey key = keyOf.at(&record);
    ordered = ordered && (visited.size() == 1 || key > last);
    last = key;
    if (key % (80 * 1000) == 0 && key < 2000 * 1000) {
      for (DeviceKey offset = 1; offset <= 40; ++offset) {
        enteredAbove.insert(enter(key + offset));
        if (key >= offset) {
          enteredBelow.insert(enter(key - offset));
        }
      }
    }
  });
  EXPECT_TRUE(ordered);
  for (DeviceRecord* record : enteredAbove) {
    EXPECT_EQ(visited.count(record), 1u);
  }
  EXPECT_EQ(visited.size(), table.size() - enteredBelow.size());
  EXPECT_GT(enteredAbove.size(), 500u);
}

}  // namespace
}  // namespace vek
