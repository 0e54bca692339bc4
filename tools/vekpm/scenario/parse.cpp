// SPDX-License-Identifier: Apache-2.0
// Reading a scenario: every line is checked before anything runs, so a
// script with a mistake on line 20 does not half-run.
#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/render/render.h"
#include "vekpm/scenario/line.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace parse {
namespace {

// Strips a comment: '#' at the start of a line or after white space.
std::string WithoutComment(const std::string& raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' &&
        (i == 0 || std::isspace(static_cast<unsigned char>(raw[i - 1])))) {
      return raw.substr(0, i);
    }
  }
  return raw;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

void TakeIntoNull(Line& line, Command& command) {
  line.Take("into");
  const std::string& target = line.Take("null after into");
  if (target != "null") {
    line.Fail(Quote(target) + " after into is not null");
  }
  command.nullOut = true;
}

// register's tail: `as NAME` binds the id written; `into null` passes a
// null pointer for it.
void TakeAsOrIntoNull(Line& line, Command& command) {
  if (!line.More()) {
    return;
  }
  if (line.Peek() == "into") {
    TakeIntoNull(line, command);
    return;
  }
  line.Take("as");
  command.name = line.Name("NAME after as");
}

// ---- One parser per command ----

void ParseNote(Line& line, Command& command, Context&) {
  command.text = Trim(command.source.substr(4));
  line.TakeRest();
}

void ParseObtain(Line& line, Command& command, Context&) {
  if (line.More() && line.Peek() == "null") {
    line.Take("null");
    command.nullOut = true;
  } else {
    command.view = line.Name("VIEW");
  }
  command.interfaceId = ParseInterface(line);
}

void ParseLookup(Line& line, Command& command, Context&) {
  command.view = line.Name("VIEW");
  command.interfaceId = ParseInterface(line);
  if (line.More()) {
    line.Take("as");
    command.name = line.Name("NAME after as");
  }
}

void ParseView(Line& line, Command& command, Context&) {
  command.view = line.Name("VIEW");
}

Throws ParseThrows(Line& line) {
  static const std::pair<const char*, Throws> kWhen[] = {
      {"none", Throws::kNone},
      {"change", Throws::kChange},
      {"query", Throws::kQuery},
      {"both", Throws::kBoth}};
  const std::string& when = line.Take("throws none|change|query|both");
  for (const auto& entry : kWhen) {
    if (when == entry.first) {
      return entry.second;
    }
  }
  line.Fail(Quote(when) + " is not when a provider throws");
}

// provider ... calls [get] VIEW CLIENT | calls set VIEW CLIENT STATE |
// calls clear VIEW CLIENT | calls none, each call followed by `catches`
// where the provider catches what it throws. Each clause of a line adds one
// call to the provider's list; none empties it.
void ParseCalls(Line& line, Command& command) {
  command.setCalls = true;
  if (line.More() && line.Peek() == "none") {
    line.Take("none");
    command.calls.clear();
    command.callsView.clear();
    return;
  }
  CallbackCall call;
  if (line.More() && (line.Peek() == "get" || line.Peek() == "set" ||
                      line.Peek() == "clear")) {
    const std::string op = line.Take("get|set|clear");
    call.op = op == "set"     ? CallsOp::kSet
              : op == "clear" ? CallsOp::kClear
                              : CallsOp::kGet;
  }
  call.view = line.Name("calls VIEW");
  call.client = ParseClient(line);
  if (call.op == CallsOp::kSet) {
    call.state = line.Number("calls set STATE");
  }
  if (line.More() && line.Peek() == "catches") {
    line.Take("catches");
    call.catches = true;
  }
  if (command.calls.empty()) {
    command.callsSet = call.op == CallsOp::kSet;
    command.callsView = call.view;
    command.callsClient = call.client;
    command.callsState = call.state;
  }
  command.calls.push_back(call);
}

void ParseProvider(Line& line, Command& command, Context& context) {
  command.name = line.Name("NAME");
  while (line.More()) {
    const std::string setting = line.Take("a setting");
    if (setting == "reports") {
      command.setReports = true;
      if (line.More() && line.Peek() == "told") {
        line.Take("told");
        command.reportsTold = true;
      } else {
        command.reports = line.Number("reports N");
      }
    } else if (setting == "status") {
      command.setStatus = true;
      command.status = line.StatusValue();
    } else if (setting == "throws") {
      command.throws = ParseThrows(line);
    } else if (setting == "calls") {
      ParseCalls(line, command);
    } else {
      line.Fail(Quote(setting) + " is not a provider setting");
    }
  }
  context.providers.insert(command.name);
}

void ParseDevice(Line& line, Command& command) {
  command.view = line.Name("VIEW");
  command.keyHigh = line.Number("KEYHIGH");
  command.keyLow = line.Number("KEYLOW");
}

void ParseAttach(Line& line, Command& command, Context& context) {
  ParseDevice(line, command);
  if (line.More() && line.Peek() == "null") {
    line.Take("null");
    return;
  }
  command.name = line.Name("PROVIDER");
  if (context.providers.count(command.name) == 0) {
    line.Fail("no provider named '" + command.name +
              "' on an earlier line (declare it with provider " + command.name +
              ")");
  }
}

void ParseDetach(Line& line, Command& command, Context&) {
  ParseDevice(line, command);
}

void ParseRegister(Line& line, Command& command, Context&) {
  ParseDevice(line, command);
  if (line.More() && line.Peek() != "as" && line.Peek() != "into" &&
      line.Peek() != "reserved") {
    command.hasValue = true;
    command.value = line.Number("STATE");
  }
  if (line.More() && line.Peek() == "reserved") {
    line.Take("reserved");
    command.reserved1 = line.Number("R1");
    command.reserved2 = line.Number("R2");
  }
  TakeAsOrIntoNull(line, command);
}

void ParseSet(Line& line, Command& command, Context&) {
  command.view = line.Name("VIEW");
  command.client = ParseClient(line);
  command.value = line.Number("STATE");
}

void ParseClear(Line& line, Command& command, Context&) {
  command.view = line.Name("VIEW");
  command.client = ParseClient(line);
}

void ParseGet(Line& line, Command& command, Context& context) {
  ParseClear(line, command, context);
  if (line.More()) {
    TakeIntoNull(line, command);
  }
}

void ParseSystem(Line& line, Command& command, Context&) {
  command.view = line.Name("VIEW");
  command.value = line.Number("STATE");
}

// The language: each command, what it plays, what follows it, and its
// parser.
const Syntax kSyntax[] = {
    {"obtain", Op::kObtain, "VIEW|null client|provider|system|CODE",
     ParseObtain},
    {"lookup", Op::kLookup, "VIEW client|provider|system|addref|CODE [as NAME]",
     ParseLookup},
    {"addref", Op::kAddRef, "VIEW", ParseView},
    {"release", Op::kRelease, "VIEW", ParseView},
    {"provider", Op::kProvider,
     "NAME [reports N|told] [status S] [throws none|change|query|both] "
     "[calls [get] VIEW CLIENT|calls set VIEW CLIENT STATE|"
     "calls clear VIEW CLIENT|none]...",
     ParseProvider},
    {"attach", Op::kAttach, "VIEW KEYHIGH KEYLOW PROVIDER|null", ParseAttach},
    {"detach", Op::kDetach, "VIEW KEYHIGH KEYLOW", ParseDetach},
    {"register", Op::kRegister,
     "VIEW KEYHIGH KEYLOW [STATE] [reserved R1 R2] [as NAME|into null]",
     ParseRegister},
    {"set", Op::kSet, "VIEW CLIENT STATE", ParseSet},
    {"clear", Op::kClear, "VIEW CLIENT", ParseClear},
    {"get", Op::kGet, "VIEW CLIENT [into null]", ParseGet},
    {"system", Op::kSystem, "VIEW STATE", ParseSystem},
    {"overall", Op::kOverall, "VIEW", ParseView},
    {"note", Op::kNote, "TEXT", ParseNote},
    {"expect", Op::kExpectStatus,
     "status S | state N | id N | told PROVIDER [N...] | queried PROVIDER N "
     "| threw [KIND] | instance null|nonnull|VIEW | count N",
     ParseExpect},
};

const Syntax& FindSyntax(int number, const std::string& word) {
  for (const Syntax& candidate : kSyntax) {
    if (word == candidate.command) {
      return candidate;
    }
  }
  std::string known;
  for (const Syntax& candidate : kSyntax) {
    known += known.empty() ? "" : ", ";
    known += candidate.command;
  }
  throw ScriptError(
      number, "unknown command " + Quote(word) + "; expected one of: " + known);
}

}  // namespace
}  // namespace parse

using parse::Context;
using parse::Line;
using parse::Syntax;

Script ParseScript(const std::string& name, const std::string& text) {
  Script script;
  script.name = name;
  Context context;
  // A byte-order mark some editors put before the first line.
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  std::istringstream lines(bom ? text.substr(3) : text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    const std::string source = parse::Trim(parse::WithoutComment(raw));
    std::istringstream split(source);
    std::vector<std::string> words;
    for (std::string word; split >> word;) {
      words.push_back(word);
    }
    if (words.empty()) {
      continue;
    }
    const Syntax& syntax = parse::FindSyntax(number, words[0]);
    Command command;
    command.line = number;
    command.op = syntax.op;
    command.source = source;
    Line line(number, syntax, words);
    syntax.parse(line, command, context);
    line.End();
    if (parse::IsCall(command.op)) {
      context.lastCall = command.op;
      context.lastCallLine = number;
    }
    script.commands.push_back(std::move(command));
  }
  return script;
}

}  // namespace vekpm
