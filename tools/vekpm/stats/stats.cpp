// SPDX-License-Identifier: Apache-2.0
#include "vekpm/stats/stats.h"

#include <algorithm>
#include <utility>

namespace vekpm {

namespace {

std::int32_t Number(const Fields& args, const char* name) {
  for (const auto& arg : args) {
    if (arg.first == name && arg.second.type == Value::Type::kInteger) {
      return static_cast<std::int32_t>(arg.second.integer);
    }
  }
  return 0;
}

std::string Text(const Fields& args, const char* name) {
  for (const auto& arg : args) {
    if (arg.first == name) {
      return arg.second.text;
    }
  }
  return std::string();
}

std::int64_t Saturated(std::int64_t a, std::int64_t b) {
  return b > 0 && a > std::numeric_limits<std::int64_t>::max() - b
             ? std::numeric_limits<std::int64_t>::max()
             : a + b;
}

}  // namespace

// What a call or callback still open needs at its end.
struct StatsCollector::Open {
  bool callback = false;
  std::string op;
  std::int64_t at = 0;
  std::optional<std::uint64_t> key;
  std::optional<std::int64_t> parent;
  std::int32_t clientId = 0;
  std::int32_t state = 0;
  std::string callbackName;
};

// The providers as the record shows them: a notification throws where the
// record says one did, in the call being applied; a query always returns.
struct StatsCollector::Thrower final : vek_model::Providers {
  vek_model::Left Told(vek_model::Manager&, std::uint64_t key,
                       vek_model::Device&) override {
    touched->push_back(key);
    return throwing.count(key) != 0 ? vek_model::Left::kProviderFailure
                                    : vek_model::Left::kReturned;
  }
  vek_model::Left Asked(const vek_model::Device&, std::int32_t&,
                        Status&) override {
    return vek_model::Left::kReturned;
  }
  std::set<std::uint64_t> throwing;
  std::vector<std::uint64_t>* touched = nullptr;
};

StatsCollector::StatsCollector(StatsOptions chosen)
    : options(chosen),
      providers(std::make_unique<Thrower>()),
      manager(*providers) {
  providers->touched = &touched;
}

StatsCollector::~StatsCollector() = default;

std::int64_t StatsCollector::Clip(std::int64_t begin, std::int64_t end) const {
  return std::max<std::int64_t>(0, std::min(end, to) - std::max(begin, from));
}

bool StatsCollector::Counted(std::uint64_t key) const {
  return !options.device || *options.device == key;
}

void StatsCollector::Add(const Event& event) {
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
    stats.warnings.push_back("the trace layer could not record " +
                             std::to_string(event.lostCount) +
                             " events at event " + std::to_string(event.seq) +
                             "; the stats count the events recorded");
  }
}

void StatsCollector::Began(const Event& event, std::int64_t now) {
  Open call;
  call.callback = event.kind == EventKind::kCallback;
  call.op = event.op;
  call.at = now;
  call.parent = event.parent;
  call.clientId = Number(event.args, "clientId");
  call.state = Number(event.args, "state");
  call.callbackName = Text(event.args, "callback");
  if (event.device) {
    call.key = PackDeviceKey(event.device->keyHigh, event.device->keyLow);
  } else if (const std::uint64_t* key = manager.Resolve(call.clientId)) {
    call.key = *key;
  }
  if (call.callback && call.key && Within(now)) {
    ProviderStats& provider = stats.devices[*call.key].provider;
    ++(call.op == "QueryState" ? provider.queries : provider.notifications);
  } else if (!call.callback && Within(now) &&
             (!options.device || (call.key && Counted(*call.key)))) {
    ++stats.threads[event.thread.value_or(1)];
    ++stats.calls[call.op].count;
  }
  open[event.seq] = std::move(call);
}

void StatsCollector::Ended(const Event& result, std::int64_t now) {
  const auto found = result.of ? open.find(*result.of) : open.end();
  if (found == open.end()) {
    return;
  }
  const Open call = std::move(found->second);
  open.erase(found);
  if (call.callback) {
    CallbackEnded(call, result, now);
  } else {
    CallEnded(call, result, now);
  }
}

void StatsCollector::CallbackEnded(const Open& call, const Event& result,
                                   std::int64_t now) {
  if (!call.key) {
    return;
  }
  if (result.threw && call.op == "OnStateChanged" && call.parent) {
    throwers[*call.parent].insert(*call.key);
  }
  if (!Within(call.at)) {
    return;
  }
  ProviderStats& provider = stats.devices[*call.key].provider;
  if (result.threw) {
    ++provider.threw[result.threw->kind];
  }
  (call.op == "QueryState" ? provider.query : provider.notify)
      .Add(now - call.at);
}

void StatsCollector::CallEnded(const Open& call, const Event& result,
                               std::int64_t now) {
  if (Within(call.at) &&
      (!options.device || (call.key && Counted(*call.key)))) {
    CallStats& op = stats.calls[call.op];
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
  touched.clear();
  Apply(call, result);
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

// The call's effect on the model, as the module makes it: where a
// notification threw, the change that caused it stays and a system walk
// stops at that device.
void StatsCollector::Apply(const Open& call, const Event& result) {
  providers->throwing.clear();
  const auto threw = throwers.find(result.of.value_or(-1));
  if (threw != throwers.end()) {
    providers->throwing = std::move(threw->second);
    throwers.erase(threw);
  }
  // A call that threw with no provider's exception in it (no memory, a
  // lock) changed nothing; one that returned a failure neither.
  if (result.threw ? providers->throwing.empty()
                   : result.status && *result.status != STATUS_OK &&
                         call.op != "GetDeviceState") {
    return;
  }
  if (call.key) {
    touched.push_back(*call.key);
  }
  const std::string& op = call.op;
  if (op == "Release" && result.destroyed) {
    for (auto& device : stats.devices) {
      if (device.second.alive) {
        Die(device.second, last);
      }
    }
    manager.devices.clear();
    manager.clients.clear();
    manager.systemState = 0;
    manager.systemStateSet = false;
  } else if ((op == "RegisterWithState" || op == "Register") && result.id &&
             call.key) {
    manager.Register(*call.key, op == "Register" ? 0 : call.state, *result.id);
  } else if (op == "SetRequest") {
    manager.SetRequest(call.clientId, call.state);
  } else if (op == "ClearRequest") {
    manager.ClearRequest(call.clientId);
  } else if (op == "GetDeviceState" && call.key && result.state &&
             result.status == STATUS_NO_PROVIDER) {
    // A device without provider answers with its cached state.
    const auto device = manager.devices.find(*call.key);
    if (device != manager.devices.end()) {
      device->second.state = *result.state;
    }
  } else if (op == "SetSystemState") {
    for (const auto& device : manager.devices) {
      touched.push_back(device.first);
    }
    manager.SetSystemState(call.state);
  } else if (op == "AttachProvider" && call.key) {
    const auto id = providerNames.emplace(
        call.callbackName, static_cast<std::int64_t>(providerNames.size()));
    manager.AttachProvider(*call.key, id.first->second);
    if (manager.devices.count(*call.key) != 0) {
      stats.devices[*call.key].provider.name = call.callbackName;
    }
  } else if (op == "DetachProvider" && call.key) {
    manager.DetachProvider(*call.key);
  }
}

void StatsCollector::Sync(std::uint64_t key, std::int64_t now) {
  const auto found = manager.devices.find(key);
  if (found == manager.devices.end()) {
    return;
  }
  const vek_model::Device& model = found->second;
  DeviceStats& device = stats.devices[key];
  // Each request keeps the event at which it took its state, for ties.
  for (auto kept = device.requests.begin(); kept != device.requests.end();) {
    kept = model.requests.count(kept->first) == 0 ? device.requests.erase(kept)
                                                  : std::next(kept);
  }
  std::int64_t holder = kHeldByNone;
  std::int32_t lowest = STATE_CEILING;
  std::int64_t oldest = 0;
  for (const auto& request : model.requests) {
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
  if (lowest != model.state) {
    holder = kHeldByNone;
  }
  if (!device.alive) {
    device.alive = true;
    device.bornAt = now;
    device.state = model.state;
    device.stateSince = now;
    device.holder = holder;
    device.holderSince = now;
    ++states[model.state];
    return;
  }
  Held(device, model.state, holder, now);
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
