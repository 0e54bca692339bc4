// SPDX-License-Identifier: Apache-2.0
// vekpm: reads a built power manager module's descriptor table from the
// file and describes it, or loads the module by path, the way a host does,
// and plays a scenario on it; and shows, replays, draws and exports the
// trace layer's records. The command line is one table (command_line.h).
#include <cerrno>
#include <cstring>
#include <exception>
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

int Dispatch(const std::vector<std::string>& args) {
  CommandLine commandLine(VEKPM_VENDOR_CODE, VEKPM_VERSION);
  Request request;
  // `vekpm write-docs man DATE` or `vekpm write-docs completion`.
  if (!args.empty() && args[0] == kDocsCommand) {
    if (args.size() == 3 && args[1] == "man") {
      commandLine.WriteManPage(args[2], std::cout);
    } else if (args.size() == 2 && args[1] == "completion") {
      commandLine.WriteCompletion(std::cout);
    } else {
      std::cerr << "vekpm: " << kDocsCommand
                << " takes man DATE or completion\n";
      return kExitUsage;
    }
    return kExitOk;
  }
  if (!commandLine.Parse(args, request, std::cerr)) {
    return kExitUsage;
  }
  const std::vector<std::string>& arguments = request.arguments;
  if (request.action == Request::Action::kOverview) {
    commandLine.PrintOverview(std::cout);
  } else if (request.action == Request::Action::kCommandHelp) {
    commandLine.PrintCommandHelp(request.command, std::cout);
  } else if (request.action == Request::Action::kVersion) {
    return Version(arguments.empty() ? nullptr : &arguments[0], VEKPM_VERSION,
                   std::cout, std::cerr);
  } else if (request.command == "describe") {
    return Describe(arguments[0], request.options, std::cout, std::cerr);
  } else if (request.command == "run") {
    CommandOptions options = request.options;
    options.childProgram = ChildProgram();
    return Run(arguments[0], arguments.size() == 2 ? &arguments[1] : nullptr,
               options, std::cin, std::cout, std::cerr);
  } else {
    return RecordCommand(request.command, arguments[0], request.record);
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == kChildCommand) {
    return RunChildCommand(args, std::cin, std::cerr);
  }
  const int status = Dispatch(args);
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
