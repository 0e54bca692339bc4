// SPDX-License-Identifier: Apache-2.0
// The commands that read a trace layer's record: show, timeline, script.
#ifndef VEK_TOOLS_VEKPM_RECORD_COMMANDS_H_
#define VEK_TOOLS_VEKPM_RECORD_COMMANDS_H_

#include <ostream>
#include <string>
#include <vector>

#include "vekpm/record.h"

namespace vekpm {

// Whether `command` is one of them.
bool IsRecordCommand(const std::string& command);

// Runs one: `args` is the whole command line after the program's name.
// Returns the exit status.
int RecordCommand(const std::vector<std::string>& args);

// The renderers, for the tests.
void ShowRecord(const Record& record, std::ostream& out);
void ScriptFromRecord(const Record& record, const std::string& name,
                      std::ostream& out);
// `steps`: the time axis counts host calls rather than nanoseconds.
void TimelineSvg(const Record& record, const std::string& title, bool steps,
                 std::ostream& out);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_COMMANDS_H_
