// SPDX-License-Identifier: Apache-2.0
// vekpm stats as one of the renderers of a record read as a stream: the
// events go to the stats (stats.h) one at a time, the tables (stats_render.h)
// come out at the end.
#ifndef VEK_TOOLS_VEKPM_STATS_STATS_STREAM_H_
#define VEK_TOOLS_VEKPM_STATS_STATS_STREAM_H_

#include <ostream>
#include <string>

#include "vekpm/event.h"
#include "vekpm/record/commands.h"
#include "vekpm/stats/stats.h"

namespace vekpm {

class StatsStream {
 public:
  StatsStream(const RecordOptions& options, std::ostream& out)
      : collector(options.stats),
        stats(options.stats),
        format(options.statsFormat),
        output(out) {}

  void Add(const Event& event) { collector.Add(event); }
  // Prints the tables; `warning` (what reading the record said of it, if
  // anything) goes into them.
  void Finish(const std::string& warning) {
    if (!warning.empty()) {
      collector.Warn(warning);
    }
    RenderStats(collector.Finish(), stats, format, output);
  }

 private:
  StatsCollector collector;
  const StatsOptions stats;
  const StatsFormat format;
  std::ostream& output;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_STATS_STATS_STREAM_H_
