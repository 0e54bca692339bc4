// SPDX-License-Identifier: Apache-2.0
// vekpm's command line: every command, its arguments and its options in one
// table (command_line.cpp), parsed with CLI11. The usage, `vekpm help
// COMMAND`, `vekpm COMMAND --help`, the manual page and the bash completion
// are all written from it (help.cpp), so they say the same.
#ifndef VEK_TOOLS_VEKPM_CLI_COMMAND_LINE_H_
#define VEK_TOOLS_VEKPM_CLI_COMMAND_LINE_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vekpm/cli/commands.h"
#include "vekpm/record/commands.h"

namespace CLI {
class App;
}  // namespace CLI

namespace vekpm {

// What one command line asks for.
struct Request {
  enum class Action { kCommand, kOverview, kCommandHelp, kVersion };
  Action action = Action::kCommand;
  // The command (describe, run, ...; for kCommandHelp the one asked about).
  std::string command;
  // The command's arguments in order: LIB [SCRIPT], RECORD, ...; for
  // kVersion the LIB, if given.
  std::vector<std::string> arguments;
  CommandOptions options;
  RecordOptions record;
};

class CommandLine {
 public:
  // `vendorCode` and `version` are this build's: the default --vendor-code,
  // and what --version and the manual page say.
  CommandLine(std::uint32_t vendorCode, std::string version);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Reads `args` (without the program's name) into `request`. A bad command
  // line is one line on `err`, then the usage; returns false.
  bool Parse(const std::vector<std::string>& args, Request& request,
             std::ostream& err);

  // vekpm --help: the usage, the commands, the scenario language and the
  // exit status.
  void PrintOverview(std::ostream& out) const;
  // vekpm help COMMAND and vekpm COMMAND --help.
  void PrintCommandHelp(const std::string& command, std::ostream& out) const;
  // The manual page (roff), dated `date` (YYYY-MM-DD).
  void WriteManPage(const std::string& date, std::ostream& out) const;
  // The bash completion script.
  void WriteCompletion(std::ostream& out) const;

 private:
  // Parses `args` into `request`; returns what is wrong, or "".
  std::string ParseWith(const std::vector<std::string>& args,
                        const CLI::App* command, Request& request);
  // The usage of `command`, or of every command for "".
  std::string Usage(const std::string& command) const;

  std::unique_ptr<CLI::App> app;
  Request parsed;
  std::uint32_t buildVendorCode;
  std::string buildVersion;
};

// The words of a placeholder that lists them ("text|json"); none for one
// that names a value ("FILE", "RECORD|-").
std::vector<std::string> Choices(const std::string& placeholder);

// The command a build runs to write the manual page and the completion from
// the table: `vekpm write-docs man DATE` or `vekpm write-docs completion`.
// Not for people; main writes them.
constexpr const char* kDocsCommand = "write-docs";

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_CLI_COMMAND_LINE_H_
