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

// Turns the command line into one call of a vekpm command and its result into the exit status.
// Main settles help, --version and the child command first, then finds the command in kCommands,
// lets ParseArguments fill one Options through the rows of kOptions, checks the number of
// positional arguments and calls Dispatch. The two tables drive both the checks and the
// per-command help, while this text and PrintHelp's are written out by hand and have to be kept in
// step with them. Parsing functions print nothing: they return false or a message, and UsageError
// prints it.
const char kUsage[] =
    "usage: vekpm describe LIB [--vendor-code N] [--format text|json] "
    "[--quiet]\n"
    "       vekpm run LIB [SCRIPT|-] [--format text|json] [--quiet] "
    "[--force] [--timeout S]\n"
    "       vekpm show RECORD|- | vekpm script RECORD|-\n"
    "       vekpm timeline RECORD|SCRIPT --out FILE.svg [--lib LIB] "
    "[--axis calls|time]\n"
    "       vekpm export RECORD|- [--format jsonl|chrome] [--out FILE]\n"
    "       vekpm stats RECORD|- [--format text|json|csv] [--device H,L] "
    "[--from T] [--to T]\n"
    "       vekpm help [COMMAND] | COMMAND --help | --version [LIB]\n";

// The commands: their usage line, what they do, and how many positional
// arguments they take.
struct CommandInfo {
  // Compared with the first argument, and with the words in Option::commands to decide which
  // options apply.
  const char* name;
  const char* usage;
  // Printed as it stands after the usage line, so it carries its own line breaks and has to end
  // with one.
  const char* about;
  // The least and most positional arguments are inclusive bounds. Dispatch reads the first
  // positional without a check, so a row with a least of 0 would break it.
  std::size_t least;
  std::size_t most;
  const char* arguments;  // for the message when the count is wrong
};

// A new row needs two more changes: its name in kAllCommands, or --help is unknown to it, and a
// branch in Dispatch, unless RecordCommand is to receive it.
const CommandInfo kCommands[] = {
    {"describe",
     "vekpm describe LIB [--vendor-code N] [--format text|json] [--quiet]",
     "Reads the descriptor table from the library file LIB itself, ELF or "
     "PE,\nwithout loading it: no code of the library runs. Prints every "
     "field\nnext to the value it must hold and a verdict; makeInstance is "
     "resolved\nthrough the relocation that fills it and shown as an offset "
     "into the\nlibrary.\n",
     1, 1, "exactly one LIB"},
    {"run",
     "vekpm run LIB [SCRIPT|-] [--format text|json] [--quiet] [--force] "
     "[--timeout S]",
     "Checks LIB's table as describe does, then loads LIB and plays SCRIPT\n"
     "(a file, or - for standard input; without it the typical request) "
     "as\nclients, providers and the system side, tracing every call and\n"
     "callback.\n",
     1, 2, "LIB and at most one SCRIPT"},
    {"show", "vekpm show RECORD|-",
     "Prints a trace layer's RECORD (a file, or - for standard input) as "
     "the\ntrace vekpm run prints, then the state it leaves. A record cut "
     "inside\nan event is read up to its last whole event, with a warning.\n",
     1, 1, "exactly one RECORD"},
    {"script", "vekpm script RECORD|-",
     "Turns RECORD into a scenario that replays its calls in the module's\n"
     "order, with their arguments, and an expect line for every result.\n",
     1, 1, "exactly one RECORD"},
    {"timeline",
     "vekpm timeline RECORD|SCRIPT --out FILE.svg [--lib LIB] "
     "[--axis calls|time]",
     "Draws each device's effective state over time as SVG, with the "
     "system\nstate, attaches, detaches and exceptions. A SCRIPT is played "
     "on LIB\nthrough the trace layer first.\n",
     1, 1, "exactly one RECORD or SCRIPT"},
    {"export", "vekpm export RECORD|- [--format jsonl|chrome] [--out FILE]",
     "Writes RECORD's events as JSON Lines, or in the Trace Event Format\n"
     "that trace viewers open (--format chrome): calls as complete events "
     "on\ntheir threads, callbacks inside them, each device's state and each\n"
     "client's request as counters.\n",
     1, 1, "exactly one RECORD"},
    {"stats",
     "vekpm stats RECORD|- [--format text|json|csv] [--device KEYHIGH,KEYLOW] "
     "[--from T] [--to T]",
     "Tables of RECORD: the time each device spent in each state, which\n"
     "request held it there, its provider's callbacks and their times, and\n"
     "every operation's calls, statuses and times.\n",
     1, 1, "exactly one RECORD"},
};

// Returns a pointer into the static table, so it stays valid for the whole run, or null for a name
// that is no row. The words help and --version have no row either, which is why Main handles them
// before it looks here.
const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& command : kCommands) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

// Everything the command line sets.
struct Options {
  // Both groups sit in one struct so that every row of kOptions can have the same apply signature.
  // Takes keeps a command from setting options that are not its own.
  CommandOptions command;
  RecordOptions record;
  bool help = false;
};

// The number is parsed as a signed 32-bit value and its bits are then reinterpreted, so a parsed
// -1 would become 4294967295. A leading minus is refused for that reason: otherwise a negative
// number would pass as a large code. The output is left alone on failure.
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
  // The end pointer has to reach the end of the text, so "1.5" passes and "5s" fails at the s.
  // Empty text needs its own test, because there strtod stops at the start, which is also the end.
  // A NaN fails the comparison with 0 and an infinity the one with 86400. The output is written
  // even when the text is refused.
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && seconds >= 0 &&
         seconds <= 86400;
}

// The options, which commands take them (names separated by spaces), and
// how each is read. An option taking a value is given as `--name value` or
// `--name=value`.
struct Option {
  // Not unique by itself: --format has three rows, told apart by the commands that take them. Only
  // the pair of name and command has to be unique.
  const char* name;
  const char* commands;
  // Besides being shown in the help, this decides the parsing: null makes ParseArguments refuse
  // `--name=value` and leave the next argument alone.
  const char* value;  // the value's placeholder; null: it takes none
  const char* help;
  // Reads the value; returns an error message, or "".
  std::string (*apply)(const std::string& value, Options& options);
};

// Has to name every row of kCommands, separated by spaces as Takes expects.
const char kAllCommands[] = "describe run show script timeline export stats";

// The order of the rows is the order in which a command's help lists its options. The lambdas
// capture nothing, which lets them convert to the plain function pointer in Option.
const Option kOptions[] = {
    {"--vendor-code", "describe run", "N",
     "the vendorCode expected (decimal or 0x)",
     [](const std::string& value, Options& options) {
       return ParseVendorCode(value, options.command.vendorCode)
                  ? std::string()
                  : std::string(
                        "--vendor-code needs an unsigned 32-bit "
                        "number (decimal or 0x)");
     }},
    {"--format", "describe run", "text|json",
     "the trace or table, or one JSON object per event",
     [](const std::string& value, Options& options) {
       if (value != "text" && value != "json") {
         return "--format is text or json, not '" + Printable(value, 60) + "'";
       }
       // Only the two accepted words get this far, so one comparison settles the choice, and a
       // later --format text undoes an earlier --format json.
       options.command.json = value == "json";
       return std::string();
     }},
    {"--format", "export", "jsonl|chrome",
     "JSON Lines (the default) or the Trace Event Format",
     [](const std::string& value, Options& options) {
       if (value != "jsonl" && value != "chrome") {
         return "--format is jsonl or chrome, not '" + Printable(value, 60) +
                "'";
       }
       options.record.chrome = value == "chrome";
       return std::string();
     }},
    {"--format", "stats", "text|json|csv",
     "tables (the default), one JSON object, or CSV",
     [](const std::string& value, Options& options) {
       return StatsFormatFromName(value, options.record.statsFormat)
                  ? std::string()
                  : "--format is text, json or csv, not '" +
                        Printable(value, 60) + "'";
     }},
    {"--device", "stats", "KEYHIGH,KEYLOW", "only this device",
     [](const std::string& value, Options& options) {
       // Parsed into a local first, so a refused value never reaches the device filter.
       std::uint64_t key = 0;
       if (!ParseDeviceKey(value, key)) {
         return std::string("--device needs KEYHIGH,KEYLOW (two numbers)");
       }
       options.record.stats.device = key;
       return std::string();
     }},
    {"--from", "stats", "T",
     "count from T after the record's start (ns, or with us, ms, s)",
     [](const std::string& value, Options& options) {
       return ParseStatsTime(value, options.record.stats.from)
                  ? std::string()
                  : std::string("--from needs a time such as 1500, 20us, 3ms");
     }},
    {"--to", "stats", "T", "count up to T after the record's start",
     [](const std::string& value, Options& options) {
       return ParseStatsTime(value, options.record.stats.to)
                  ? std::string()
                  : std::string("--to needs a time such as 1500, 20us, 3ms");
     }},
    {"--quiet", "describe run", nullptr,
     "only what does not hold, and the summary",
     [](const std::string&, Options& options) {
       options.command.quiet = true;
       return std::string();
     }},
    {"--force", "run", nullptr, "play even if a table field does not hold",
     [](const std::string&, Options& options) {
       options.command.force = true;
       return std::string();
     }},
    {"--timeout", "run", "SECONDS",
     "stop a load or play that takes longer (default: no limit); it is "
     "played in a child process, so that a crash or hang ends it, not vekpm",
     [](const std::string& value, Options& options) {
       return ParseTimeout(value, options.command.timeoutSeconds)
                  ? std::string()
                  : std::string("--timeout needs a number of seconds");
     }},
    {"--out", "timeline export", "FILE",
     "the file to write (export: standard output without it)",
     [](const std::string& value, Options& options) {
       options.record.out = value;
       return std::string();
     }},
    {"--lib", "timeline", "LIB", "the module a SCRIPT is played on",
     [](const std::string& value, Options& options) {
       options.record.lib = value;
       return std::string();
     }},
    {"--axis", "timeline", "calls|time",
     "the time axis: host calls in order, or time (the default for a "
     "record)",
     [](const std::string& value, Options& options) {
       if (value != "calls" && value != "time") {
         return "--axis is calls or time, not '" + Printable(value, 60) + "'";
       }
       options.record.axis = value == "calls" ? Axis::kCalls : Axis::kTime;
       return std::string();
     }},
    {"--help", kAllCommands, nullptr, "this help",
     [](const std::string&, Options& options) {
       options.help = true;
       return std::string();
     }},
};

// Compares whole words, not substrings: "timeline export" is split into two names and matches
// either of them, but not "time".
bool Takes(const Option& option, const std::string& command) {
  std::istringstream names(option.commands);
  for (std::string name; names >> name;) {
    if (name == command) {
      return true;
    }
  }
  return false;
}

void PrintCommandHelp(const CommandInfo& command, std::ostream& out) {
  out << "usage: " << command.usage << "\n\n" << command.about;
  for (const Option& option : kOptions) {
    if (!Takes(option, command.name)) {
      continue;
    }
    std::string left =
        std::string(option.name) + (option.value != nullptr
                                        ? std::string(" ") + option.value
                                        : std::string());
    // Pads the left column to 22 characters, or to two more than its text when that is longer, so
    // the help never touches it. "--quiet" has 7 characters and is padded to 22; "--device
    // KEYHIGH,KEYLOW" has 23 and becomes 25. The larger of the two sizes is taken, so resize never
    // cuts text off.
    left.resize(std::max<std::size_t>(left.size() + 2, 22), ' ');
    out << "  " << left << option.help << '\n';
  }
}

// The symbol names and the vendor code are streamed from the constants the program itself uses, so
// the help follows the build it belongs to.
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
         "  export    writes RECORD as JSON Lines or in the Trace Event "
         "Format.\n"
         "  stats     tables of RECORD: residency, who held each state, "
         "providers,\n"
         "            calls.\n"
         "  help COMMAND, COMMAND --help: that command's options.\n"
         "\n"
      << ScenarioSummary()
      << "\n"
         "Exit status: 0 success; 1 a table field or an expectation does not "
         "hold;\n"
         "2 bad command line or script, or the output cannot be written; 3 "
         "the\n"
         "library is missing, unreadable, malformed or has no descriptor "
         "table,\n"
         "or a RECORD is none.\n";
}

// Returns the exit status so that a caller can report and leave in one statement. It writes to
// standard error, which keeps standard output free for results.
int UsageError(const std::string& message) {
  std::cerr << "vekpm: " << message << '\n' << kUsage;
  return kExitUsage;
}

// Reads a command's arguments into options and positional arguments.
// Returns an error message, or "".
std::string ParseArguments(const std::vector<std::string>& args,
                           Options& options,
                           std::vector<std::string>& positional) {
  bool optionsEnded = false;
  // Starts at 1 because args[0] is the command, which is also what the options are looked up for.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as positional; it stands for
    // standard input. After "--" everything is positional, which allows file names that begin with
    // a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Without an equals sign the position is npos and the whole argument is the name.
    // "--format=json" has its sign at 8, giving the name "--format" and the value "json". Only the
    // first sign splits, so a value may contain more of them.
    const std::string name = arg.substr(0, equals);
    const Option* option = nullptr;
    for (const Option& candidate : kOptions) {
      // At most one row fits a name and command together, so the loop can run on after a match
      // without changing the result.
      if (name == candidate.name && Takes(candidate, args[0])) {
        option = &candidate;
      }
    }
    if (option == nullptr) {
      return "unknown option '" + Printable(name, 60) + "' for " + args[0];
    }
    std::string value;
    if (option->value != nullptr) {
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like and steps over it, so `--from -5` hands
        // "-5" to the option's own check instead of treating it as another option.
        value = args[++i];
      } else {
        return std::string(option->name) + " needs a value";
      }
    } else if (equals != std::string::npos) {
      return std::string(option->name) + " takes no value";
    }
    // Options are applied in the order given, so the last of a repeated option wins, and the first
    // refused value ends the parsing with the earlier ones already applied.
    const std::string problem = option->apply(value, options);
    if (!problem.empty()) {
      return problem;
    }
  }
  return "";
}

int Version(const std::vector<std::string>& args) {
  if (args.size() > 2) {
    return UsageError("--version takes at most one LIB");
  }
  std::string name;
  std::string error;
  // The name is read before anything is printed, so a library that cannot be read leaves standard
  // output empty.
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

// Relies on Main having checked the command's name and its number of positional arguments.
int Dispatch(const std::string& command, const Options& options,
             const std::vector<std::string>& positional) {
  if (command == "describe") {
    return Describe(positional[0], options.command, std::cout, std::cerr);
  }
  if (command == "run") {
    // A null script pointer tells Run that no script was named, which the help describes as
    // playing the typical request.
    return Run(positional[0], positional.size() == 2 ? &positional[1] : nullptr,
               options.command, std::cin, std::cout, std::cerr);
  }
  // The commands left over are those that work on a record; RecordCommand gets the name to tell
  // them apart.
  return RecordCommand(command, positional[0], options.record);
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
    // A help with nothing after it was answered above, so args[1] exists here.
    const CommandInfo* command = FindCommand(args[1]);
    if (args.size() > 2 || command == nullptr) {
      return UsageError(
          "help takes one command: describe, run, show, script, timeline, "
          "export or stats");
    }
    PrintCommandHelp(*command, std::cout);
    return kExitOk;
  }
  if (args[0] == "--version") {
    return Version(args);
  }
  // Has to come before FindCommand, which has no row for this word and would make it an unknown
  // command. It also skips the option parsing: the arguments are passed on whole.
  if (args[0] == kChildCommand) {
    return RunChildCommand(args, std::cin, std::cout, std::cerr);
  }
  const CommandInfo* command = FindCommand(args[0]);
  if (command == nullptr) {
    return UsageError("unknown command '" + Printable(args[0], 60) + "'");
  }
  Options options;
  // The build's own values go in before parsing, so that --vendor-code can replace the default.
  options.command.vendorCode = VEKPM_VENDOR_CODE;
  options.command.version = VEKPM_VERSION;
  options.command.childProgram = ChildProgram();
  std::vector<std::string> positional;
  const std::string problem = ParseArguments(args, options, positional);
  if (!problem.empty()) {
    return UsageError(problem);
  }
  // Tested before the positional count, so that `vekpm run --help` works without a LIB. An
  // argument that fails to parse is still reported first.
  if (options.help) {
    PrintCommandHelp(*command, std::cout);
    return kExitOk;
  }
  if (positional.size() < command->least || positional.size() > command->most) {
    return UsageError(args[0] + " needs " + command->arguments);
  }
  const int status = Dispatch(args[0], options, positional);
  // A trace that did not reach its reader (a full disk, a closed pipe) is a
  // failure, whatever the run found.
  std::cout.flush();
  // The flush above is needed for this test: a buffered stream shows a failed write only once the
  // buffer is handed on.
  if (!std::cout) {
    std::cerr << "vekpm: cannot write the output (" << std::strerror(errno)
              << ")\n";
    // A result that already reports a problem keeps its status, and only success is replaced: 0
    // becomes the usage status, while an unmet expectation stays 1.
    return status == kExitOk ? kExitUsage : status;
  }
  return status;
}

}  // namespace
}  // namespace vekpm

int main(int argc, char** argv) {
  // Without this handler a standard exception, such as one from a failed allocation, would end the
  // process through std::terminate instead of with a message and an exit status.
  try {
    return vekpm::Main(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "vekpm: " << failure.what() << '\n';
    return vekpm::kExitUsage;
  }
}
