// SPDX-License-Identifier: Apache-2.0
// The stats of a record (stats.h) printed: text (one table per question,
// columns fitted to their widest cell), one JSON object (docs/vekpm.md
// gives its schema), or CSV (a row per device and state, per device and
// holder, and per overall state).
#ifndef VEK_TOOLS_VEKPM_STATS_STATS_RENDER_H_
#define VEK_TOOLS_VEKPM_STATS_STATS_RENDER_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "vekpm/render/record_render.h"
#include "vekpm/stats/stats.h"

namespace vekpm {

// The command line's words: "1500", "20us", "3ms", "2s" as ns; "5,7" as
// a device's packed key (numbers as in scripts). False for what is none.
bool ParseStatsTime(const std::string& text, std::int64_t& ns);
bool ParseDeviceKey(const std::string& text, std::uint64_t& key);

// stats as a record renderer: the events go to a StatsCollector, the tables
// in `format` ("text", "json" or "csv") come out at Finish, with the
// reading's warning. Null for another format.
std::unique_ptr<RecordRenderer> MakeStatsRenderer(const std::string& format,
                                                  const StatsOptions& options,
                                                  std::ostream& out);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_STATS_STATS_RENDER_H_
