// SPDX-License-Identifier: Apache-2.0
// The renderers of a record's events, one per output, chosen by name. Each
// renders as the events come and keeps only what is still open (calls
// without their result, the timeline's columns), never the whole record.
#ifndef VEK_TOOLS_VEKPM_RENDER_RECORD_RENDER_H_
#define VEK_TOOLS_VEKPM_RENDER_RECORD_RENDER_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "vekpm/record/model.h"
#include "vekpm/record/record.h"
#include "vekpm/stats/stats.h"

namespace vekpm {

enum class Axis { kAuto, kCalls, kTime };

// One renderer of a record's events, chosen by its format's name: "text"
// (show), "jsonl" (export), "svg" (the timeline), "vpm" (script) and
// "chrome" (the Trace Event Format), and "stats-text", "stats-json" and
// "stats-csv" (stats). Events come in record order; `call` is the call or
// callback a result ends, or null. Output is complete after Finish.
class RecordRenderer {
 public:
  virtual ~RecordRenderer() = default;
  virtual void Add(const Event& event, const Event* call) = 0;
  // What reading the record said of it (a cut), before Finish; only a
  // renderer that reports it keeps it.
  virtual void Warn(const std::string&) {}
  virtual void Finish() = 0;
};

// show as a stream: the trace vekpm run prints for the same events, each
// as it is read, then the state the record leaves. `threads`: the record
// has several. It finds the call a result ends itself: it also renders
// events that come without it (show --follow).
class ShowStream final : public RecordRenderer {
 public:
  ShowStream(std::ostream& out, bool threads);

  void Add(const Event& event, const Event* call) override;
  void Finish() override;

 private:
  std::ostream& out;
  const std::unique_ptr<EventSink> text;
  ManagerModel model;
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

// Null for a format that is none of those.
std::unique_ptr<RecordRenderer> MakeRecordRenderer(
    const std::string& format, const RenderSettings& settings,
    std::ostream& out);

// The script, timeline and Trace Event renderers (script.cpp, svg.cpp,
// chrome.cpp).
std::unique_ptr<RecordRenderer> MakeScriptRenderer(const std::string& name,
                                                   std::ostream& out);
std::unique_ptr<RecordRenderer> MakeTimelineRenderer(const std::string& title,
                                                     Axis axis,
                                                     std::ostream& out);
std::unique_ptr<RecordRenderer> MakeChromeRenderer(std::ostream& out);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RENDER_RECORD_RENDER_H_
