// SPDX-License-Identifier: Apache-2.0
// A record in the Trace Event Format, which trace viewers open as it is:
// every call a complete event on its thread with its arguments and result,
// every callback a complete event inside the call that caused it, each
// device's effective state and each client's request a counter (a step
// line in a viewer), the system state, exceptions and events the trace
// layer could not record instant events. Times are microseconds since the
// record's first event. A call is written when it ends, so only the calls
// still open are kept.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vekpm/record/model.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"

namespace vekpm {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kPid = 1;

// Nanoseconds as the format's microseconds, exactly: "12.345".
Json Micros(std::int64_t ns) { return Json(static_cast<double>(ns) / 1000.0); }

struct Open {
  Event call;
  std::int64_t start;
};

class ChromeRenderer final : public RecordRenderer {
 public:
  explicit ChromeRenderer(std::ostream& sink) : out(sink) {
    out << "{\"traceEvents\":[";
    Write({{"name", "process_name"}, {"ph", "M"}}, 0,
          {{"name", "power manager"}});
  }

  void Add(const Event& event, const Event* call) override;
  void Finish() override {
    for (auto& thread : threads) {
      End(thread.second, 0);
    }
    for (const int tid : named) {
      Write({{"name", "thread_name"}, {"ph", "M"}}, tid,
            {{"name", "host thread " + std::to_string(tid)}});
    }
    out << "],\"displayTimeUnit\":\"ns\"}\n";
  }

 private:
  // One event of the format: `head` (its name, category, phase and what
  // the phase adds), then its process, thread and arguments.
  void Write(Json head, int tid, Json args) {
    head["pid"] = kPid;
    head["tid"] = tid;
    head["args"] = std::move(args);
    out << (first ? "" : ",") << JsonText(head);
    first = false;
  }
  void Time(const Event& event);
  void Requests(std::uint64_t key, const vek_model::Device& device);
  // Ends the thread's calls after the first `keep`, the innermost first:
  // their results were not recorded.
  void End(std::vector<Open>& open, std::size_t keep);
  void Complete(const Open& open, const Event* result);
  void Instant(const std::string& name, const char* scope, int tid, Json args) {
    Write({{"name", name},
           {"cat", "vekpm"},
           {"ph", "i"},
           {"s", scope},
           {"ts", Micros(now)}},
          tid, std::move(args));
  }
  void Counter(const std::string& name, const char* category,
               std::int32_t value) {
    Write({{"name", name}, {"cat", category}, {"ph", "C"}, {"ts", Micros(now)}},
          0, {{"state", value}});
  }

  std::ostream& out;
  bool first = true;
  // The open calls and callbacks of each thread, the innermost last.
  std::map<int, std::vector<Open>> threads;
  std::set<int> named;  // the threads that called or lost events
  // The time of the event being added, in ns since the first timed one (or
  // for a record without times, its seq as 1 us); it never goes back.
  std::int64_t now = 0;
  bool timed = false;
  std::int64_t origin = 0;
  ManagerModel model;
  std::map<std::uint64_t, std::int32_t> shown;
  // The clients' requests shown last, by device and client id.
  std::map<std::uint64_t, std::map<std::int32_t, std::int32_t>> requests;
  bool systemSet = false;
  std::int32_t system = 0;
};

void ChromeRenderer::Time(const Event& event) {
  // As doubles: no time in a record can overflow the difference.
  double since = static_cast<double>(event.seq) * 1000.0;
  if (event.timeNs) {
    origin = timed ? origin : *event.timeNs;
    timed = true;
    since = static_cast<double>(*event.timeNs) - static_cast<double>(origin);
  } else if (timed) {
    return;
  }
  now = std::max(now, static_cast<std::int64_t>(std::min(since, 9.0e18)));
}

void ChromeRenderer::Add(const Event& event, const Event* call) {
  Time(event);
  const int tid = event.thread.value_or(1);
  std::vector<Open>& open = threads[tid];
  if (event.kind == EventKind::kCall || event.kind == EventKind::kCallback) {
    named.insert(tid);
    open.push_back({event, now});
  } else if (event.kind == EventKind::kResult && call != nullptr) {
    std::size_t at = open.size();
    while (at > 0 && open[at - 1].call.seq != call->seq) {
      --at;
    }
    if (at > 0) {
      // The calls opened after it lost their results: they end with it.
      End(open, at);
      Complete(open.back(), &event);
      open.pop_back();
    }
  } else if (event.kind == EventKind::kLost) {
    named.insert(tid);
    Instant(LostText(event.lostCount), "t", tid,
            Json{{"count", event.lostCount}});
  }
  model.Apply(event, call);
  model.EachTouched([this](std::uint64_t key, const vek_model::Device& device) {
    const auto seen = shown.find(key);
    if (seen == shown.end() || seen->second != device.state) {
      shown[key] = device.state;
      Counter("device " + DeviceText(DeviceOfKey(key)), "state", device.state);
    }
    Requests(key, device);
  });
  if (model.SystemSet() && (!systemSet || model.SystemState() != system)) {
    systemSet = true;
    system = model.SystemState();
    Instant("system " + std::to_string(system), "g", 0,
            Json{{"state", system}});
  }
}

// Each client's request as a counter of its own. A request cleared shows
// as the ceiling, 1, where it no longer lowers the state.
void ChromeRenderer::Requests(std::uint64_t key,
                              const vek_model::Device& device) {
  std::map<std::int32_t, std::int32_t>& seen = requests[key];
  const std::string on = " on " + DeviceText(DeviceOfKey(key));
  for (auto request = seen.begin(); request != seen.end();) {
    if (device.requests.count(request->first) != 0) {
      ++request;
      continue;
    }
    Counter("client " + std::to_string(request->first) + on, "request",
            STATE_CEILING);
    request = seen.erase(request);
  }
  for (const auto& request : device.requests) {
    const auto last = seen.find(request.first);
    if (request.first != SYSTEM_CLIENT_ID &&
        (last == seen.end() || last->second != request.second)) {
      seen[request.first] = request.second;
      Counter("client " + std::to_string(request.first) + on, "request",
              request.second);
    }
  }
}

void ChromeRenderer::End(std::vector<Open>& open, std::size_t keep) {
  while (open.size() > keep) {
    Complete(open.back(), nullptr);
    open.pop_back();
  }
}

// One call or callback as a complete event, ending now.
void ChromeRenderer::Complete(const Open& open, const Event* result) {
  const Event& call = open.call;
  Json args = Json::object();
  for (const auto& arg : call.args) {
    args[arg.first] = arg.second;
  }
  if (call.device) {
    args["device"] = DeviceText(*call.device);
  }
  if (!call.view.empty()) {
    args["view"] = call.view;
  }
  args["result"] = result != nullptr ? ResultText(*result)
                                     : std::string("no result recorded");
  const bool callback = call.kind == EventKind::kCallback;
  const int tid = call.thread.value_or(1);
  Write({{"name", callback ? call.provider + "." + OperationName(call.operation)
                           : std::string(OperationName(call.operation))},
         {"cat", callback ? "callback" : "call"},
         {"ph", "X"},
         {"ts", Micros(open.start)},
         {"dur", Micros(now - open.start)}},
        tid, std::move(args));
  if (result != nullptr && result->threw) {
    Instant("threw " + result->threw->kind, "t", tid,
            Json{{"type", result->threw->type}, {"what", result->threw->what}});
  }
}

}  // namespace

std::unique_ptr<RecordRenderer> MakeChromeRenderer(std::ostream& out) {
  return std::make_unique<ChromeRenderer>(out);
}

}  // namespace vekpm
