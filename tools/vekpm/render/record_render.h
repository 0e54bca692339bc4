// SPDX-License-Identifier: Apache-2.0
// The renderers of a record, one per output: show prints it through vekpm's
// text renderer (render.h), the scenario writer turns it into a script that
// replays it, the timeline draws it as SVG, the exporter writes the Trace
// Event Format. Each only reads the record.
#ifndef VEK_TOOLS_VEKPM_RENDER_RECORD_RENDER_H_
#define VEK_TOOLS_VEKPM_RENDER_RECORD_RENDER_H_

#include <memory>
#include <ostream>
#include <string>

#include "vekpm/record/record.h"
#include "vekpm/stats/stats.h"

namespace vekpm {

// The trace vekpm run prints for the same events, then the state the
// record leaves.
void ShowRecord(const Record& record, std::ostream& out);

// show as a stream: each event as it is read, in record order, then the
// state. Holds only the calls still open. `threads`: the record has several.
class ShowStream {
 public:
  ShowStream(std::ostream& out, bool threads);
  ~ShowStream();
  ShowStream(const ShowStream&) = delete;
  ShowStream& operator=(const ShowStream&) = delete;

  void Add(const Event& event);
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state;
};

// A scenario replaying the record's calls in the module's order.
void ScriptFromRecord(const Record& record, const std::string& name,
                      std::ostream& out);

enum class Axis { kAuto, kCalls, kTime };

// The timeline as SVG; kAuto draws time.
void TimelineSvg(const Record& record, const std::string& title, Axis axis,
                 std::ostream& out);

// The same from events in record order: `call` is the call or callback a
// result ends. Keeps each device's steps and the marks, not the events.
class TimelineStream {
 public:
  explicit TimelineStream(Axis axis);
  ~TimelineStream();
  TimelineStream(const TimelineStream&) = delete;
  TimelineStream& operator=(const TimelineStream&) = delete;

  void Add(const Event& event, const Event* call);
  void Draw(const std::string& title, std::ostream& out);

 private:
  struct State;
  std::unique_ptr<State> state;
};

// The record in the Trace Event Format (a JSON object with traceEvents).
void ChromeTrace(const Record& record, std::ostream& out);

// The record as JSON Lines, one event a line.
void JsonLinesRecord(const Record& record, std::ostream& out);

// One renderer of a record's events, chosen by its format's name: "text"
// (show), "jsonl" (export), "svg" (the timeline), "vpm" (script) and
// "chrome" (the Trace Event Format), and "stats-text", "stats-json" and
// "stats-csv" (stats). Events come in record order; `call` is the call or
// callback a result ends, or null. text, jsonl and svg render as the events
// come; vpm and chrome keep them and render at Finish; stats counts them
// and prints its tables at Finish.
class RecordRenderer {
 public:
  virtual ~RecordRenderer() = default;
  virtual void Add(const Event& event, const Event* call) = 0;
  // What reading the record said of it (a cut), before Finish; only a
  // renderer that reports it keeps it.
  virtual void Warn(const std::string&) {}
  virtual void Finish() = 0;
};

struct RenderSettings {
  // The record's name: the timeline's title, the script's first comment.
  std::string name;
  Axis axis = Axis::kTime;
  // The record has several threads (text: each line names its thread).
  bool threads = false;
  // stats: what it counts.
  StatsOptions stats;
};

// Null for a format that is none of the five.
std::unique_ptr<RecordRenderer> MakeRecordRenderer(
    const std::string& format, const RenderSettings& settings,
    std::ostream& out);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RENDER_RECORD_RENDER_H_
