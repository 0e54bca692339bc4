// SPDX-License-Identifier: Apache-2.0
#include "record_fuzz.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "record_read.h"
#include "render_records.h"
#include "vekpm/record/convert.h"
#include "vekpm/record/record.h"
#include "vekpm/render/record_render.h"

namespace vekpm_test {

// Picks the reader by the bytes themselves: what has the binary form goes event by event through
// one converter and is then linked, the rest is parsed as text. Both ways end in one Record, which
// the loop renders seven times.
std::size_t RenderAnyRecord(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  vekpm::Record record;
  if (vek_trace_record::IsBinaryRecord(bytes.data(), bytes.size())) {
    vek_trace_record::RecordStream stream(bytes.data(), bytes.size());
    // One converter serves the whole stream, because it names the device of a later call from an
    // id that an earlier event wrote.
    vekpm::RecordConverter converter;
    std::vector<vekpm::Event> events;
    stream.Each([&](vek_trace_record::Event& event) {
      events.push_back(converter.Convert(event));
    });
    record = vekpm::LinkRecord(std::move(events));
  } else {
    try {
      record = vekpm::ParseRecord("fuzz", bytes);
    } catch (const vekpm::RecordError&) {
      // RecordError is the one exception caught here; another type thrown by the text reader would
      // leave the function and end the run.
      return 0;
    }
  }
  std::ostringstream out;
  const struct {
    const char* format;
    vekpm::Axis axis;
    bool threads;
  } kRenderers[] = {{"text", vekpm::Axis::kTime, false},
                    {"text", vekpm::Axis::kTime, true},
                    {"vpm", vekpm::Axis::kTime, false},
                    {"svg", vekpm::Axis::kTime, false},
                    {"svg", vekpm::Axis::kCalls, false},
                    {"chrome", vekpm::Axis::kTime, false},
                    {"jsonl", vekpm::Axis::kTime, false}};
  for (const auto& each : kRenderers) {
    vekpm::RenderSettings settings;
    settings.name = "fuzz";
    settings.axis = each.axis;
    settings.threads = each.threads;
    out << RenderRecord(each.format, record, settings);
  }
  return record.events.size();
}

}  // namespace vekpm_test
