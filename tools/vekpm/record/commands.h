// SPDX-License-Identifier: Apache-2.0
// The commands that read a trace layer's record: show, script, timeline,
// export, stats. Each reads the record from one line source and hands it to its
// renderer (record_render.h).
#ifndef VEK_TOOLS_VEKPM_RECORD_COMMANDS_H_
#define VEK_TOOLS_VEKPM_RECORD_COMMANDS_H_

#include <string>

#include "vekpm/render/record_render.h"
#include "vekpm/stats/stats.h"

namespace vekpm {

struct RecordOptions {
  // timeline, export: the file written (export: standard output if empty).
  std::string out;
  // timeline of a script: the module it is played on.
  std::string lib;
  // timeline: the time axis; kAuto is calls for a script, time for a record.
  Axis axis = Axis::kAuto;
  // export --format chrome.
  bool chrome = false;
  // show, export: the record followed as it is written (record/follow.h).
  bool follow = false;
  // stats: the output and what is counted.
  // "text", "json" or "csv".
  std::string statsFormat = "text";
  StatsOptions stats;
};

// Runs `command` on `path` (a record, "-" for standard input, or for
// timeline a script). Returns the exit status; errors go to standard error,
// one line.
int RecordCommand(const std::string& command, const std::string& path,
                  const RecordOptions& options);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_COMMANDS_H_
