// SPDX-License-Identifier: Apache-2.0
// vekpm stats RECORD: the record's events fed to the stats one at a time
// (stats.h), then printed (stats_render.h) to standard output.
#ifndef VEK_TOOLS_VEKPM_STATS_STATS_COMMAND_H_
#define VEK_TOOLS_VEKPM_STATS_STATS_COMMAND_H_

#include <string>

#include "vekpm/record.h"
#include "vekpm/record_commands.h"

namespace vekpm {

// The stats of the record file at `path`, streamed: a binary record from
// the file a block at a time, JSON Lines a line at a time. Throws
// RecordError for what is no record; returns the exit status.
int StreamStats(const std::string& path, const RecordOptions& options);

// The stats of a record read whole (standard input), with the warning its
// reading gave.
int StatsOfRecord(const Record& record, const std::string& warning,
                  const RecordOptions& options);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_STATS_STATS_COMMAND_H_
