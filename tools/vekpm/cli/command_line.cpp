// SPDX-License-Identifier: Apache-2.0
// The table of vekpm's commands and options, and the parsing of a command
// line with it. Each command is a CLI11 subcommand whose description is its
// help text (`vekpm --help` gives its first sentence); each option carries
// its placeholder, its help and the function that stores its value.
#include "vekpm/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/image/table.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"
#include "vekpm/stats/stats_render.h"

namespace vekpm {

namespace {

struct CommandRow {
  const char* name;
  // The arguments as the usage shows them: "[A]" is optional, and "|-" says
  // standard input may stand for the file.
  const char* arguments;
  const char* about;
};

const CommandRow kCommands[] = {
    {"describe", "LIB",
     "Reads the descriptor table from the library file LIB itself, ELF or "
     "PE, without loading it: no code of the library runs. Prints the "
     "file's class, kind and machine, the relocation that fills "
     "makeInstance, and every field of the table next to the value it must "
     "hold, with a verdict. makeInstance is shown as an offset into the "
     "library."},
    {"run", "LIB [SCRIPT|-]",
     "Checks LIB's table as describe does, then loads LIB in a child "
     "process and plays SCRIPT (a file, or - for standard input; without it "
     "the typical request) as clients, providers and the system side, "
     "tracing every call and callback."},
    {"show", "RECORD|-",
     "Prints a trace layer's RECORD (a file, or - for standard input) as "
     "the trace vekpm run prints, then the state it leaves. A record cut "
     "inside an event is read up to its last whole event, with a warning."},
    {"script", "RECORD|-",
     "Turns RECORD into a scenario that replays its calls in the module's "
     "order, with their arguments, and an expect line for every result."},
    {"timeline", "RECORD|SCRIPT",
     "Draws each device's effective state over time as SVG, with the "
     "system state, attaches, detaches and exceptions. A SCRIPT is played "
     "on LIB through the trace layer first."},
    {"export", "RECORD|-",
     "Writes RECORD's events as JSON Lines, or in the Trace Event Format "
     "that trace viewers open (--format chrome): calls as complete events "
     "on their threads, callbacks inside them, each device's state and "
     "each client's request as counters."},
    {"stats", "RECORD|-",
     "Tables of RECORD: the time each device spent in each state, which "
     "request held it there, its provider's callbacks and their times, and "
     "every operation's calls, statuses and times."},
    {"help", "[COMMAND]",
     "Prints COMMAND's usage and options, as vekpm COMMAND --help does; "
     "without COMMAND, what vekpm --help prints."},
};

// Stores an option's value (a flag's is "") in the request; throws
// CLI::ValidationError with the message for a value it refuses.
using Setter = void (*)(Request& request, const std::string& value);

struct OptionRow {
  // The commands that take the option, separated by spaces.
  const char* commands;
  const char* name;
  // "" for a flag; words split by | are the values it takes.
  const char* placeholder;
  // '%' stands for this build's vendor code.
  const char* help;
  Setter set;
};

void SetVendorCode(Request& request, const std::string& value) {
  std::int32_t number = 0;
  if (!ParseScriptNumber(value, number) || value[0] == '-') {
    throw CLI::ValidationError(
        "--vendor-code needs an unsigned 32-bit number (decimal or 0x)");
  }
  request.options.vendorCode = static_cast<std::uint32_t>(number);
}

void SetTimeout(Request& request, const std::string& value) {
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() ||
      !(seconds >= 0 && seconds <= 86400)) {
    throw CLI::ValidationError("--timeout needs a number of seconds");
  }
  request.options.timeoutSeconds = seconds;
}

void SetTime(std::int64_t& ns, const char* name, const std::string& value) {
  if (!ParseStatsTime(value, ns)) {
    throw CLI::ValidationError(std::string(name) +
                               " needs a time such as 1500, 20us, 3ms");
  }
}

const OptionRow kOptions[] = {
    {"describe run", "--vendor-code", "N",
     "the vendorCode the table must hold, decimal or 0x (default %, this "
     "build's)",
     SetVendorCode},
    {"describe run", "--format", "text|json",
     "the text trace or table (default), or one JSON object per event",
     [](Request& r, const std::string& v) { r.options.json = v == "json"; }},
    {"describe run", "--quiet", "",
     "only failed expectations, mismatched fields, errors and the summary",
     [](Request& r, const std::string&) { r.options.quiet = true; }},
    {"describe", "--strict", "",
     "also check what the platform's loader relies on: the program headers, "
     "the dynamic segment, every relocation",
     [](Request& r, const std::string&) { r.options.strict = true; }},
    {"run", "--force", "",
     "play even when a table field does not hold (never when makeInstance is "
     "null or outside executable code)",
     [](Request& r, const std::string&) { r.options.force = true; }},
    {"run", "--timeout", "SECONDS",
     "stop the child that loads and plays LIB after this long (default: no "
     "limit); a crash or hang ends the child, not vekpm",
     SetTimeout},
    {"timeline", "--out", "FILE.svg",
     "the SVG file written, whole or not at all",
     [](Request& r, const std::string& v) { r.record.out = v; }},
    {"timeline", "--lib", "LIB", "the module a SCRIPT is played on",
     [](Request& r, const std::string& v) { r.record.lib = v; }},
    {"timeline", "--axis", "calls|time",
     "the time axis: host calls in order, or time (default: time for a "
     "record, calls for a script)",
     [](Request& r, const std::string& v) {
       r.record.axis = v == "calls" ? Axis::kCalls : Axis::kTime;
     }},
    {"export", "--format", "jsonl|chrome",
     "JSON Lines (the default), or the Trace Event Format",
     [](Request& r, const std::string& v) { r.record.chrome = v == "chrome"; }},
    {"export", "--out", "FILE",
     "the file written, whole or not at all (default: standard output)",
     [](Request& r, const std::string& v) { r.record.out = v; }},
    {"show export", "--follow", "",
     "print the events of a record being written as its threads commit "
     "them, until the recording process has ended (or Ctrl-C)",
     [](Request& r, const std::string&) { r.record.follow = true; }},
    {"stats", "--format", "text|json|csv",
     "tables (the default), one JSON object, or CSV",
     [](Request& r, const std::string& v) { r.record.statsFormat = v; }},
    {"stats", "--device", "KEYHIGH,KEYLOW",
     "only this device, and the calls that name it",
     [](Request& r, const std::string& v) {
       std::uint64_t key = 0;
       if (!ParseDeviceKey(v, key)) {
         throw CLI::ValidationError(
             "--device needs KEYHIGH,KEYLOW (two numbers)");
       }
       r.record.stats.device = key;
     }},
    {"stats", "--from", "T",
     "count from T after the record's start (ns, or with us, ms, s)",
     [](Request& r, const std::string& v) {
       SetTime(r.record.stats.from, "--from", v);
     }},
    {"stats", "--to", "T", "count up to T after the record's start",
     [](Request& r, const std::string& v) {
       SetTime(r.record.stats.to, "--to", v);
     }},
};

// "a, b or c".
std::string Listed(const std::vector<std::string>& words) {
  std::string listed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  }
  return listed;
}

// The option `row` on `command`, storing into `parsed`.
void AddOption(CLI::App& command, const OptionRow& row, std::string help,
               Request& parsed) {
  if (*row.placeholder == '\0') {
    command.add_flag_callback(
        row.name, [&row, &parsed] { row.set(parsed, ""); }, help);
    return;
  }
  const auto take = [&row, &parsed](const std::string& value) {
    const std::vector<std::string> words = Choices(row.placeholder);
    if (!words.empty() &&
        std::find(words.begin(), words.end(), value) == words.end()) {
      throw CLI::ValidationError(std::string(row.name) + " is " +
                                 Listed(words) + ", not '" +
                                 Printable(value, 60) + "'");
    }
    row.set(parsed, value);
  };
  command.add_option_function<std::string>(row.name, take, help)
      ->type_name(row.placeholder)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The command `row` with its arguments and options.
void AddCommand(CLI::App& root, const CommandRow& row, const std::string& code,
                Request& parsed) {
  CLI::App& command = *root.add_subcommand(row.name, row.about);
  command.set_help_flag("--help", "this help");
  // What the command does not take is found after parsing, to be named.
  command.allow_extras();
  // A path such as /tmp/x is an argument on every platform, not an option.
  command.allow_windows_style_options(false);
  std::istringstream arguments(row.arguments);
  for (std::string shown; arguments >> shown;) {
    const bool optional = shown[0] == '[';
    if (optional) {
      shown = shown.substr(1, shown.size() - 2);
    }
    const auto push = [&parsed](const std::string& value) {
      parsed.arguments.push_back(value);
    };
    command
        .add_option_function<std::string>(shown.substr(0, shown.find('|')),
                                          push, "")
        ->type_name(shown)
        ->required(!optional);
  }
  for (const OptionRow& option : kOptions) {
    const std::string takers = std::string(" ") + option.commands + " ";
    if (takers.find(std::string(" ") + row.name + " ") != std::string::npos) {
      std::string help = option.help;
      const std::size_t at = help.find('%');
      AddOption(command, option,
                at == std::string::npos ? help : help.replace(at, 1, code),
                parsed);
    }
  }
}

const CLI::App* Find(const CLI::App& root, const std::string& name) {
  const std::vector<const CLI::App*> found = root.get_subcommands(
      [&name](const CLI::App* command) { return command->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

// "exactly one LIB", "LIB and at most one SCRIPT": what `command` takes.
std::string Needs(const CLI::App& command) {
  std::string required;
  std::string optional;
  for (const CLI::Option* option : command.get_options()) {
    if (option->get_positional()) {
      std::string name = option->get_type_name();
      if (name.size() > 2 && name.compare(name.size() - 2, 2, "|-") == 0) {
        name.resize(name.size() - 2);
      }
      (option->get_required() ? required : optional) =
          Listed(Choices(name).empty() ? std::vector<std::string>{name}
                                       : Choices(name));
    }
  }
  if (optional.empty()) {
    return "exactly one " + required;
  }
  return required.empty() ? "at most one " + optional
                          : required + " and at most one " + optional;
}

}  // namespace

std::vector<std::string> Choices(const std::string& placeholder) {
  std::vector<std::string> words(1);
  for (const char c : placeholder) {
    if (c == '|') {
      words.emplace_back();
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      words.back() += c;
    } else {
      return {};
    }
  }
  return words.size() > 1 ? words : std::vector<std::string>();
}

CommandLine::CommandLine(std::uint32_t vendorCode, std::string version)
    : app(std::make_unique<CLI::App>(
          std::string("Reads the power manager module LIB's descriptor table "
                      "from the file, exported as ") +
              VEKSessionService::TABLE_SYMBOL_ELF + " (ELF) or " +
              VEKSessionService::TABLE_SYMBOL_PE +
              " (PE), and reaches the module only through the table and the "
              "views it hands out.",
          "vekpm")),
      buildVendorCode(vendorCode),
      buildVersion(std::move(version)) {
  for (const CommandRow& row : kCommands) {
    AddCommand(*app, row, Hex(buildVendorCode, 8), parsed);
  }
  app->require_subcommand(0, 1);
  app->allow_windows_style_options(false);
  app->set_help_flag("-h,--help", "this help");
  app->add_option_function<std::string>(
         "--version",
         [this](const std::string& lib) {
           if (!lib.empty()) {
             parsed.arguments.push_back(lib);
           }
         },
         "vekpm's version; with LIB, the file's friendlyName")
      ->type_name("[LIB]")
      ->expected(0, 1);
  app->footer(
      "Exit status: 0 success; 1 a table field or an expectation does not "
      "hold, or the child playing the scenario crashed, exited or hung; 2 a "
      "bad command line or script, or the output cannot be written; 3 the "
      "library is missing, unreadable, malformed or has no descriptor table, "
      "or a RECORD is none.");
}

CommandLine::~CommandLine() = default;

bool CommandLine::Parse(const std::vector<std::string>& args, Request& request,
                        std::ostream& err) {
  parsed = Request{};
  parsed.options.vendorCode = buildVendorCode;
  parsed.options.version = buildVersion;
  const CLI::App* command = args.empty() ? nullptr : Find(*app, args[0]);
  const std::string name = command != nullptr ? args[0] : "";
  std::string problem;
  if (args.empty()) {
    problem = "missing command";
  } else if (command == nullptr && args[0].rfind('-', 0) != 0) {
    problem = "unknown command '" + Printable(args[0], 60) + "'";
  } else {
    problem = ParseWith(args, command, request);
  }
  if (problem.empty() && name == "help" &&
      request.action == Request::Action::kCommand) {
    request.action = request.arguments.empty() ? Request::Action::kOverview
                                               : Request::Action::kCommandHelp;
    request.command =
        request.arguments.empty() ? request.command : request.arguments[0];
    std::vector<std::string> names;
    for (const CommandRow& known : kCommands) {
      names.push_back(known.name);
    }
    names.pop_back();  // help itself, the last
    if (!request.arguments.empty() && Find(*app, request.command) == nullptr) {
      problem = "help takes one command: " + Listed(names);
    }
  }
  if (!problem.empty()) {
    err << "vekpm: " << problem << '\n' << Usage(name);
  }
  return problem.empty();
}

std::string CommandLine::ParseWith(const std::vector<std::string>& args,
                                   const CLI::App* command, Request& request) {
  const std::string name = command != nullptr ? command->get_name() : "";
  // A line that starts with an option names no command: `vekpm --version
  // run` asks for the file named run.
  for (CLI::App* each : app->get_subcommands([](CLI::App*) { return true; })) {
    each->disabled(command == nullptr);
  }
  try {
    app->parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForHelp&) {
    request = parsed;
    request.action = command != nullptr ? Request::Action::kCommandHelp
                                        : Request::Action::kOverview;
    request.command = name;
    return "";
  } catch (const CLI::RequiredError&) {
    return name + " needs " + Needs(*command);
  } catch (const CLI::ExtrasError&) {
    return app->count("--version") != 0
               ? "--version takes at most one LIB"
               : "unknown option '" + Printable(args[0], 60) + "'";
  } catch (const CLI::ArgumentMismatch& failure) {
    // CLI11 names the option before a colon.
    const std::string what = failure.what();
    return what.substr(0, what.find(':')) + " needs a value";
  } catch (const CLI::ParseError& failure) {
    return failure.what();
  }
  request = parsed;
  request.command = name;
  request.action = command != nullptr ? Request::Action::kCommand
                                      : Request::Action::kVersion;
  // What the command did not take: an unknown option, or an argument too
  // many. After "--" every word is an argument.
  bool ended = false;
  for (const std::string& word :
       command != nullptr ? command->remaining() : std::vector<std::string>()) {
    if (!ended && word == "--") {
      ended = true;
    } else if (!ended && word.size() > 1 && word[0] == '-') {
      return "unknown option '" + Printable(word, 60) + "' for " + name;
    } else {
      return name + " needs " + Needs(*command);
    }
  }
  return "";
}

}  // namespace vekpm
