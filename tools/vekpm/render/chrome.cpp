// SPDX-License-Identifier: Apache-2.0
// A record in the Trace Event Format, which trace viewers open as it is:
// every call a complete event on its thread with its arguments and result,
// every callback a complete event inside the call that caused it, each
// device's effective state and each client's request a counter (a step
// line in a viewer), the system state, exceptions and
// events the trace layer could not record instant events. Times are
// microseconds since the record's first event.
#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vekpm/record/model.h"
#include "vekpm/render/json_text.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"
#include "vekpm/render/words.h"

namespace vekpm {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kPid = 1;

// Nanoseconds as the format's microseconds, exactly: "12.345".
Json Micros(std::int64_t ns) { return Json(static_cast<double>(ns) / 1000.0); }

Json ArgsJson(const Fields& fields) {
  Json args = Json::object();
  for (const auto& field : fields) {
    switch (field.second.type) {
      case Value::Type::kNull:
        args[field.first] = nullptr;
        break;
      case Value::Type::kInteger:
        args[field.first] = field.second.integer;
        break;
      default:
        args[field.first] = field.second.text;
    }
  }
  return args;
}

// Each event's time in nanoseconds since the first: its time_ns, or for a
// record without times (vekpm run's own) its sequence number as 1 us.
std::vector<std::int64_t> Times(const Record& record) {
  std::vector<std::int64_t> times(record.events.size(), 0);
  bool any = false;
  std::int64_t first = 0;
  for (const Event& event : record.events) {
    if (event.timeNs) {
      first = any ? std::min(first, *event.timeNs) : *event.timeNs;
      any = true;
    }
  }
  std::int64_t last = 0;
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const Event& event = record.events[i];
    if (!any) {
      last = event.seq * 1000;
    } else if (event.timeNs) {
      // As doubles: no time in a record can overflow the difference.
      const double since =
          static_cast<double>(*event.timeNs) - static_cast<double>(first);
      last = std::max(last, static_cast<std::int64_t>(std::min(since, 9.0e18)));
    }
    times[i] = last;
  }
  return times;
}

class Exporter {
 public:
  Exporter(const Record& source, Json& sink)
      : record(source), events(sink), times(Times(source)) {}

  void Run();

 private:
  int Thread(const Event& event) const { return event.thread.value_or(1); }
  void Complete(std::size_t top, std::int64_t from, std::int64_t to);
  std::int64_t One(std::size_t index, std::int64_t from, std::int64_t to);
  void Instant(const std::string& name, const char* scope, int tid,
               std::int64_t at, Json args) {
    events.push_back(Json{{"name", name},
                          {"cat", "vekpm"},
                          {"ph", "i"},
                          {"s", scope},
                          {"ts", Micros(at)},
                          {"pid", kPid},
                          {"tid", tid},
                          {"args", std::move(args)}});
  }

  void Counter(const std::string& name, const char* category, std::int64_t at,
               std::int32_t value) {
    events.push_back(Json{{"name", name},
                          {"cat", category},
                          {"ph", "C"},
                          {"ts", Micros(at)},
                          {"pid", kPid},
                          {"tid", 0},
                          {"args", {{"state", value}}}});
  }
  void Requests(std::uint64_t key, const vek_model::Device& device,
                std::int64_t at);

  const Record& record;
  Json& events;
  const std::vector<std::int64_t> times;
  // The clients' requests shown last, by device and client id.
  std::map<std::uint64_t, std::map<std::int32_t, std::int32_t>> requests;
};

// Each client's request as a counter of its own. A request cleared shows
// as the ceiling, 1, where it no longer lowers the state.
void Exporter::Requests(std::uint64_t key, const vek_model::Device& device,
                        std::int64_t at) {
  std::map<std::int32_t, std::int32_t>& shown = requests[key];
  const std::string on = " on " + DeviceText(DeviceOfKey(key));
  for (auto request = shown.begin(); request != shown.end();) {
    if (device.requests.count(request->first) != 0) {
      ++request;
      continue;
    }
    Counter("client " + std::to_string(request->first) + on, "request", at,
            STATE_CEILING);
    request = shown.erase(request);
  }
  for (const auto& request : device.requests) {
    const auto seen = shown.find(request.first);
    if (request.first != SYSTEM_CLIENT_ID &&
        (seen == shown.end() || seen->second != request.second)) {
      shown[request.first] = request.second;
      Counter("client " + std::to_string(request.first) + on, "request", at,
              request.second);
    }
  }
}

// A call or callback as a complete event, inside [from, to] (its parent's
// span), then the callbacks and calls nested in it.
void Exporter::Complete(std::size_t top, std::int64_t from, std::int64_t to) {
  // Depth first without recursion: a record may nest as deep as it likes.
  struct Span {
    std::size_t index;
    std::int64_t from;
    std::int64_t to;
  };
  std::vector<Span> pending{{top, from, to}};
  while (!pending.empty()) {
    const Span span = pending.back();
    pending.pop_back();
    const std::int64_t end = One(span.index, span.from, span.to);
    const std::int64_t start =
        std::min(std::max(times[span.index], span.from), span.to);
    const auto& children = record.children[span.index];
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      const EventKind kind = record.events[*child].kind;
      if (kind == EventKind::kCall || kind == EventKind::kCallback) {
        pending.push_back({*child, start, end});
      }
    }
  }
}

// One call or callback as a complete event; returns where it ends.
std::int64_t Exporter::One(std::size_t index, std::int64_t from,
                           std::int64_t to) {
  const Event& call = record.events[index];
  const Event* result = record.ResultOf(index);
  const std::int64_t start = std::min(std::max(times[index], from), to);
  const std::int64_t end =
      result != nullptr
          ? std::min(
                std::max(
                    times[static_cast<std::size_t>(record.resultOf[index])],
                    start),
                to)
          : to;
  Json args = ArgsJson(call.args);
  if (call.device) {
    args["device"] = DeviceText(*call.device);
  }
  if (!call.view.empty()) {
    args["view"] = call.view;
  }
  args["result"] = result != nullptr ? ResultText(*result)
                                     : std::string("no result recorded");
  const bool callback = call.kind == EventKind::kCallback;
  events.push_back(Json{
      {"name", callback ? call.provider + "." + OperationName(call.operation)
                        : std::string(OperationName(call.operation))},
      {"cat", callback ? "callback" : "call"},
      {"ph", "X"},
      {"ts", Micros(start)},
      {"dur", Micros(end - start)},
      {"pid", kPid},
      {"tid", Thread(call)},
      {"args", std::move(args)}});
  if (result != nullptr && result->threw) {
    Instant("threw " + result->threw->kind, "t", Thread(call), end,
            Json{{"type", result->threw->type}, {"what", result->threw->what}});
  }
  return end;
}

void Exporter::Run() {
  events.push_back(Json{{"name", "process_name"},
                        {"ph", "M"},
                        {"pid", kPid},
                        {"tid", 0},
                        {"args", {{"name", "power manager"}}}});
  std::map<int, bool> threads;
  const std::int64_t last = times.empty() ? 0 : times.back();
  ManagerModel model;
  std::map<std::uint64_t, std::int32_t> shown;
  bool systemSet = false;
  std::int32_t system = 0;
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const Event& event = record.events[i];
    model.Apply(record, i);
    if ((event.kind == EventKind::kCall ||
         event.kind == EventKind::kCallback) &&
        event.depth == 0) {
      threads[Thread(event)] = true;
      Complete(i, times[i], last);
    } else if (event.kind == EventKind::kLost) {
      threads[Thread(event)] = true;
      Instant(LostText(event.lostCount), "t", Thread(event), times[i],
              Json{{"count", event.lostCount}});
    }
    for (const std::uint64_t key : model.Touched()) {
      const auto device = model.Devices().find(key);
      if (device == model.Devices().end()) {
        continue;
      }
      const std::int32_t state = device->second.state;
      const auto seen = shown.find(key);
      if (seen == shown.end() || seen->second != state) {
        shown[key] = state;
        Counter("device " + DeviceText(DeviceOfKey(key)), "state", times[i],
                state);
      }
      Requests(key, device->second, times[i]);
    }
    if (model.SystemSet() && (!systemSet || model.SystemState() != system)) {
      systemSet = true;
      system = model.SystemState();
      Instant("system " + std::to_string(system), "g", 0, times[i],
              Json{{"state", system}});
    }
  }
  for (const auto& thread : threads) {
    events.push_back(Json{
        {"name", "thread_name"},
        {"ph", "M"},
        {"pid", kPid},
        {"tid", thread.first},
        {"args", {{"name", "host thread " + std::to_string(thread.first)}}}});
  }
}

}  // namespace

void ChromeTrace(const Record& record, std::ostream& out) {
  Json events = Json::array();
  Exporter(record, events).Run();
  Json trace{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ns"}};
  out << JsonText(trace) << '\n';
}

}  // namespace vekpm
