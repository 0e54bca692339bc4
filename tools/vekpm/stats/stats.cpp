// SPDX-License-Identifier: Apache-2.0
#include "vekpm/stats/stats.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vekpm {

namespace {

constexpr std::size_t kBuckets = 8 + 61 * 8;

std::int64_t Saturated(std::int64_t a, std::int64_t b) {
  return b > 0 && a > std::numeric_limits<std::int64_t>::max() - b
             ? std::numeric_limits<std::int64_t>::max()
             : a + b;
}

// Below 16 each duration has its bucket; above, a duration's top four bits
// choose one of the eight buckets of its power of two.
std::size_t Bucket(std::int64_t ns) {
  std::size_t shift = 0;
  while ((static_cast<std::uint64_t>(ns) >> shift) >= 16) {
    ++shift;
  }
  return shift * 8 + static_cast<std::size_t>(ns >> shift);
}

// A bucket's middle, the estimate of every duration in it.
std::int64_t Middle(std::size_t bucket) {
  const std::size_t shift = bucket < 8 ? 0 : bucket / 8 - 1;
  const std::uint64_t low = std::uint64_t{bucket - shift * 8} << shift;
  return static_cast<std::int64_t>(low + (std::uint64_t{1} << shift) / 2);
}

}  // namespace

void Durations::Add(std::int64_t ns) {
  ns = std::max<std::int64_t>(ns, 0);
  ++count;
  max = std::max(max, ns);
  if (buckets.empty() && samples.size() == kExact) {
    buckets.assign(kBuckets, 0);
    for (const std::int64_t kept : samples) {
      ++buckets[Bucket(kept)];
    }
    std::vector<std::int64_t>().swap(samples);
  }
  if (buckets.empty()) {
    samples.push_back(ns);
  } else {
    ++buckets[Bucket(ns)];
  }
}

std::int64_t Durations::Quantile(double share) const {
  const auto rank = std::max<std::int64_t>(
      1,
      static_cast<std::int64_t>(std::ceil(share * static_cast<double>(count))));
  if (buckets.empty()) {
    return samples[static_cast<std::size_t>(rank - 1)];
  }
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    if (seen >= static_cast<std::uint64_t>(rank)) {
      return std::min(Middle(i), max);
    }
  }
  return max;
}

DurationSummary Durations::Summary() const {
  DurationSummary summary{count, 0, 0, max, buckets.empty()};
  if (count > 0) {
    std::sort(samples.begin(), samples.end());
    summary.p50 = Quantile(0.5);
    summary.p99 = Quantile(0.99);
  }
  return summary;
}

std::int64_t StatsCollector::Clip(std::int64_t begin) const {
  return std::max<std::int64_t>(0, std::min(now, to) - std::max(begin, from));
}

bool StatsCollector::Counted(const Event& event) const {
  return !options.device ||
         (event.device && KeyOf(*event.device) == *options.device);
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
  const std::int64_t time = event.timeNs.value_or(event.seq);
  if (!started) {
    started = true;
    stats.start = now = overallSince = time;
    from = Saturated(time, options.from);
    to = Saturated(time, options.to);
  }
  now = std::max(now, time);
  ++stats.events;
  const auto found = event.of ? open.find(*event.of) : open.end();
  if (event.kind == EventKind::kCall || event.kind == EventKind::kCallback) {
    Began(event);
  } else if (event.kind == EventKind::kResult && found != open.end()) {
    const Open call = std::move(found->second);
    open.erase(found);
    if (call.event.kind == EventKind::kCallback) {
      CallbackEnded(call, event);
    } else {
      CallEnded(call, event);
    }
  } else if (event.kind == EventKind::kLost) {
    firstLost = lost == 0 ? event.seq : firstLost;
    lost += event.lostCount;
  }
}

void StatsCollector::Began(const Event& event) {
  if (event.kind == EventKind::kCallback && event.device && Within(now)) {
    ProviderStats& provider = stats.devices[KeyOf(*event.device)].provider;
    ++(event.operation == Operation::kQueryState ? provider.queries
                                                 : provider.notifications);
  } else if (event.kind == EventKind::kCall && Within(now) && Counted(event)) {
    ++stats.threads[event.thread.value_or(1)];
    ++stats.calls[event.operation].count;
  }
  model.Apply(event, nullptr);
  open[event.seq] = Open{event, now};
}

void StatsCollector::CallbackEnded(const Open& callback, const Event& result) {
  model.Apply(result, &callback.event);
  if (!callback.event.device || !Within(callback.at)) {
    return;
  }
  ProviderStats& provider =
      stats.devices[KeyOf(*callback.event.device)].provider;
  if (result.threw) {
    ++provider.threw[result.threw->kind];
  }
  (callback.event.operation == Operation::kQueryState ? provider.query
                                                      : provider.notify)
      .Add(now - callback.at);
}

void StatsCollector::CallEnded(const Open& call, const Event& result) {
  if (Within(call.at) && Counted(call.event)) {
    CallStats& op = stats.calls[call.event.operation];
    op.ns.Add(now - call.at);
    if (result.threw) {
      ++op.threw;
    } else if (result.status) {
      const char* name = StatusName(*result.status);
      ++op.statuses[name != nullptr
                        ? name
                        : "status " + std::to_string(*result.status)];
    }
  }
  ++applied;
  if (call.event.operation == Operation::kRelease && result.destroyed) {
    // The devices go with their manager.
    for (auto& device : stats.devices) {
      Die(device.second);
    }
  }
  model.Apply(result, &call.event);
  const std::vector<std::uint64_t>& touched = model.Touched();
  for (const std::uint64_t key :
       std::set<std::uint64_t>(touched.begin(), touched.end())) {
    Sync(key);
  }
  const std::int32_t overall =
      states.empty() ? STATE_CEILING : std::min(STATE_CEILING, *states.begin());
  if (overall != overallState) {
    stats.overall[overallState] += Clip(overallSince);
    overallState = overall;
    overallSince = now;
  }
}

void StatsCollector::Sync(std::uint64_t key) {
  const auto found = model.Devices().find(key);
  if (found == model.Devices().end()) {
    return;
  }
  const vek_model::Device& modelled = found->second;
  DeviceStats& device = stats.devices[key];
  if (modelled.provider != vek_model::kNoProvider) {
    device.provider.name = model.ProviderName(modelled);
  }
  // Each request keeps the call at which it took its state, for ties.
  std::map<std::int32_t, std::pair<std::int32_t, std::int64_t>> requests;
  std::int64_t holder = kHeldByNone;
  std::int32_t lowest = STATE_CEILING;
  std::int64_t oldest = 0;
  for (const auto& request : modelled.requests) {
    const auto kept = device.requests.find(request.first);
    const auto& took = requests[request.first] =
        kept != device.requests.end() && kept->second.first == request.second
            ? kept->second
            : std::make_pair(request.second, applied);
    if (request.second < lowest ||
        (request.second == lowest && holder != kHeldByNone &&
         took.second < oldest)) {
      lowest = request.second;
      holder = request.first;
      oldest = took.second;
    }
  }
  device.requests.swap(requests);
  if (device.alive) {
    device.transitions += modelled.state != device.state && Within(now);
    Close(device);
  } else {
    device.alive = true;
    device.bornAt = now;
  }
  device.state = modelled.state;
  device.holder = lowest == modelled.state ? holder : kHeldByNone;
  device.since = now;
  states.insert(device.state);
}

void StatsCollector::Close(DeviceStats& device) {
  device.residency[device.state] += Clip(device.since);
  device.binding[device.holder] += Clip(device.since);
  states.erase(states.find(device.state));
}

void StatsCollector::Die(DeviceStats& device) {
  if (device.alive) {
    Close(device);
    device.lifetime += Clip(device.bornAt);
    device.alive = false;
    device.requests.clear();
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
  lost = overwritten = 0;
  for (auto& device : stats.devices) {
    Die(device.second);
  }
  stats.overall[overallState] += Clip(overallSince);
  overallSince = now;
  for (auto device = stats.devices.begin(); device != stats.devices.end();) {
    device = options.device && device->first != *options.device
                 ? stats.devices.erase(device)
                 : std::next(device);
  }
  return stats;
}

}  // namespace vekpm
