// SPDX-License-Identifier: Apache-2.0
// vekpm: reads a built power manager module's descriptor table from the
// file and describes it, or loads the module by path, the way a host does,
// and plays a scenario on it; and shows, replays, draws and exports the
// trace layer's records. The command line is one table (command_line.h).
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "vekpm/cli/command_line.h"
#include "vekpm/cli/commands.h"
#include "vekpm/play/process.h"
#include "vekpm/record/commands.h"
#include "vekpm/scenario/scenario.h"

#ifndef VEKPM_VENDOR_CODE
#error "VEKPM_VENDOR_CODE is the vendor code the module is built with"
#endif
#ifndef VEKPM_VERSION
#error "VEKPM_VERSION is the project version"
#endif

namespace vekpm {
namespace {

int Version(const Request& request) {
  std::string name;
  std::string error;
  const bool named = !request.arguments.empty();
  if (named && !ReadFriendlyName(request.arguments[0], name, error)) {
    std::cerr << "vekpm: " << error << '\n';
    return kExitLibrary;
  }
  std::cout << "vekpm " << VEKPM_VERSION << '\n';
  if (named) {
    std::cout << std::filesystem::path(request.arguments[0]).filename().string()
              << ": friendlyName " << name << '\n';
  }
  return kExitOk;
}

// `vekpm write-docs man DATE` or `vekpm write-docs completion`.
int WriteDocs(const CommandLine& commandLine,
              const std::vector<std::string>& args) {
  if (args.size() == 3 && args[1] == "man") {
    commandLine.WriteManPage(args[2], std::cout);
  } else if (args.size() == 2 && args[1] == "completion") {
    commandLine.WriteCompletion(std::cout);
  } else {
    std::cerr << "vekpm: " << kDocsCommand << " takes man DATE or completion\n";
    return kExitUsage;
  }
  return kExitOk;
}

int Dispatch(const CommandLine& commandLine, const Request& request) {
  switch (request.action) {
    case Request::Action::kOverview:
      commandLine.PrintOverview(std::cout);
      return kExitOk;
    case Request::Action::kCommandHelp:
      commandLine.PrintCommandHelp(request.command, std::cout);
      return kExitOk;
    case Request::Action::kVersion:
      return Version(request);
    case Request::Action::kCommand:
      break;
  }
  const std::string& first = request.arguments[0];
  if (request.command == "describe") {
    return Describe(first, request.options, std::cout, std::cerr);
  }
  if (request.command == "run") {
    const std::string* script =
        request.arguments.size() == 2 ? &request.arguments[1] : nullptr;
    CommandOptions options = request.options;
    options.childProgram = ChildProgram();
    return Run(first, script, options, std::cin, std::cout, std::cerr);
  }
  return RecordCommand(request.command, first, request.record);
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == kChildCommand) {
    return RunChildCommand(args, std::cin, std::cerr);
  }
  CommandLine commandLine(VEKPM_VENDOR_CODE, VEKPM_VERSION);
  if (!args.empty() && args[0] == kDocsCommand) {
    return WriteDocs(commandLine, args);
  }
  Request request;
  if (!commandLine.Parse(args, request, std::cerr)) {
    return kExitUsage;
  }
  const int status = Dispatch(commandLine, request);
  // A trace that did not reach its reader (a full disk, a closed pipe) is a
  // failure, whatever the run found.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "vekpm: cannot write the output (" << std::strerror(errno)
              << ")\n";
    return status == kExitOk ? kExitUsage : status;
  }
  return status;
}

}  // namespace
}  // namespace vekpm

int main(int argc, char** argv) {
  try {
    return vekpm::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "vekpm: " << failure.what() << '\n';
    return vekpm::kExitUsage;
  }
}
