// SPDX-License-Identifier: Apache-2.0
// vekpm stats: where each device spent its time, which request held it
// there, how long its provider took and what every operation cost, from
// the events of a record fed one at a time. The record's model
// (record/model.h) replays them; this only watches the states it leaves.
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
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vekpm/event.h"
#include "vekpm/record/model.h"

namespace vekpm {

struct StatsOptions {
  // Only this device (its packed key) in the devices and the calls.
  std::optional<std::uint64_t> device;
  // The stretch counted, in ns from the record's first event.
  std::int64_t from = 0;
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
};

// The holder of a device's state: a client id, SYSTEM_CLIENT_ID, or none,
// which sorts after every id.
constexpr std::int64_t kHeldByNone = std::numeric_limits<std::int64_t>::max();

// Durations in fixed memory: the first kExact are kept and give exact
// quantiles; beyond them every duration is counted in a log-bucketed
// histogram (eight buckets per power of two, so a quantile is within 1/16
// of the true value), and the samples kept so far move into it. The count
// and the maximum stay exact.
struct Durations {
  static constexpr std::int64_t kExact = 256;

  void Add(std::int64_t ns);
  // By nearest rank: the smallest duration that at least `share` of the
  // durations do not exceed; 0 for none.
  std::int64_t Quantile(double share) const;

  std::int64_t count = 0;
  std::int64_t max = 0;
  mutable std::vector<std::int64_t> samples;  // sorted by Quantile
  std::vector<std::int64_t> buckets;          // empty while samples are exact
};

struct ProviderStats {
  std::string name;  // the last callback attached; empty: never one
  std::int64_t notifications = 0;
  std::int64_t queries = 0;
  std::map<std::string, std::int64_t> threw;  // by exception kind
  Durations notify;
  Durations query;
};

// A request's state and the call at which it took that state: of two
// requests, the lower and then the older is the less.
using Taken = std::pair<std::int32_t, std::int64_t>;

struct DeviceStats {
  std::int64_t lifetime = 0;
  std::int64_t transitions = 0;
  std::map<std::int32_t, std::int64_t> residency;  // state: ns
  std::map<std::int64_t, std::int64_t> binding;    // holder: ns
  ProviderStats provider;

  // While the device exists: its state and holder and since when they
  // hold, and its requests by client.
  bool alive = false;
  std::int32_t state = 0;
  std::int64_t holder = kHeldByNone;
  std::int64_t since = 0;
  std::map<std::int32_t, Taken> requests;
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
  explicit StatsCollector(StatsOptions chosen) : options(chosen) {}

  // One event of the record, in record order.
  void Add(const Event& event);
  void Warn(const std::string& warning) { stats.warnings.push_back(warning); }
  // Closes every stretch at the record's end; with a device chosen, keeps
  // only that device.
  const Stats& Finish();

 private:
  // A call or callback not ended yet, and when it began.
  struct Open {
    Event event;
    std::int64_t at = 0;
  };
  void Began(const Event& event);
  void Ended(const Open& call, const Event& result);
  void Sync(DeviceStats& device, const vek_model::Device& modelled);
  // Counts the device's stretch since it last changed; it is not alive.
  void Close(DeviceStats& device);
  // The part of [begin, now] within the stretch counted.
  std::int64_t Clip(std::int64_t begin) const;
  bool Within(std::int64_t at) const {
    return at >= options.from && at <= options.to;
  }
  // Whether a call counts: with a device chosen, only calls that name it.
  bool Counted(const Event& event) const;

  // The stretch counted becomes absolute at the record's first event.
  StatsOptions options;
  Stats stats;
  ManagerModel model;
  std::unordered_map<std::int64_t, Open> open;
  // The state of every existing device: the lowest is the overall state.
  std::multiset<std::int32_t> states;
  std::int32_t overallState = STATE_CEILING;
  std::int64_t overallSince = 0;
  // The latest event's time: time never runs back.
  std::int64_t now = 0;
  // Calls applied so far: the age of a request.
  std::int64_t applied = 0;
  // Events the trace layer could not record, and where the first were.
  std::int64_t lost = 0;
  std::int64_t firstLost = 0;
  // Events a bounded record wrote over, and where its first gap is: the
  // stats end there.
  std::int64_t overwritten = 0;
  std::int64_t gapAt = 0;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_STATS_STATS_H_
