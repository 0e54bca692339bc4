// SPDX-License-Identifier: Apache-2.0
// vekpm stats: where each device spent its time, which request held it
// there, how long its provider took and what every operation cost, from
// the events of a record fed one at a time. The record's model
// (record/model.h, over the one arbitration of model/arbitration.h)
// replays them; this only watches the states it leaves.
// Memory follows the devices, clients and open calls, never the events.
//
// Time is the events' time_ns (an event's seq where a record has none). A
// state holds from the end of the call that set it: the result event.
// Which request holds the state: the lowest one below the ceiling; of equal
// ones, the oldest (the one that has held its value longest). "none": no
// request holds it (the ceiling, the state a device was made with, or the
// one its last cleared request left).
// A bounded record (the trace layer's VEK_TRACE_LIMIT) keeps its newest
// events: the stats count its first complete stretch, from its start to
// the first gap where events were overwritten, and warn once.
#ifndef VEK_TOOLS_VEKPM_STATS_STATS_H_
#define VEK_TOOLS_VEKPM_STATS_STATS_H_

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vekpm/event.h"
#include "vekpm/record/model.h"
#include "vekpm/stats/durations.h"

namespace vekpm {

struct StatsOptions {
  // Only this device (its packed key) in the devices and the calls.
  std::optional<std::uint64_t> device;
  // The stretch counted, in ns from the record's first event.
  std::int64_t from = 0;
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
};

// The holder of a device's state: a client id, SYSTEM_CLIENT_ID, or none.
constexpr std::int64_t kHeldByNone = -1;

struct ProviderStats {
  std::string name;  // the last callback attached; empty: never one
  std::int64_t notifications = 0;
  std::int64_t queries = 0;
  std::map<std::string, std::int64_t> threw;  // by exception kind
  Durations notify;
  Durations query;
};

struct DeviceStats {
  std::int64_t lifetime = 0;
  std::int64_t transitions = 0;
  std::map<std::int32_t, std::int64_t> residency;  // state: ns
  std::map<std::int64_t, std::int64_t> binding;    // holder: ns
  ProviderStats provider;

  // While the device exists: its state and holder, and since when.
  bool alive = false;
  std::int64_t bornAt = 0;
  std::int32_t state = 0;
  std::int64_t stateSince = 0;
  std::int64_t holder = kHeldByNone;
  std::int64_t holderSince = 0;
  // Each request's state and the event at which it took that state.
  std::map<std::int32_t, std::pair<std::int32_t, std::int64_t>> requests;
};

struct CallStats {
  std::int64_t count = 0;
  std::map<std::string, std::int64_t> statuses;  // by status name
  std::int64_t threw = 0;
  Durations ns;
};

struct Stats {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t events = 0;
  std::vector<std::string> warnings;
  std::map<std::uint64_t, DeviceStats> devices;  // unsigned key order
  std::map<std::int32_t, std::int64_t> overall;  // state: ns
  std::map<Operation, CallStats> calls;
  std::map<int, std::int64_t> threads;  // thread: calls
};

class StatsCollector {
 public:
  explicit StatsCollector(StatsOptions options);
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;
  ~StatsCollector();

  // One event of the record, in record order.
  void Add(const Event& event);
  void Warn(const std::string& warning) { stats.warnings.push_back(warning); }
  // Closes every stretch at the record's end.
  const Stats& Finish();

 private:
  // A call or callback not ended yet, and when it began.
  struct Open {
    Event event;
    std::int64_t at = 0;
  };
  void Began(const Event& event, std::int64_t now);
  void Ended(const Event& result, std::int64_t now);
  void CallbackEnded(const Open& call, const Event& result, std::int64_t now);
  void CallEnded(const Open& call, const Event& result, std::int64_t now);
  void Sync(std::uint64_t key, std::int64_t now);
  void Held(DeviceStats& device, std::int32_t state, std::int64_t holder,
            std::int64_t now);
  void Die(DeviceStats& device, std::int64_t now);
  std::int64_t Clip(std::int64_t begin, std::int64_t end) const;
  // Whether a call counts: with --device, only calls that name it.
  bool Counted(const Event& event) const;
  bool Within(std::int64_t at) const { return at >= from && at <= to; }

  StatsOptions options;
  Stats stats;
  ManagerModel model;
  std::unordered_map<std::int64_t, Open> open;
  // How many existing devices are in each state: the overall state.
  std::map<std::int32_t, std::int64_t> states;
  std::int32_t overallState = STATE_CEILING;
  std::int64_t overallSince = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t last = 0;
  std::int64_t applied = 0;
  // Events the trace layer could not record, and where the first were.
  std::int64_t lost = 0;
  std::int64_t firstLost = 0;
  // Events a bounded record wrote over, and where its first gap is: the
  // stats end there.
  std::int64_t overwritten = 0;
  std::int64_t gapAt = 0;
  bool started = false;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_STATS_STATS_H_
