// SPDX-License-Identifier: Apache-2.0
#include "vekpm/stats/stats.h"

#include <algorithm>
#include <cmath>

namespace vekpm {

namespace {

// Replays a stream of trace events into statistics: call counts and durations, and how long
// devices spent in their states. Add moves the clock and pairs a result with its open call; Began
// and Ended count them and feed the model, and Sync then copies the touched devices from it. Time
// is booked by interval: a since mark is set when a state begins, and Clip measures from it when
// the state ends. Finish closes what is still open, so it has to come after the last Add.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// a + b, or kMax where that is more (b is not negative).
std::int64_t Saturated(std::int64_t a, std::int64_t b) {
  // Compares before adding, because the sum itself could overflow.
  return a > kMax - b ? kMax : a + b;
}

// Below 16 each duration has its bucket; above, its top four bits choose
// one of the eight buckets of its power of two.
constexpr std::size_t Bucket(std::int64_t ns) {
  std::size_t shift = 0;
  while ((ns >> shift) >= 16) {
    ++shift;
  }
  // 100 needs a shift of 3, which leaves 12, so its bucket is 3 * 8 + 12 = 36.
  return shift * 8 + static_cast<std::size_t>(ns >> shift);
}
constexpr std::size_t kBuckets = 61 * 8;
static_assert(Bucket(kMax) == kBuckets - 1, "the last bucket holds kMax");

// A bucket's middle, the estimate of every duration in it.
std::int64_t Middle(std::size_t bucket) {
  // Undoes Bucket: 36 gives shift 3 and a low end of 12 * 8 = 96, and the middle of 96 to 103 is
  // taken as 100.
  const std::size_t shift = bucket < 8 ? 0 : bucket / 8 - 1;
  const auto low = static_cast<std::int64_t>(bucket - shift * 8) << shift;
  return low + (std::int64_t{1} << shift) / 2;
}

}  // namespace

void Durations::Add(std::int64_t ns) {
  ns = std::max<std::int64_t>(ns, 0);
  ++count;
  max = std::max(max, ns);
  // count already includes this duration, so the one numbered kExact is still kept as a sample.
  if (count <= kExact) {
    samples.push_back(ns);
    return;
  }
  if (buckets.empty()) {
    buckets.resize(kBuckets);
    for (const std::int64_t kept : samples) {
      ++buckets[Bucket(kept)];
    }
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<std::int64_t>().swap(samples);
  }
  ++buckets[Bucket(ns)];
}

std::int64_t Durations::Quantile(double share) const {
  if (count == 0) {
    return 0;
  }
  const auto rank = std::max<std::int64_t>(
      1,
      static_cast<std::int64_t>(std::ceil(share * static_cast<double>(count))));
  if (count <= kExact) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(rank - 1)];
  }
  std::size_t bucket = 0;
  for (std::int64_t seen = buckets[0]; seen < rank;) {
    seen += buckets[++bucket];
  }
  return std::min(Middle(bucket), max);
}

// The part of begin to now that lies in the chosen window, or 0 if none does. With a window of 100
// to 200, begin 50 and now 150 give 50.
std::int64_t StatsCollector::Clip(std::int64_t begin) const {
  return std::max<std::int64_t>(
      0, std::min(now, options.to) - std::max(begin, options.from));
}

void StatsCollector::Add(const Event& event) {
  if (event.kind == EventKind::kLost && event.overwritten) {
    // A bounded record's gap: what follows is not replayed from a known
    // state, so the first complete stretch ends at the event before it.
    gapAt = overwritten == 0 ? event.seq : gapAt;
    overwritten += event.lostCount;
    return;
  }
  if (overwritten > 0) {
    return;
  }
  // Without a time the sequence number serves as the clock.
  const std::int64_t time = event.timeNs.value_or(event.seq);
  // The window arrives relative to the start and becomes absolute at the first event. This must
  // happen once, which the event count ensures.
  if (stats.events == 0) {
    stats.start = now = overallSince = time;
    options.from = Saturated(time, options.from);
    options.to = Saturated(time, options.to);
  }
  ++stats.events;
  // The clock never runs backwards, so no interval measured against it is negative.
  now = std::max(now, time);
  const auto found = event.of ? open.find(*event.of) : open.end();
  if (event.kind == EventKind::kCall || event.kind == EventKind::kCallback) {
    Began(event);
  } else if (event.kind == EventKind::kResult && found != open.end()) {
    // Moved out first, because erase invalidates found.
    const Open call = std::move(found->second);
    open.erase(found);
    Ended(call, event);
  } else if (event.kind == EventKind::kLost) {
    firstLost = lost == 0 ? event.seq : firstLost;
    lost += event.lostCount;
  }
}

bool StatsCollector::Counted(const Event& event) const {
  return !options.device ||
         (event.device && KeyOf(*event.device) == *options.device);
}

void StatsCollector::Began(const Event& event) {
  const bool query = event.operation == Operation::kQueryState;
  // Provider counts are kept per device, so other devices can be dropped in Finish. The totals by
  // thread and operation below cannot be split later and are filtered at once by Counted.
  if (event.kind == EventKind::kCallback && event.device && Within(now)) {
    ProviderStats& provider = stats.devices[KeyOf(*event.device)].provider;
    ++(query ? provider.queries : provider.notifications);
  } else if (event.kind == EventKind::kCall && Within(now) && Counted(event)) {
    ++stats.threads[event.thread.value_or(1)];
    ++stats.calls[event.operation].count;
  }
  model.Apply(event, nullptr);
  open[event.seq] = Open{event, now};
}

// A call belongs to the window by its start, even if it ends after it.
void StatsCollector::Ended(const Open& call, const Event& result) {
  const Event& begun = call.event;
  if (begun.kind == EventKind::kCallback) {
    model.Apply(result, &begun);
    if (begun.device && Within(call.at)) {
      ProviderStats& provider = stats.devices[KeyOf(*begun.device)].provider;
      if (result.threw) {
        ++provider.threw[result.threw->kind];
      }
      (begun.operation == Operation::kQueryState ? provider.query
                                                 : provider.notify)
          .Add(now - call.at);
    }
    return;
  }
  if (Within(call.at) && Counted(begun)) {
    CallStats& op = stats.calls[begun.operation];
    op.ns.Add(now - call.at);
    const char* name = result.status ? StatusName(*result.status) : nullptr;
    if (result.threw) {
      ++op.threw;
    } else if (result.status) {
      ++op.statuses[name != nullptr
                        ? name
                        : "status " + std::to_string(*result.status)];
    }
  }
  // Numbers the finished calls, which gives Sync an order for requests of equal state.
  ++applied;
  if (begun.operation == Operation::kRelease && result.destroyed) {
    // The devices go with their manager.
    for (auto& device : stats.devices) {
      Close(device.second);
      device.second.requests.clear();
    }
  }
  model.Apply(result, &begun);
  model.EachTouched(
      [this](std::uint64_t key, const vek_model::Device& modelled) {
        Sync(stats.devices[key], modelled);
      });
  // The lowest state among the live devices holds for the whole system; with no devices it is the
  // ceiling.
  const std::int32_t overall =
      states.empty() ? STATE_CEILING : std::min(STATE_CEILING, *states.begin());
  if (overall != overallState) {
    stats.overall[overallState] += Clip(overallSince);
    overallState = overall;
    overallSince = now;
  }
}

void StatsCollector::Sync(DeviceStats& device,
                          const vek_model::Device& modelled) {
  if (modelled.provider != vek_model::kNoProvider) {
    device.provider.name = model.ProviderName(modelled);
  }
  // The lowest request holds; of equal ones, the one that took its state
  // first. A request at the ceiling holds nothing.
  std::map<std::int32_t, Taken> requests;
  Taken lowest = {STATE_CEILING, 0};
  std::int64_t holder = kHeldByNone;
  for (const auto& [client, state] : modelled.requests) {
    const auto kept = device.requests.find(client);
    // An unchanged request keeps its old place in the order, and a changed one goes to the back.
    // Of two requests for state 2 taken at 5 and 9, the first holds.
    const Taken taken =
        kept != device.requests.end() && kept->second.first == state
            ? kept->second
            : Taken{state, applied};
    requests[client] = taken;
    if (taken < lowest) {
      lowest = taken;
      holder = client;
    }
  }
  device.requests.swap(requests);
  // Must compare before state is overwritten. A device seen for the first time is not alive yet,
  // so its first state is no transition.
  if (device.alive && modelled.state != device.state && Within(now)) {
    ++device.transitions;
  }
  // Books the time so far under the old state and holder, so it has to run before they change.
  Close(device);
  device.alive = true;
  device.state = modelled.state;
  // If the device is not in the state of its lowest request, no client is credited with holding
  // it.
  device.holder = lowest.first == modelled.state ? holder : kHeldByNone;
  device.since = now;
  states.insert(device.state);
}

void StatsCollector::Close(DeviceStats& device) {
  if (device.alive) {
    device.residency[device.state] += Clip(device.since);
    device.binding[device.holder] += Clip(device.since);
    device.lifetime += Clip(device.since);
    // Erasing through an iterator removes one entry; erasing by value would also drop other
    // devices in the same state.
    states.erase(states.find(device.state));
    device.alive = false;
  }
}

const Stats& StatsCollector::Finish() {
  stats.end = now;
  if (lost > 0) {
    stats.warnings.push_back(
        "the trace layer could not record " + std::to_string(lost) +
        " events, the first gap at event " + std::to_string(firstLost) +
        "; the stats count the events recorded");
  }
  if (overwritten > 0) {
    stats.warnings.push_back(
        std::to_string(overwritten) +
        " events of the bounded record were overwritten; the stats count its "
        "first complete stretch, the " +
        std::to_string(stats.events) + " events before event " +
        std::to_string(gapAt));
  }
  // Cleared so that another Finish does not repeat the warnings.
  lost = overwritten = 0;
  for (auto& device : stats.devices) {
    Close(device.second);
  }
  stats.overall[overallState] += Clip(overallSince);
  overallSince = now;
  // Other devices are dropped only now, because the overall state depends on all of them.
  for (auto device = stats.devices.begin(); device != stats.devices.end();) {
    device = options.device && device->first != *options.device
                 ? stats.devices.erase(device)
                 : std::next(device);
  }
  return stats;
}

}  // namespace vekpm
