// SPDX-License-Identifier: Apache-2.0
#include "power/request_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "vek/interfaces.h"

namespace vek {
namespace {

// The plain meaning of the table: an ordered map, its minimum by a scan.
struct Model {
  std::int32_t Minimum() const {
    std::int32_t least = STATE_CEILING;
    for (const auto& entry : requests) {
      least = std::min(least, entry.second);
    }
    return least;
  }
  std::map<std::int32_t, std::int32_t> requests;
};

void ExpectAgrees(const RequestTable& table, const Model& model,
                  std::int32_t probeLow, std::int32_t probeHigh) {
  ASSERT_EQ(table.size(), model.requests.size());
  EXPECT_EQ(table.empty(), model.requests.empty());
  ASSERT_EQ(table.Minimum(), model.Minimum());
  for (std::int32_t id = probeLow; id <= probeHigh; ++id) {
    std::int32_t state = 12345;
    const auto found = model.requests.find(id);
    ASSERT_EQ(table.Find(id, &state), found != model.requests.end()) << id;
    if (found != model.requests.end()) {
      EXPECT_EQ(state, found->second) << id;
    }
  }
}

TEST(RequestTableTest, MinimumAndEntriesAgreeWithAPlainMapUnderEveryChange) {
  // Ids arrive as the manager hands them out (ascending, the system's 0 in
  // front) or anywhere; the tables grow past one group and several levels.
  struct Case {
    const char* name;
    int ids;
    bool ascendingIds;
    int changes;
  } const kCases[] = {
      {"a few clients", 5, true, 400},
      {"one group exactly", 8, true, 400},
      {"two levels", 70, true, 2000},
      {"three levels, ascending", 700, true, 6000},
      {"ids in any order", 300, false, 4000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    RequestTable table;
    Model model;
    std::int32_t nextId = 256;
    const auto pickId = [&] {
      if (c.ascendingIds) {
        // Mostly ids already known; now and then the next new one, or 0.
        const auto roll = random() % 8;
        if (roll == 0 && nextId < 256 + c.ids) {
          return nextId++;
        }
        if (roll == 1) {
          return SYSTEM_CLIENT_ID;
        }
        return static_cast<std::int32_t>(256 + random() % (nextId - 255));
      }
      return static_cast<std::int32_t>(random() % (2 * c.ids)) - c.ids / 2;
    };
    for (int step = 0; step < c.changes; ++step) {
      const std::int32_t id = pickId();
      if (random() % 3 == 0) {
        table.Clear(id);
        model.requests.erase(id);
      } else {
        // States are distinct and spread across the whole range, with the
        // extremes and the ceiling among them.
        std::int32_t state = static_cast<std::int32_t>(random());
        switch (random() % 6) {
          case 0:
            state = std::numeric_limits<std::int32_t>::min();
            break;
          case 1:
            state = STATE_CEILING;
            break;
          case 2:
            state = static_cast<std::int32_t>(random() % 200) - 100;
            break;
          default:
            break;
        }
        table.Set(id, state);
        model.requests[id] = state;
      }
      ASSERT_EQ(table.Minimum(), model.Minimum()) << "after step " << step;
    }
    ExpectAgrees(table, model, -c.ids, 256 + 2 * c.ids);
  }
}

TEST(RequestTableTest, StaysShallowAndExactInEveryOrderOfIds) {
  // Enough ids for three levels of inner nodes; each order splits nodes at
  // a different place: at the end of the last, in front of the first,
  // anywhere, and at the end of a node that is not the last. Half of them
  // fill whole nodes at every level when they ascend.
  constexpr int kIds = 2 * 16 * 16 * 16;
  std::vector<std::int32_t> ascending(kIds);
  for (int i = 0; i < kIds; ++i) {
    ascending[static_cast<std::size_t>(i)] = 256 + 3 * i;
  }
  std::vector<std::int32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::int32_t> random = ascending;
  std::shuffle(random.begin(), random.end(), std::mt19937(11));
  // The lower half ascending, then the upper half descending, each id into
  // the gap between the full leaf below it and the ids entered since.
  std::vector<std::int32_t> intoTheGap(ascending.begin(),
                                       ascending.begin() + kIds / 2);
  intoTheGap.insert(intoTheGap.end(), ascending.rbegin(),
                    ascending.rbegin() + kIds / 2);
  // As the manager does: ascending client ids, the system's 0 last, in
  // front of all of them.
  std::vector<std::int32_t> systemLast = ascending;
  systemLast.push_back(SYSTEM_CLIENT_ID);
  struct Case {
    const char* name;
    const std::vector<std::int32_t>& ids;
  } const kCases[] = {
      {"ascending", ascending},
      {"descending", descending},
      {"random", random},
      {"descending into the gap above a full node", intoTheGap},
      {"the system's id in front of every client", systemLast},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestTable table;
    Model model;
    std::mt19937 states(5);
    for (const std::int32_t id : c.ids) {
      const auto state = static_cast<std::int32_t>(states() % 20001) - 10000;
      table.Set(id, state);
      model.requests[id] = state;
      ASSERT_EQ(table.Minimum(), model.Minimum()) << "after id " << id;
    }
    unsigned bound = 2;
    for (std::size_t reach = 1; reach < c.ids.size();
         reach *= RequestTable::kFanout / 2) {
      ++bound;
    }
    EXPECT_LE(table.HeightForTesting(), bound);
    EXPECT_GE(table.HeightForTesting(), 2u);
    ExpectAgrees(table, model, -2, 256 + 3 * kIds);
    // Raising the lowest request, one after another, finds each next one.
    for (int round = 0; round < 200; ++round) {
      const auto lowest = std::min_element(
          model.requests.begin(), model.requests.end(),
          [](const auto& a, const auto& b) { return a.second < b.second; });
      table.Set(lowest->first, 20000 + round);
      lowest->second = 20000 + round;
      ASSERT_EQ(table.Minimum(), model.Minimum()) << "round " << round;
    }
  }
}

TEST(RequestTableTest,
     RaisingOrClearingTheLowestOfManyDistinctStatesFindsTheNext) {
  constexpr int kClients = 1000;
  RequestTable table;
  for (int i = 0; i < kClients; ++i) {
    table.Set(256 + i, -(i * 7 % kClients) - 1);
  }
  // The lowest state, -kClients, sits with the client i where i * 7 % kClients
  // == kClients - 1; raising it leaves -(kClients - 1) as the minimum, and so
  // on. Half are raised above the ceiling, half cleared.
  for (int k = kClients; k > 1; --k) {
    ASSERT_EQ(table.Minimum(), -k);
    int holder = 0;
    while ((holder * 7 % kClients) + 1 != k) {
      ++holder;
    }
    if (k % 2 == 0) {
      table.Set(256 + holder, 5);
    } else {
      table.Clear(256 + holder);
    }
  }
  EXPECT_EQ(table.Minimum(), -1);
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kClients / 2 + 1));
}

TEST(RequestTableTest, ClearingEverythingLeavesAnEmptyTableAtTheCeiling) {
  RequestTable table;
  // Nothing to clear or find before the first request.
  table.Clear(5);
  std::int32_t untouched = 9;
  EXPECT_FALSE(table.Find(5, &untouched));
  EXPECT_EQ(untouched, 9);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.Minimum(), STATE_CEILING);
  for (std::int32_t id = 0; id < 40; ++id) {
    table.Set(id, -id);
  }
  for (std::int32_t id = 39; id >= 0; --id) {
    table.Clear(id);
    table.Clear(id);
  }
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.Minimum(), STATE_CEILING);
  // A cleared id takes a request again.
  table.Set(17, -3);
  std::int32_t state = 0;
  EXPECT_TRUE(table.Find(17, &state));
  EXPECT_EQ(state, -3);
  EXPECT_EQ(table.Minimum(), -3);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace vek
