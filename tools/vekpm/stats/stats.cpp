// SPDX-License-Identifier: Apache-2.0
#include "vekpm/stats/stats.h"

#include <algorithm>
#include <utility>

namespace vekpm {

namespace {

std::int64_t Saturated(std::int64_t a, std::int64_t b) {
  return b > 0 && a > std::numeric_limits<std::int64_t>::max() - b
             ? std::numeric_limits<std::int64_t>::max()
             : a + b;
}

}  // namespace

StatsCollector::StatsCollector(StatsOptions chosen) : options(chosen) {}

StatsCollector::~StatsCollector() = default;

std::int64_t StatsCollector::Clip(std::int64_t begin, std::int64_t end) const {
  return std::max<std::int64_t>(0, std::min(end, to) - std::max(begin, from));
}

bool StatsCollector::Counted(const Event& event) const {
  return !options.device ||
         (event.device && KeyOf(*event.device) == *options.device);
}

void StatsCollector::Add(const Event& event) {
  if (event.kind == EventKind::kLost && event.overwritten) {
    // A bounded record's gap: what follows is not replayed from a known
    // state, so the first complete stretch ends at the event before it.
    if (overwritten == 0) {
      gapAt = event.seq;
    }
    overwritten += event.lostCount;
    return;
  }
  if (overwritten > 0) {
    return;
  }
  const std::int64_t time = event.timeNs.value_or(event.seq);
  if (!started) {
    started = true;
    stats.start = time;
    last = time;
    overallSince = time;
    from = Saturated(time, options.from);
    to = Saturated(time, options.to);
  }
  const std::int64_t now = std::max(last, time);
  last = now;
  ++stats.events;
  if (event.kind == EventKind::kCall || event.kind == EventKind::kCallback) {
    Began(event, now);
  } else if (event.kind == EventKind::kResult) {
    Ended(event, now);
  } else if (event.kind == EventKind::kLost) {
    if (lost == 0) {
      firstLost = event.seq;
    }
    lost += event.lostCount;
  }
}

void StatsCollector::Began(const Event& event, std::int64_t now) {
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

void StatsCollector::Ended(const Event& result, std::int64_t now) {
  const auto found = result.of ? open.find(*result.of) : open.end();
  if (found == open.end()) {
    return;
  }
  const Open call = std::move(found->second);
  open.erase(found);
  if (call.event.kind == EventKind::kCallback) {
    CallbackEnded(call, result, now);
  } else {
    CallEnded(call, result, now);
  }
}

void StatsCollector::CallbackEnded(const Open& call, const Event& result,
                                   std::int64_t now) {
  model.Apply(result, &call.event);
  if (!call.event.device || !Within(call.at)) {
    return;
  }
  ProviderStats& provider = stats.devices[KeyOf(*call.event.device)].provider;
  if (result.threw) {
    ++provider.threw[result.threw->kind];
  }
  (call.event.operation == Operation::kQueryState ? provider.query
                                                  : provider.notify)
      .Add(now - call.at);
}

void StatsCollector::CallEnded(const Open& call, const Event& result,
                               std::int64_t now) {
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
      if (device.second.alive) {
        Die(device.second, now);
      }
    }
  }
  model.Apply(result, &call.event);
  std::vector<std::uint64_t> touched = model.Touched();
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const std::uint64_t key : touched) {
    Sync(key, now);
  }
  const std::int32_t overall =
      states.empty() ? STATE_CEILING
                     : std::min(STATE_CEILING, states.begin()->first);
  if (overall != overallState) {
    stats.overall[overallState] += Clip(overallSince, now);
    overallState = overall;
    overallSince = now;
  }
}

void StatsCollector::Sync(std::uint64_t key, std::int64_t now) {
  const auto found = model.Devices().find(key);
  if (found == model.Devices().end()) {
    return;
  }
  const vek_model::Device& modelled = found->second;
  DeviceStats& device = stats.devices[key];
  if (modelled.provider != vek_model::kNoProvider) {
    device.provider.name = model.ProviderName(modelled);
  }
  // Each request keeps the event at which it took its state, for ties.
  for (auto kept = device.requests.begin(); kept != device.requests.end();) {
    kept = modelled.requests.count(kept->first) == 0
               ? device.requests.erase(kept)
               : std::next(kept);
  }
  std::int64_t holder = kHeldByNone;
  std::int32_t lowest = STATE_CEILING;
  std::int64_t oldest = 0;
  for (const auto& request : modelled.requests) {
    auto& kept = device.requests[request.first];
    if (kept.second == 0 || kept.first != request.second) {
      kept = {request.second, applied};
    }
    if (request.second < lowest ||
        (request.second == lowest && holder != kHeldByNone &&
         kept.second < oldest)) {
      lowest = request.second;
      holder = request.first;
      oldest = kept.second;
    }
  }
  if (lowest != modelled.state) {
    holder = kHeldByNone;
  }
  if (!device.alive) {
    device.alive = true;
    device.bornAt = now;
    device.state = modelled.state;
    device.stateSince = now;
    device.holder = holder;
    device.holderSince = now;
    ++states[modelled.state];
    return;
  }
  Held(device, modelled.state, holder, now);
}

void StatsCollector::Held(DeviceStats& device, std::int32_t state,
                          std::int64_t holder, std::int64_t now) {
  if (state != device.state) {
    device.residency[device.state] += Clip(device.stateSince, now);
    if (Within(now)) {
      ++device.transitions;
    }
    if (--states[device.state] == 0) {
      states.erase(device.state);
    }
    ++states[state];
    device.state = state;
    device.stateSince = now;
  }
  if (holder != device.holder) {
    device.binding[device.holder] += Clip(device.holderSince, now);
    device.holder = holder;
    device.holderSince = now;
  }
}

void StatsCollector::Die(DeviceStats& device, std::int64_t now) {
  device.residency[device.state] += Clip(device.stateSince, now);
  device.binding[device.holder] += Clip(device.holderSince, now);
  device.lifetime += Clip(device.bornAt, now);
  if (--states[device.state] == 0) {
    states.erase(device.state);
  }
  device.alive = false;
  device.requests.clear();
}

const Stats& StatsCollector::Finish() {
  stats.end = last;
  if (lost > 0) {
    stats.warnings.push_back(
        "the trace layer could not record " + std::to_string(lost) +
        " events, the first gap at event " + std::to_string(firstLost) +
        "; the stats count the events recorded");
    lost = 0;
  }
  if (overwritten > 0) {
    stats.warnings.push_back(
        std::to_string(overwritten) +
        " events of the bounded record were overwritten; the stats count its "
        "first complete stretch, the " +
        std::to_string(stats.events) + " events before event " +
        std::to_string(gapAt));
    overwritten = 0;
  }
  for (auto& device : stats.devices) {
    if (device.second.alive) {
      Die(device.second, last);
    }
  }
  stats.overall[overallState] += Clip(overallSince, last);
  overallSince = last;
  for (auto state = stats.overall.begin(); state != stats.overall.end();) {
    state = state->second == 0 && stats.overall.size() > 1
                ? stats.overall.erase(state)
                : std::next(state);
  }
  return stats;
}

}  // namespace vekpm
