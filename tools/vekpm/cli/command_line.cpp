// SPDX-License-Identifier: Apache-2.0
// The table of vekpm's commands and options, and the parsing of a command
// line with it. Each command is a CLI11 subcommand: its description is the
// line `vekpm --help` gives it, its footer the text of its own help; each
// argument and option carries its placeholder and its help. Values are
// read by the option's own function, which names what was expected.
#include "vekpm/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vek/session_service.h"
#include "vekpm/image/table.h"
#include "vekpm/render.h"
#include "vekpm/scenario.h"

namespace vekpm {

namespace {

using Setter = std::function<void(const std::string&)>;

CLI::App& AddCommand(CLI::App& root, const char* name, const char* summary,
                     const char* about) {
  CLI::App& command = *root.add_subcommand(name, summary);
  command.footer(about);
  command.set_help_flag("--help", "this help");
  command.allow_extras();
  return command;
}

// An argument; `shown` is how usage writes it ("RECORD|-").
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

void Flag(CLI::App& command, const char* name, const char* help, bool& set) {
  command.add_flag(name, set, help);
}

// An option taking a value, read by `set`, which throws CLI::ValidationError
// with the message for a value it refuses.
void Valued(CLI::App& command, const char* name, const char* placeholder,
            const char* help, Setter set) {
  command.add_option_function<std::string>(name, std::move(set), help)
      ->type_name(placeholder)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// An option whose value is one of the words of `placeholder` ("text|json");
// `set` gets the index of the word given.
void Choice(CLI::App& command, const char* name, const char* placeholder,
            const char* help, std::function<void(std::size_t)> set) {
  const std::vector<std::string> words = Choices(placeholder);
  std::string listed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  }
  Valued(command, name, placeholder, help,
         [words, listed, name, set](const std::string& value) {
           for (std::size_t i = 0; i < words.size(); ++i) {
             if (words[i] == value) {
               return set(i);
             }
           }
           throw CLI::ValidationError(std::string(name) + " is " + listed +
                                      ", not '" + Printable(value, 60) + "'");
         });
}

void VendorCode(CLI::App& command, std::uint32_t buildCode, Request& parsed) {
  const std::string help =
      "the vendorCode the table must hold, decimal or 0x (default " +
      Hex(buildCode, 8) + ", this build's)";
  Valued(command, "--vendor-code", "N", help.c_str(),
         [&parsed](const std::string& value) {
           std::int32_t number = 0;
           if (!ParseScriptNumber(value, number) || value[0] == '-') {
             throw CLI::ValidationError(
                 "--vendor-code needs an unsigned 32-bit number (decimal or "
                 "0x)");
           }
           parsed.options.vendorCode = static_cast<std::uint32_t>(number);
         });
}

void TextOrJson(CLI::App& command, Request& parsed) {
  Choice(command, "--format", "text|json",
         "the text trace or table (default), or one JSON object per event",
         [&parsed](std::size_t index) { parsed.options.json = index == 1; });
  Flag(command, "--quiet",
       "only failed expectations, mismatched fields, errors and the summary",
       parsed.options.quiet);
}

void Timeout(CLI::App& command, Request& parsed) {
  Valued(command, "--timeout", "SECONDS",
         "stop the child that loads and plays LIB after this long (default: "
         "no limit); a crash or hang ends the child, not vekpm",
         [&parsed](const std::string& value) {
           char* end = nullptr;
           const double seconds = std::strtod(value.c_str(), &end);
           if (value.empty() || end != value.c_str() + value.size() ||
               !(seconds >= 0 && seconds <= 86400)) {
             throw CLI::ValidationError("--timeout needs a number of seconds");
           }
           parsed.options.timeoutSeconds = seconds;
         });
}

void Out(CLI::App& command, const char* placeholder, const char* help,
         Request& parsed) {
  Valued(command, "--out", placeholder, help,
         [&parsed](const std::string& value) { parsed.record.out = value; });
}

}  // namespace

std::vector<std::string> Choices(const std::string& placeholder) {
  std::vector<std::string> words(1);
  for (const char c : placeholder) {
    if (c == '|') {
      words.emplace_back();
    } else if (c >= 'a' && c <= 'z') {
      words.back() += c;
    } else {
      return {};
    }
  }
  return words.size() > 1 ? words : std::vector<std::string>();
}

void CommandLine::Declare() {
  CLI::App& root = *app;
  root.require_subcommand(0, 1);
  root.set_help_flag("-h,--help", "this help");
  root.add_option_function<std::string>(
          "--version",
          [this](const std::string& lib) {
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

  CLI::App& describe = AddCommand(
      root, "describe",
      "prints every field of LIB's table next to the value it must hold, "
      "with a verdict per field.",
      "Reads the descriptor table from the library file LIB itself, ELF or "
      "PE, without loading it: no code of the library runs. Prints the "
      "file's kind, machine and class, the table's symbol, and every field "
      "next to the value it must hold, with a verdict. makeInstance is "
      "resolved through the relocation that fills it and shown as an offset "
      "into the library.");
  Argument(describe, "LIB", "LIB", true, parsed);
  VendorCode(describe, buildVendorCode, parsed);
  TextOrJson(describe, parsed);
  Flag(describe, "--strict",
       "also check what the platform's loader relies on: the program "
       "headers, the dynamic segment, the type of every relocation",
       parsed.options.strict);

  CLI::App& run = AddCommand(
      root, "run",
      "plays SCRIPT (a file, or - for standard input) on LIB as clients, "
      "providers and the system side, tracing every call and every callback. "
      "Without SCRIPT it plays the typical request.",
      "Checks LIB's table as describe does, then loads LIB in a child "
      "process and plays SCRIPT (a file, or - for standard input; without it "
      "the typical request) as clients, providers and the system side, "
      "tracing every call and callback.");
  Argument(run, "LIB", "LIB", true, parsed);
  Argument(run, "SCRIPT", "SCRIPT|-", false, parsed);
  VendorCode(run, buildVendorCode, parsed);
  TextOrJson(run, parsed);
  Flag(run, "--force",
       "play even when a table field does not hold (never when makeInstance "
       "is null or outside executable code)",
       parsed.options.force);
  Timeout(run, parsed);

  CLI::App& show = AddCommand(
      root, "show",
      "prints a trace layer's RECORD as a trace, then the state "
      "it leaves.",
      "Prints a trace layer's RECORD (a file, or - for standard input) as "
      "the trace vekpm run prints, then the state it leaves. A record cut "
      "inside an event is read up to its last whole event, with a warning.");
  Argument(show, "RECORD", "RECORD|-", true, parsed);

  CLI::App& script = AddCommand(
      root, "script",
      "turns RECORD into a scenario that replays its calls in order, with an "
      "expect line for every result.",
      "Turns RECORD into a scenario that replays its calls in the module's "
      "order, with their arguments, and an expect line for every result.");
  Argument(script, "RECORD", "RECORD|-", true, parsed);

  CLI::App& timeline = AddCommand(
      root, "timeline",
      "draws each device's effective state over time as SVG; a SCRIPT is "
      "played on LIB through the trace layer first.",
      "Draws each device's effective state over time as SVG, with the "
      "system state, attaches, detaches and exceptions. A SCRIPT is played "
      "on LIB through the trace layer first.");
  Argument(timeline, "RECORD", "RECORD|SCRIPT", true, parsed);
  Out(timeline, "FILE.svg", "the SVG file written, whole or not at all",
      parsed);
  Valued(timeline, "--lib", "LIB", "the module a SCRIPT is played on",
         [this](const std::string& value) { parsed.record.lib = value; });
  Choice(timeline, "--axis", "calls|time",
         "the time axis: host calls in order, or time (default: time for a "
         "record, calls for a script)",
         [this](std::size_t index) {
           parsed.record.axis = index == 0 ? Axis::kCalls : Axis::kTime;
         });

  CLI::App& exported = AddCommand(
      root, "export",
      "writes RECORD as JSON Lines or in the Trace Event "
      "Format.",
      "Writes RECORD's events as JSON Lines, or in the Trace Event Format "
      "that trace viewers open (--format chrome): calls as complete events "
      "on their threads, callbacks inside them, each device's state as a "
      "counter.");
  Argument(exported, "RECORD", "RECORD|-", true, parsed);
  Choice(exported, "--format", "jsonl|chrome",
         "JSON Lines (the default), or the Trace Event Format",
         [this](std::size_t index) { parsed.record.chrome = index == 1; });
  Out(exported, "FILE",
      "the file written, whole or not at all (default: standard output)",
      parsed);

  CLI::App& help =
      AddCommand(root, "help", "prints that command's usage and options.",
                 "Prints COMMAND's usage and options, as vekpm COMMAND --help "
                 "does; without COMMAND, what vekpm --help prints.");
  Argument(help, "COMMAND", "COMMAND", false, parsed);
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
  Declare();
}

CommandLine::~CommandLine() = default;

bool CommandLine::Fail(const std::string& message, const std::string& command,
                       std::ostream& err) const {
  err << "vekpm: " << message << '\n' << Usage(command);
  return false;
}

namespace {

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
    if (!option->get_positional()) {
      continue;
    }
    std::string name = option->get_type_name();
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "|-") == 0) {
      name.resize(name.size() - 2);
    }
    const std::size_t bar = name.find('|');
    if (bar != std::string::npos) {
      name.replace(bar, 1, " or ");
    }
    (option->get_required() ? required : optional) = name;
  }
  if (optional.empty()) {
    return "exactly one " + required;
  }
  return required.empty() ? "at most one " + optional
                          : required + " and at most one " + optional;
}

}  // namespace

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
  try {
    app->parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForHelp&) {
    request = parsed;
    request.action = command != nullptr ? Request::Action::kCommandHelp
                                        : Request::Action::kOverview;
    request.command = name;
    return true;
  } catch (const CLI::RequiredError&) {
    return Fail(name + " needs " + Needs(*command), name, err);
  } catch (const CLI::ExtrasError&) {
    return Fail(app->count("--version") != 0
                    ? "--version takes at most one LIB"
                    : "unknown option '" + Printable(args[0], 60) + "'",
                name, err);
  } catch (const CLI::ArgumentMismatch& failure) {
    // CLI11 names the option before a colon.
    const std::string what = failure.what();
    return Fail(what.substr(0, what.find(':')) + " needs a value", name, err);
  } catch (const CLI::ParseError& failure) {
    return Fail(failure.what(), name, err);
  }
  if (command == nullptr) {
    request = parsed;
    request.action = Request::Action::kVersion;
    return true;
  }
  // What the command did not take: an unknown option, or one argument too
  // many. After "--" every word is an argument.
  bool ended = false;
  for (const std::string& word : command->remaining()) {
    if (!ended && word == "--") {
      ended = true;
    } else if (!ended && word.size() > 1 && word[0] == '-') {
      return Fail("unknown option '" + Printable(word, 60) + "' for " + name,
                  name, err);
    } else {
      return Fail(name + " needs " + Needs(*command), name, err);
    }
  }
  request = parsed;
  request.command = name;
  if (name == "help") {
    if (parsed.arguments.empty()) {
      request.action = Request::Action::kOverview;
      return true;
    }
    if (Find(*app, parsed.arguments[0]) == nullptr) {
      std::string names;
      for (const CLI::App* known : app->get_subcommands(
               [](const CLI::App* c) { return c->get_name() != "help"; })) {
        names += (names.empty() ? "" : ", ") + known->get_name();
      }
      names.replace(names.rfind(", "), 2, " or ");
      return Fail("help takes one command: " + names, name, err);
    }
    request.action = Request::Action::kCommandHelp;
    request.command = parsed.arguments[0];
  }
  return true;
}

}  // namespace vekpm
