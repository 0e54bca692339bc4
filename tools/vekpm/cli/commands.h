// SPDX-License-Identifier: Apache-2.0
// vekpm's two commands, on streams so that tests can run them in-process.
// Both read the library file first, without loading it; only run loads it,
// and only once the table holds.
#ifndef VEK_TOOLS_VEKPM_CLI_COMMANDS_H_
#define VEK_TOOLS_VEKPM_CLI_COMMANDS_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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
  // --strict (describe): also check what the platform's loader relies on.
  bool strict = false;
  // --force (run): play even when a table field does not hold.
  bool force = false;
  // --timeout (run): seconds the library may take to load and play before
  // it is stopped; 0 for no limit.
  double timeoutSeconds = 0;
  // Windows: the vekpm program that plays in a child process; without it
  // the script is played in this process. Elsewhere the child is a fork.
  std::string childProgram;
  // run: variables set in the environment of the child that plays, and
  // not in this process.
  std::vector<std::pair<std::string, std::string>> childEnvironment;
};

// vekpm describe LIB: every field of the table, read from the file.
// Returns kExitOk, kExitCheckFailed or kExitLibrary.
int Describe(const std::string& path, const CommandOptions& options,
             std::ostream& out, std::ostream& err);

// vekpm run LIB [SCRIPT|-]: checks the table as describe does, then loads
// the library and plays the script (standard input `in` for "-", the
// built-in scenario for null) in a child process, so that a crash or hang of
// the loader or the module ends only the child: exit 3 while loading, 1
// while playing, with one line naming how it ended and the last event.
// Returns any of the exit codes.
int Run(const std::string& path, const std::string* scriptPath,
        const CommandOptions& options, std::istream& in, std::ostream& out,
        std::ostream& err);

// The command a started child is given (Windows): `vekpm play-child LIB
// NAME`, the script's text on standard input, the events as frames on its
// channel (play/channel.h). Not for people; main hands it to
// RunChildCommand.
constexpr const char* kChildCommand = "play-child";
int RunChildCommand(const std::vector<std::string>& args, std::istream& in,
                    std::ostream& err);

// vekpm --version [LIB]: vekpm's `version`, and LIB's friendlyName read
// from the file without loading it. Returns kExitOk or kExitLibrary.
int Version(const std::string* lib, const std::string& version,
            std::ostream& out, std::ostream& err);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_CLI_COMMANDS_H_
