// SPDX-License-Identifier: Apache-2.0
// The table of vekpm's commands and options, and the parsing of a command
// line with it. Each command is a CLI11 subcommand whose description is its
// help text (`vekpm --help` gives its first sentence); each argument and
// option carries its placeholder and its help. A value is read by its
// option's own function, which says what was expected.
#include "vekpm/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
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

// "a, b or c".
std::string Listed(const std::vector<std::string>& words) {
  std::string listed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  }
  return listed;
}

CLI::App& AddCommand(CLI::App& root, const char* name, const char* about) {
  CLI::App& command = *root.add_subcommand(name, about);
  command.set_help_flag("--help", "this help");
  // What the command does not take is found after parsing, to be named.
  command.allow_extras();
  // A path such as /tmp/x is an argument on every platform, not an option.
  command.allow_windows_style_options(false);
  return command;
}

// An argument, written `shown` in the usage ("RECORD|-").
void Argument(CLI::App& command, const char* name, const char* shown,
              bool required, Request& parsed) {
  command
      .add_option_function<std::string>(
          name,
          [&parsed](const std::string& value) {
            parsed.arguments.push_back(value);
          },
          "")
      ->type_name(shown)
      ->required(required);
}

// An option taking a value, read by `set`, which throws CLI::ValidationError
// with the message for a value it refuses.
void Valued(CLI::App& command, const char* name, const char* placeholder,
            const std::string& help,
            std::function<void(const std::string&)> set) {
  command.add_option_function<std::string>(name, std::move(set), help)
      ->type_name(placeholder)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// An option whose value is one of the words of `placeholder` ("text|json");
// `set` gets the index of the word given.
void Choice(CLI::App& command, const char* name, const char* placeholder,
            const char* help, std::function<void(std::size_t)> set) {
  const std::vector<std::string> words = Choices(placeholder);
  Valued(command, name, placeholder, help,
         [words, name, set](const std::string& value) {
           for (std::size_t i = 0; i < words.size(); ++i) {
             if (words[i] == value) {
               return set(i);
             }
           }
           throw CLI::ValidationError(std::string(name) + " is " +
                                      Listed(words) + ", not '" +
                                      Printable(value, 60) + "'");
         });
}

void ReadVendorCode(const std::string& value, Request& parsed) {
  std::int32_t number = 0;
  if (!ParseScriptNumber(value, number) || value[0] == '-') {
    throw CLI::ValidationError(
        "--vendor-code needs an unsigned 32-bit number (decimal or 0x)");
  }
  parsed.options.vendorCode = static_cast<std::uint32_t>(number);
}

void ReadTimeout(const std::string& value, Request& parsed) {
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() ||
      !(seconds >= 0 && seconds <= 86400)) {
    throw CLI::ValidationError("--timeout needs a number of seconds");
  }
  parsed.options.timeoutSeconds = seconds;
}

// describe and run: the options both take.
void LibraryOptions(CLI::App& command, std::uint32_t buildCode,
                    Request& parsed) {
  Argument(command, "LIB", "LIB", true, parsed);
  Valued(
      command, "--vendor-code", "N",
      "the vendorCode the table must hold, decimal or 0x (default " +
          Hex(buildCode, 8) + ", this build's)",
      [&parsed](const std::string& value) { ReadVendorCode(value, parsed); });
  Choice(command, "--format", "text|json",
         "the text trace or table (default), or one JSON object per event",
         [&parsed](std::size_t index) { parsed.options.json = index == 1; });
  command.add_flag(
      "--quiet", parsed.options.quiet,
      "only failed expectations, mismatched fields, errors and the summary");
}

void DeclareLibraryCommands(CLI::App& root, std::uint32_t buildCode,
                            Request& parsed) {
  CLI::App& describe = AddCommand(
      root, "describe",
      "Reads the descriptor table from the library file LIB itself, ELF or "
      "PE, without loading it: no code of the library runs. Prints the "
      "file's class, kind and machine, the relocation that fills "
      "makeInstance, and every field of the table next to the value it must "
      "hold, with a verdict. makeInstance is shown as an offset into the "
      "library.");
  LibraryOptions(describe, buildCode, parsed);
  describe.add_flag("--strict", parsed.options.strict,
                    "also check what the platform's loader relies on: the "
                    "program headers, the dynamic segment, every relocation");

  CLI::App& run = AddCommand(
      root, "run",
      "Checks LIB's table as describe does, then loads LIB in a child "
      "process and plays SCRIPT (a file, or - for standard input; without it "
      "the typical request) as clients, providers and the system side, "
      "tracing every call and callback.");
  LibraryOptions(run, buildCode, parsed);
  Argument(run, "SCRIPT", "SCRIPT|-", false, parsed);
  run.add_flag("--force", parsed.options.force,
               "play even when a table field does not hold (never when "
               "makeInstance is null or outside executable code)");
  Valued(run, "--timeout", "SECONDS",
         "stop the child that loads and plays LIB after this long (default: "
         "no limit); a crash or hang ends the child, not vekpm",
         [&parsed](const std::string& value) { ReadTimeout(value, parsed); });
}

void DeclareStats(CLI::App& root, Request& parsed) {
  CLI::App& stats = AddCommand(
      root, "stats",
      "Tables of RECORD: the time each device spent in each state, which "
      "request held it there, its provider's callbacks and their times, and "
      "every operation's calls, statuses and times.");
  Argument(stats, "RECORD", "RECORD|-", true, parsed);
  Choice(stats, "--format", "text|json|csv",
         "tables (the default), one JSON object, or CSV",
         [&parsed](std::size_t index) {
           parsed.record.statsFormat = Choices("text|json|csv")[index];
         });
  Valued(stats, "--device", "KEYHIGH,KEYLOW",
         "only this device, and the calls that name it",
         [&parsed](const std::string& value) {
           std::uint64_t key = 0;
           if (!ParseDeviceKey(value, key)) {
             throw CLI::ValidationError(
                 "--device needs KEYHIGH,KEYLOW (two numbers)");
           }
           parsed.record.stats.device = key;
         });
  const char* const stretch[][2] = {
      {"--from",
       "count from T after the record's start (ns, or with us, ms, "
       "s)"},
      {"--to", "count up to T after the record's start"}};
  for (const auto& bound : stretch) {
    const std::string name = bound[0];
    Valued(stats, bound[0], "T", bound[1],
           [&parsed, name](const std::string& value) {
             std::int64_t& ns = name == "--from" ? parsed.record.stats.from
                                                 : parsed.record.stats.to;
             if (!ParseStatsTime(value, ns)) {
               throw CLI::ValidationError(
                   name + " needs a time such as 1500, 20us, 3ms");
             }
           });
  }
}

void DeclareRecordCommands(CLI::App& root, Request& parsed) {
  const char* const plain[][2] = {
      {"show",
       "Prints a trace layer's RECORD (a file, or - for standard input) as "
       "the trace vekpm run prints, then the state it leaves. A record cut "
       "inside an event is read up to its last whole event, with a "
       "warning."},
      {"script",
       "Turns RECORD into a scenario that replays its calls in the module's "
       "order, with their arguments, and an expect line for every result."}};
  const char* const follow =
      "print the events of a record being written as its threads commit "
      "them, until the recording process has ended (or Ctrl-C)";
  for (const auto& command : plain) {
    CLI::App& app = AddCommand(root, command[0], command[1]);
    Argument(app, "RECORD", "RECORD|-", true, parsed);
    if (std::string(command[0]) == "show") {
      app.add_flag("--follow", parsed.record.follow, follow);
    }
  }
  auto out = [&parsed](const std::string& value) { parsed.record.out = value; };

  CLI::App& timeline = AddCommand(
      root, "timeline",
      "Draws each device's effective state over time as SVG, with the "
      "system state, attaches, detaches and exceptions. A SCRIPT is played "
      "on LIB through the trace layer first.");
  Argument(timeline, "RECORD", "RECORD|SCRIPT", true, parsed);
  Valued(timeline, "--out", "FILE.svg",
         "the SVG file written, whole or not at all", out);
  Valued(timeline, "--lib", "LIB", "the module a SCRIPT is played on",
         [&parsed](const std::string& value) { parsed.record.lib = value; });
  Choice(timeline, "--axis", "calls|time",
         "the time axis: host calls in order, or time (default: time for a "
         "record, calls for a script)",
         [&parsed](std::size_t index) {
           parsed.record.axis = index == 0 ? Axis::kCalls : Axis::kTime;
         });

  CLI::App& exported = AddCommand(
      root, "export",
      "Writes RECORD's events as JSON Lines, or in the Trace Event Format "
      "that trace viewers open (--format chrome): calls as complete events "
      "on their threads, callbacks inside them, each device's state and "
      "each client's request as counters.");
  Argument(exported, "RECORD", "RECORD|-", true, parsed);
  Choice(exported, "--format", "jsonl|chrome",
         "JSON Lines (the default), or the Trace Event Format",
         [&parsed](std::size_t index) { parsed.record.chrome = index == 1; });
  Valued(exported, "--out", "FILE",
         "the file written, whole or not at all (default: standard output)",
         out);
  exported.add_flag("--follow", parsed.record.follow, follow);
  DeclareStats(root, parsed);
}

void DeclareRoot(CLI::App& root, Request& parsed) {
  root.require_subcommand(0, 1);
  root.allow_windows_style_options(false);
  root.set_help_flag("-h,--help", "this help");
  root.add_option_function<std::string>(
          "--version",
          [&parsed](const std::string& lib) {
            if (!lib.empty()) {
              parsed.arguments.push_back(lib);
            }
          },
          "vekpm's version; with LIB, the file's friendlyName")
      ->type_name("[LIB]")
      ->expected(0, 1);
  root.footer(
      "Exit status: 0 success; 1 a table field or an expectation does not "
      "hold, or the child playing the scenario crashed, exited or hung; 2 a "
      "bad command line or script, or the output cannot be written; 3 the "
      "library is missing, unreadable, malformed or has no descriptor table, "
      "or a RECORD is none.");
  Argument(AddCommand(root, "help",
                      "Prints COMMAND's usage and options, as vekpm COMMAND "
                      "--help does; without COMMAND, what vekpm --help "
                      "prints."),
           "COMMAND", "COMMAND", false, parsed);
}

const CLI::App* Find(const CLI::App& root, const std::string& name) {
  for (const CLI::App* command :
       root.get_subcommands([](const CLI::App*) { return true; })) {
    if (command->get_name() == name) {
      return command;
    }
  }
  return nullptr;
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
  DeclareLibraryCommands(*app, buildVendorCode, parsed);
  DeclareRecordCommands(*app, parsed);
  DeclareRoot(*app, parsed);
}

CommandLine::~CommandLine() = default;

bool CommandLine::Fail(const std::string& message, const std::string& command,
                       std::ostream& err) const {
  err << "vekpm: " << message << '\n' << Usage(command);
  return false;
}

bool CommandLine::Parse(const std::vector<std::string>& args, Request& request,
                        std::ostream& err) {
  parsed = Request{};
  parsed.options.vendorCode = buildVendorCode;
  parsed.options.version = buildVersion;
  if (args.empty()) {
    return Fail("missing command", "", err);
  }
  const CLI::App* command = Find(*app, args[0]);
  const std::string name = command != nullptr ? args[0] : "";
  if (command == nullptr && args[0].rfind('-', 0) != 0) {
    return Fail("unknown command '" + Printable(args[0], 60) + "'", "", err);
  }
  const std::string problem = ParseWith(args, command, request);
  if (!problem.empty()) {
    return Fail(problem, name, err);
  }
  if (name != "help" || request.action != Request::Action::kCommand) {
    return true;
  }
  if (request.arguments.empty()) {
    request.action = Request::Action::kOverview;
  } else if (Find(*app, request.arguments[0]) != nullptr) {
    request.action = Request::Action::kCommandHelp;
    request.command = request.arguments[0];
  } else {
    std::vector<std::string> names;
    for (const CLI::App* known : app->get_subcommands(
             [](const CLI::App* c) { return c->get_name() != "help"; })) {
      names.push_back(known->get_name());
    }
    return Fail("help takes one command: " + Listed(names), name, err);
  }
  return true;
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
