// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vekpm/render/render.h"
#include "vekpm/render/svg_data.h"
#include "vekpm/render/words.h"

namespace vekpm {
namespace svg {

namespace {

// The marks a call's result makes: an exception, a system state, an
// attach (also one whose notification threw: the provider stays), a detach.
void AddMarks(const Event& result, const Event& call, const ManagerModel& model,
              double x, Timeline& line) {
  Mark mark{x, "", "", call.device.has_value(), call.device.value_or(Device())};
  const bool ok = result.status == STATUS_OK;
  if (result.threw) {
    // What a call that threw still did: the provider stays attached, and
    // the system state is set (the walk stopped where it threw).
    if (call.operation == Operation::kAttachProvider &&
        model.Devices().count(KeyOf(mark.device)) != 0) {
      line.marks.push_back({x, "attach", ArgText(call, "callback"),
                            mark.hasDevice, mark.device});
    } else if (call.operation == Operation::kSetSystemState &&
               model.SystemSet()) {
      line.marks.push_back({x, "system",
                            "system " + std::to_string(Arg(call, "state")),
                            false, Device()});
    }
    mark.kind = "threw";
    mark.label =
        result.threw->kind.empty() ? result.threw->type : result.threw->kind;
  } else if (call.operation == Operation::kSetSystemState && ok) {
    mark.kind = "system";
    mark.label = "system " + std::to_string(Arg(call, "state"));
  } else if (call.operation == Operation::kAttachProvider && ok) {
    mark.kind = "attach";
    mark.label = ArgText(call, "callback");
  } else if (call.operation == Operation::kDetachProvider && ok) {
    mark.kind = "detach";
  }
  if (!mark.kind.empty()) {
    line.marks.push_back(mark);
  }
}

}  // namespace

void Collector::Add(const Event& event, const Event* call) {
  if (calls) {
    x += event.kind == EventKind::kCall && event.depth == 0 ? 1 : 0;
  } else if (event.timeNs) {
    const double at = static_cast<double>(*event.timeNs);
    if (!started) {
      started = true;
      start = at;
    }
    x = std::max(x, at - start);
  }
  line.end = std::max(line.end, x);
  model.Apply(event, call);
  Steps();
  if (event.kind == EventKind::kLost) {
    line.marks.push_back(
        {x, "lost", LostText(event.lostCount), false, Device()});
  } else if (event.kind == EventKind::kResult && call != nullptr &&
             call->kind != EventKind::kCallback) {
    // What a callback threw is marked on the call it left.
    AddMarks(event, *call, model, x, line);
  }
}

// A step for each device whose state the event changed.
void Collector::Steps() {
  for (const std::uint64_t key : model.Touched()) {
    const auto device = model.Devices().find(key);
    if (device == model.Devices().end()) {
      continue;
    }
    const std::int32_t state = device->second.state;
    std::vector<Point>& points = line.series[DeviceOfKey(key)];
    if (points.empty() || points.back().state != state) {
      points.push_back({x, state});
    }
    const std::string provider = model.ProviderName(device->second);
    if (!provider.empty()) {
      line.providers[DeviceOfKey(key)] = provider;
    }
  }
}

Timeline Collector::Finish() {
  if (line.end <= 0) {
    line.end = 1;
  }
  for (const auto& entry : line.series) {
    for (const Point& point : entry.second) {
      line.low = std::min(line.low, point.state);
      line.high = std::max(line.high, point.state);
    }
  }
  if (line.low == line.high) {
    --line.low;  // both are 1: the range starts at 1 either way
  }
  return line;
}

}  // namespace svg
}  // namespace vekpm
