// SPDX-License-Identifier: Apache-2.0
#include "vekpm/stats/stats_command.h"

#include <iostream>
#include <memory>

#include "record_decode.h"
#include "record_read.h"
#include "vekpm/record/convert.h"
#include "vekpm/record_source.h"
#include "vekpm/scenario.h"

namespace vekpm {

namespace {

// Whether the file at `path` starts as the trace layer's binary record.
bool IsBinary(const std::string& path) {
  // Only the bytes actually read are judged, so an empty file is never binary. A file that cannot
  // be opened also leaves got at 0: StreamStats then takes the line path, and the error thrown
  // carries OpenLineSource's reason.
  char head[sizeof vek_trace_record::kMagic] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  const std::size_t got =
      file != nullptr ? std::fread(head, 1, sizeof head, file) : 0;
  if (file != nullptr) {
    std::fclose(file);
  }
  return got != 0 && vek_trace_record::IsBinaryRecord(head, got);
}

int Print(StatsCollector& collector, const std::string& warning,
          const RecordOptions& options) {
  if (!warning.empty()) {
    std::cerr << "vekpm: " << warning << '\n';
    // Stored before Finish hands out the stats, so what is rendered holds the warning as well as
    // standard error.
    collector.Warn(warning);
  }
  RenderStats(collector.Finish(), options.stats, options.statsFormat,
              std::cout);
  // Output is buffered, so a failed write may show only at this flush; the exit status is then no
  // longer kExitOk.
  return std::cout.flush() ? kExitOk : kExitUsage;
}

}  // namespace

int StreamStats(const std::string& path, const RecordOptions& options) {
  std::string reason;
  StatsCollector collector(options.stats);
  std::string warning;
  if (IsBinary(path)) {
    // IsBinary has read the head and closed the file; this opens it again from the start, so the
    // path must be readable twice. Input that can be read only once goes through StatsOfRecord.
    const auto bytes = vek_trace_record::OpenRecordFile(path, reason);
    if (!bytes) {
      throw RecordError(path + ": cannot read (" + reason + ")", kExitLibrary);
    }
    vek_trace_record::RecordStream stream(*bytes);
    CheckBinary(path, static_cast<std::size_t>(bytes->Size()), stream, warning);
    RecordConverter converter;
    stream.Each([&](vek_trace_record::Event& event) {
      collector.Add(converter.Convert(event));
    });
    return Print(collector, warning, options);
  }
  const std::unique_ptr<LineSource> source = OpenLineSource(path, reason);
  if (!source) {
    throw RecordError(path + ": " + reason, kExitLibrary);
  }
  ReadEachEvent(path, *source, warning,
                [&](Event& event) { collector.Add(event); });
  return Print(collector, warning, options);
}

int StatsOfRecord(const Record& record, const std::string& warning,
                  const RecordOptions& options) {
  StatsCollector collector(options.stats);
  for (const Event& event : record.events) {
    collector.Add(event);
  }
  return Print(collector, warning, options);
}

}  // namespace vekpm
