// SPDX-License-Identifier: Apache-2.0
// vekpm: reads a built power manager module's descriptor table from the
// file and describes it, or loads the module by path, the way a host does,
// and plays a scenario on it.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/commands.h"
#include "vekpm/process.h"
#include "vekpm/record_commands.h"
#include "vekpm/render.h"
#include "vekpm/scenario.h"
#include "vekpm/table.h"

#ifndef VEKPM_VENDOR_CODE
#error "VEKPM_VENDOR_CODE is the vendor code the module is built with"
#endif
#ifndef VEKPM_VERSION
#error "VEKPM_VERSION is the project version"
#endif

namespace vekpm {
namespace {

const char kUsage[] =
    "usage: vekpm describe LIB [--vendor-code N] [--format text|json] "
    "[--quiet]\n"
    "       vekpm run LIB [SCRIPT|-] [--format text|json] [--quiet] "
    "[--force] [--timeout S]\n"
    "       vekpm show RECORD | vekpm script RECORD\n"
    "       vekpm timeline RECORD|SCRIPT --out FILE.svg [--lib LIB]\n"
    "       vekpm help [COMMAND] | --help | --version [LIB]\n";

const char kDescribeHelp[] =
    "usage: vekpm describe LIB [--vendor-code N] [--format text|json] "
    "[--quiet]\n"
    "\n"
    "Reads the descriptor table from the library file LIB itself, ELF or PE,\n"
    "without loading it: no code of the library runs. Prints every field\n"
    "next to the value it must hold and a verdict; makeInstance is resolved\n"
    "through the relocation that fills it and shown as an offset into the\n"
    "library.\n"
    "  --vendor-code N     the vendorCode expected (decimal or 0x)\n"
    "  --format text|json  the table, or one JSON object per field\n"
    "  --quiet             only the fields that do not hold, and the summary\n";

const char kRunHelp[] =
    "usage: vekpm run LIB [SCRIPT|-] [--format text|json] [--quiet] "
    "[--force] [--timeout S]\n"
    "\n"
    "Checks LIB's table as describe does, then loads LIB and plays SCRIPT\n"
    "(a file, or - for standard input; without it the typical request) as\n"
    "clients, providers and the system side, tracing every call and\n"
    "callback.\n"
    "  --format text|json  the trace, or one JSON object per event\n"
    "  --quiet             only failed expectations and the summary\n"
    "  --force             play even if a table field does not hold\n"
    "  --timeout SECONDS   stop a load or play that takes longer (default: no\n"
    "                      limit); it is played in a child process, so that\n"
    "                      a crash or hang ends it, not vekpm\n"
    "  --vendor-code N     the vendorCode expected (decimal or 0x)\n";

void PrintHelp(std::ostream& out) {
  out << kUsage
      << "\n"
         "Reads the power manager module LIB's descriptor table from the\n"
         "file, exported as "
      << VEKSessionService::TABLE_SYMBOL_ELF << " (ELF) or\n"
      << VEKSessionService::TABLE_SYMBOL_PE
      << " (PE),\nand reaches the module only through the table and the "
         "views it hands out.\n"
         "\n"
         "  describe  prints every field of the table next to the value it "
         "must\n"
         "            hold, with a verdict per field. --vendor-code sets the\n"
         "            expected vendorCode (default "
      << Hex(VEKPM_VENDOR_CODE, 8)
      << ", this build's).\n"
         "  run       plays SCRIPT (a file, or - for standard input) as "
         "clients,\n"
         "            providers and the system side, tracing every call and "
         "every\n"
         "            callback. Without SCRIPT it plays the typical request.\n"
         "  show      prints a trace layer's RECORD as a trace, then the state "
         "it\n"
         "            leaves.\n"
         "  script    turns RECORD into a scenario that replays its calls in\n"
         "            order, with an expect line for every result.\n"
         "  timeline  draws each device's effective state over time as SVG; "
         "a\n"
         "            SCRIPT is played on LIB through the trace layer first.\n"
         "  help COMMAND, COMMAND --help: that command's options.\n"
         "\n"
      << ScenarioSummary()
      << "\n"
         "Exit status: 0 success; 1 a table field or an expectation does not "
         "hold;\n"
         "2 bad command line or script, or the output cannot be written; 3 "
         "the\n"
         "library is missing, unreadable, malformed or has no descriptor "
         "table.\n";
}

int UsageError(const std::string& message) {
  std::cerr << "vekpm: " << message << '\n' << kUsage;
  return kExitUsage;
}

bool ParseVendorCode(const std::string& text, std::uint32_t& value) {
  std::int32_t parsed = 0;
  if (!ParseScriptNumber(text, parsed) || text[0] == '-') {
    return false;
  }
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

// Seconds, 0 for no limit, up to a day.
bool ParseTimeout(const std::string& text, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && seconds >= 0 &&
         seconds <= 86400;
}

// The options, which commands take them, and how each is read. An option
// taking a value is given as `--name value` or `--name=value`.
struct Option {
  const char* name;
  bool forDescribe;
  bool forRun;
  bool takesValue;
  // Reads the value (or nothing); returns an error message, or "".
  std::string (*apply)(const std::string& value, CommandOptions& options,
                       bool& help);
};

const Option kOptions[] = {
    {"--vendor-code", true, true, true,
     [](const std::string& value, CommandOptions& options, bool&) {
       return ParseVendorCode(value, options.vendorCode)
                  ? std::string()
                  : std::string(
                        "--vendor-code needs an unsigned 32-bit "
                        "number (decimal or 0x)");
     }},
    {"--format", true, true, true,
     [](const std::string& value, CommandOptions& options, bool&) {
       if (value != "text" && value != "json") {
         return "--format is text or json, not '" + value + "'";
       }
       options.json = value == "json";
       return std::string();
     }},
    {"--quiet", true, true, false,
     [](const std::string&, CommandOptions& options, bool&) {
       options.quiet = true;
       return std::string();
     }},
    {"--force", false, true, false,
     [](const std::string&, CommandOptions& options, bool&) {
       options.force = true;
       return std::string();
     }},
    {"--timeout", false, true, true,
     [](const std::string& value, CommandOptions& options, bool&) {
       return ParseTimeout(value, options.timeoutSeconds)
                  ? std::string()
                  : std::string("--timeout needs a number of seconds");
     }},
    {"--help", true, true, false,
     [](const std::string&, CommandOptions&, bool& help) {
       help = true;
       return std::string();
     }},
};

// Reads a command's arguments into options and positional arguments.
// Returns an error message, or "".
std::string ParseArguments(const std::vector<std::string>& args, bool describe,
                           CommandOptions& options,
                           std::vector<std::string>& positional, bool& help) {
  bool optionsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const Option* option = nullptr;
    for (const Option& candidate : kOptions) {
      if (name == candidate.name &&
          (describe ? candidate.forDescribe : candidate.forRun)) {
        option = &candidate;
      }
    }
    if (option == nullptr) {
      return "unknown option '" + Printable(name, 60) + "' for " + args[0];
    }
    std::string value;
    if (option->takesValue) {
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return std::string(option->name) + " needs a value";
      }
    } else if (equals != std::string::npos) {
      return std::string(option->name) + " takes no value";
    }
    const std::string problem = option->apply(value, options, help);
    if (!problem.empty()) {
      return problem;
    }
  }
  return "";
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return UsageError("missing command");
  }
  if (args[0] == "--help" || args[0] == "-h" ||
      (args[0] == "help" && args.size() == 1)) {
    PrintHelp(std::cout);
    return kExitOk;
  }
  if (args[0] == "help") {
    if (args.size() > 2 || (args[1] != "describe" && args[1] != "run")) {
      return UsageError("help takes one command: describe or run");
    }
    std::cout << (args[1] == "describe" ? kDescribeHelp : kRunHelp);
    return kExitOk;
  }
  if (args[0] == "--version") {
    if (args.size() > 2) {
      return UsageError("--version takes at most one LIB");
    }
    std::string name;
    std::string error;
    if (args.size() == 2 && !ReadFriendlyName(args[1], name, error)) {
      std::cerr << "vekpm: " << error << '\n';
      return kExitLibrary;
    }
    std::cout << "vekpm " << VEKPM_VERSION << '\n';
    if (args.size() == 2) {
      std::cout << std::filesystem::path(args[1]).filename().string()
                << ": friendlyName " << name << '\n';
    }
    return kExitOk;
  }
  if (args[0] == kChildCommand) {
    return RunChildCommand(args, std::cin, std::cout, std::cerr);
  }
  if (IsRecordCommand(args[0])) {
    return RecordCommand(args);
  }
  if (args[0] != "describe" && args[0] != "run") {
    return UsageError("unknown command '" + Printable(args[0], 60) + "'");
  }
  const bool describe = args[0] == "describe";
  CommandOptions options;
  options.vendorCode = VEKPM_VENDOR_CODE;
  options.version = VEKPM_VERSION;
  options.childProgram = ChildProgram();
  std::vector<std::string> positional;
  bool help = false;
  const std::string problem =
      ParseArguments(args, describe, options, positional, help);
  if (!problem.empty()) {
    return UsageError(problem);
  }
  if (help) {
    std::cout << (describe ? kDescribeHelp : kRunHelp);
    return kExitOk;
  }
  int status = kExitOk;
  if (describe) {
    if (positional.size() != 1) {
      return UsageError("describe needs exactly one LIB");
    }
    status = Describe(positional[0], options, std::cout, std::cerr);
  } else {
    if (positional.empty() || positional.size() > 2) {
      return UsageError("run needs LIB and at most one SCRIPT");
    }
    status =
        Run(positional[0], positional.size() == 2 ? &positional[1] : nullptr,
            options, std::cin, std::cout, std::cerr);
  }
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
