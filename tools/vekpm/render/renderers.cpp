// SPDX-License-Identifier: Apache-2.0
// The record renderers by format name, and show's stream over the text
// renderer.
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"
#include "vekpm/stats/stats_render.h"

namespace vekpm {

ShowStream::ShowStream(std::ostream& stream, bool threads)
    : out(stream), text(MakeTextRenderer(stream, false, threads)) {}

// `call` is the one the reader's keeper of open calls linked the result to.
void ShowStream::Add(const Event& event, const Event* call) {
  model.Apply(event, call);
  if (event.kind == EventKind::kError) {
    // Why the layer could not load the module, as it recorded it.
    out << "!! the trace layer: " << event.message << '\n';
  }
  text->Emit(event);
}

void ShowStream::Finish() {
  out << "vekpm: the state the record leaves\n";
  model.Print(out);
}

namespace {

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

}  // namespace

std::unique_ptr<RecordRenderer> MakeRecordRenderer(
    const std::string& format, const RenderSettings& settings,
    std::ostream& out) {
  if (format == "text") {
    return std::make_unique<ShowStream>(out, settings.threads);
  }
  if (format == "jsonl") {
    return std::make_unique<JsonLines>(out);
  }
  if (format == "svg") {
    return MakeTimelineRenderer(
        std::filesystem::path(settings.name).filename().string(), settings.axis,
        out);
  }
  if (format == "vpm") {
    return MakeScriptRenderer(settings.name, out);
  }
  if (format == "chrome") {
    return MakeChromeRenderer(out);
  }
  if (format.compare(0, 6, "stats-") == 0) {
    return MakeStatsRenderer(format.substr(6), settings.stats, out);
  }
  return nullptr;
}

}  // namespace vekpm
