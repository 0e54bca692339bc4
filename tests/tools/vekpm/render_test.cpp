// SPDX-License-Identifier: Apache-2.0
// The record renderers as streams: the script places the calls of several
// threads in the module's order while holding only what is open, and the
// timeline of a long record keeps columns, not every change.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "render_records.h"
#include "vekpm/event.h"
#include "vekpm/record/record.h"
#include "vekpm/render/record_render.h"
#include "vekpm/scenario/scenario.h"

namespace {

using vekpm::Event;
using vekpm::EventKind;
using vekpm::Operation;

// Builds a record event by event, with seq numbers in order.
struct Builder {
  std::vector<Event> events;

  std::int64_t Add(EventKind kind, int thread, int depth, Operation op,
                   std::int64_t link = -1) {
    Event event;
    event.kind = kind;
    event.seq = static_cast<std::int64_t>(events.size());
    event.thread = thread;
    event.depth = depth;
    event.operation = op;
    if (kind == EventKind::kResult) {
      event.of = link;
      event.status = 0;
    } else if (link >= 0) {
      event.parent = link;
    }
    events.push_back(event);
    return event.seq;
  }
  Event& Last() { return events.back(); }
};

void Request(Event& call, std::int64_t state) {
  call.view = "client#1";
  call.args = {{"clientId", vekpm::Value::Integer(256)},
               {"state", vekpm::Value::Integer(state)}};
  call.device = vekpm::Device{0, 1};
}

// Thread 2's call starts first but the module runs it last: its first
// callback comes after all of thread 1's call. A call on thread 3 with no
// callback keeps its place, before thread 1's, though it ends after it.
// Neither the order calls start in nor the order they end in is the
// module's.
TEST(ScriptStream, PlacesTheCallsOfSeveralThreadsInTheModulesOrder) {
  Builder record;
  record.Add(EventKind::kStart, 1, 0, Operation::kNone);
  record.Last().tool = "t";
  const std::int64_t late =
      record.Add(EventKind::kCall, 2, 0, Operation::kSetRequest);
  Request(record.Last(), -2);
  const std::int64_t alone =
      record.Add(EventKind::kCall, 3, 0, Operation::kSetSystemState);
  record.Last().view = "system#1";
  record.Last().args = {{"state", vekpm::Value::Integer(-3)}};
  const std::int64_t early =
      record.Add(EventKind::kCall, 1, 0, Operation::kSetRequest);
  Request(record.Last(), -1);
  std::int64_t callback =
      record.Add(EventKind::kCallback, 1, 1, Operation::kOnStateChanged, early);
  record.Last().provider = "callback#1";
  record.Last().args = {{"state", vekpm::Value::Integer(-1)}};
  record.Add(EventKind::kResult, 1, 1, Operation::kOnStateChanged, callback);
  record.Add(EventKind::kResult, 1, 0, Operation::kSetRequest, early);
  callback =
      record.Add(EventKind::kCallback, 2, 1, Operation::kOnStateChanged, late);
  record.Last().provider = "callback#1";
  record.Last().args = {{"state", vekpm::Value::Integer(-2)}};
  record.Add(EventKind::kResult, 2, 1, Operation::kOnStateChanged, callback);
  record.Add(EventKind::kResult, 3, 0, Operation::kSetSystemState, alone);
  record.Add(EventKind::kResult, 2, 0, Operation::kSetRequest, late);

  const std::string script = vekpm_test::RenderRecord(
      "vpm", vekpm::LinkRecord(record.events), vekpm::RenderSettings());
  const std::size_t first = script.find("\nset client1 256 -1\n");
  const std::size_t system = script.find("\nsystem system1 -3\n");
  const std::size_t second = script.find("\nset client1 256 -2\n");
  ASSERT_NE(first, std::string::npos) << script;
  ASSERT_NE(system, std::string::npos) << script;
  ASSERT_NE(second, std::string::npos) << script;
  EXPECT_LT(system, first) << script;
  EXPECT_LT(first, second) << script;
  EXPECT_NE(script.find("expect told callback1 -1\n"), std::string::npos);
  EXPECT_NO_THROW(vekpm::ParseScript("replay", script));
}

// 100,000 changes of one device: the drawing keeps a bounded number of
// them, ends at the last state, and counts every change but the first in
// its bands.
TEST(TimelineStream, ALongRecordKeepsColumnsNotEveryChange) {
  constexpr int kCalls = 100000;
  Builder record;
  record.Add(EventKind::kStart, 1, 0, Operation::kNone);
  const std::int64_t registered =
      record.Add(EventKind::kCall, 1, 0, Operation::kRegisterWithState);
  record.Last().view = "client#1";
  record.Last().args = {{"keyHigh", vekpm::Value::Integer(0)},
                        {"keyLow", vekpm::Value::Integer(1)},
                        {"state", vekpm::Value::Integer(0)}};
  record.Last().device = vekpm::Device{0, 1};
  record.Add(EventKind::kResult, 1, 0, Operation::kRegisterWithState,
             registered);
  record.Last().id = 256;
  for (int i = 0; i < kCalls; ++i) {
    const std::int64_t call =
        record.Add(EventKind::kCall, 1, 0, Operation::kSetRequest);
    Request(record.Last(), -1 - i % 2);
    record.Add(EventKind::kResult, 1, 0, Operation::kSetRequest, call);
  }
  vekpm::RenderSettings settings;
  settings.axis = vekpm::Axis::kCalls;
  const std::string svg = vekpm_test::RenderRecord(
      "svg", vekpm::LinkRecord(record.events), settings);

  const std::string key = "data-states=\"";
  const std::size_t from = svg.find(key);
  ASSERT_NE(from, std::string::npos) << svg.substr(0, 2000);
  const std::string states = svg.substr(
      from + key.size(), svg.find('"', from + key.size()) - from - key.size());
  std::istringstream kept(states);
  std::vector<int> drawn;
  for (int state = 0; kept >> state;) {
    drawn.push_back(state);
  }
  EXPECT_LE(drawn.size(), 3U * 2048U);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), 0);
  EXPECT_EQ(drawn.back(), -2);  // the last request, -1 - 99,999 % 2
  EXPECT_LT(svg.size(), std::size_t{200000});
  // All of the stretch is too dense to draw: one band counts it all.
  EXPECT_NE(svg.find("<g class=\"band\" data-count=\"" +
                     std::to_string(kCalls) + "\">"),
            std::string::npos)
      << svg.substr(0, 4000);
}

}  // namespace
