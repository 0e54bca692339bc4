// SPDX-License-Identifier: Apache-2.0
// vekpm's two commands, on streams so that tests can run them in-process.
// Both read the library file first, without loading it; only run loads it,
// and only once the table holds.
#ifndef VEK_TOOLS_VEKPM_COMMANDS_H_
#define VEK_TOOLS_VEKPM_COMMANDS_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace vekpm {

struct CommandOptions {
  // The vendorCode the table must carry.
  std::uint32_t vendorCode = 0;
  // vekpm's version, for the stream's start event.
  std::string version;
  // --format json: JSON Lines instead of the text trace.
  bool json = false;
  // --quiet: only failures and the summary.
  bool quiet = false;
  // --force (run): play even when a table field does not hold.
  bool force = false;
};

// vekpm describe LIB: every field of the table, read from the file.
// Returns kExitOk, kExitCheckFailed or kExitLibrary.
int Describe(const std::string& path, const CommandOptions& options,
             std::ostream& out, std::ostream& err);

// vekpm run LIB [SCRIPT|-]: checks the table as describe does, then loads
// the library and plays the script (standard input `in` for "-", the
// built-in scenario for null). Returns any of the exit codes.
int Run(const std::string& path, const std::string* scriptPath,
        const CommandOptions& options, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_COMMANDS_H_
