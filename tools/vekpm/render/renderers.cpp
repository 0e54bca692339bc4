// SPDX-License-Identifier: Apache-2.0
// The record renderers by format name, over the renderers of render/.
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"
#include "vekpm/stats/stats_render.h"

namespace vekpm {

namespace {

class TextRecord final : public RecordRenderer {
 public:
  TextRecord(const RenderSettings& settings, std::ostream& out)
      : show(out, settings.threads) {}
  void Add(const Event& event, const Event*) override { show.Add(event); }
  void Finish() override { show.Finish(); }

 private:
  ShowStream show;
};

class JsonLines final : public RecordRenderer {
 public:
  explicit JsonLines(std::ostream& stream) : out(stream) {}
  void Add(const Event& event, const Event*) override {
    out << ToJsonLine(event) << '\n';
  }
  void Finish() override {}

 private:
  std::ostream& out;
};

class Timeline final : public RecordRenderer {
 public:
  Timeline(const RenderSettings& settings, std::ostream& stream)
      : timeline(settings.axis),
        title(std::filesystem::path(settings.name).filename().string()),
        out(stream) {}
  void Add(const Event& event, const Event* call) override {
    timeline.Add(event, call);
  }
  void Finish() override { timeline.Draw(title, out); }

 private:
  TimelineStream timeline;
  const std::string title;
  std::ostream& out;
};

// The script and the Trace Event export look at a call's whole subtree:
// they keep the record.
class WholeRecord final : public RecordRenderer {
 public:
  WholeRecord(bool script, const RenderSettings& settings, std::ostream& stream)
      : vpm(script), name(settings.name), out(stream) {}
  void Add(const Event& event, const Event*) override {
    events.push_back(event);
  }
  void Finish() override {
    const Record record = LinkRecord(std::move(events));
    if (vpm) {
      ScriptFromRecord(record, name, out);
    } else {
      ChromeTrace(record, out);
    }
  }

 private:
  const bool vpm;
  const std::string name;
  std::ostream& out;
  std::vector<Event> events;
};

}  // namespace

std::unique_ptr<RecordRenderer> MakeRecordRenderer(
    const std::string& format, const RenderSettings& settings,
    std::ostream& out) {
  if (format == "text") {
    return std::unique_ptr<RecordRenderer>(new TextRecord(settings, out));
  }
  if (format == "jsonl") {
    return std::unique_ptr<RecordRenderer>(new JsonLines(out));
  }
  if (format == "svg") {
    return std::unique_ptr<RecordRenderer>(new Timeline(settings, out));
  }
  if (format.compare(0, 6, "stats-") == 0) {
    return MakeStatsRenderer(format.substr(6), settings.stats, out);
  }
  if (format == "vpm" || format == "chrome") {
    return std::unique_ptr<RecordRenderer>(
        new WholeRecord(format == "vpm", settings, out));
  }
  return nullptr;
}

}  // namespace vekpm
