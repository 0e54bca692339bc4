// SPDX-License-Identifier: Apache-2.0
// The scenario parser's pieces: a line's words taken from the left with
// what each must be, and the words of the language (numbers, names,
// interfaces, clients). The parsers of commands (scenario_parse.cpp) and of
// expect lines (scenario_expect.cpp) use them.
#ifndef VEK_TOOLS_VEKPM_SCENARIO_LINE_H_
#define VEK_TOOLS_VEKPM_SCENARIO_LINE_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/scenario/scenario.h"

namespace vekpm {
namespace parse {

class Line;

// What the lines before the current one declared, for the checks a line
// makes against them.
struct Context {
  std::set<std::string> providers;
  // The last call before the current line, for what an expect can check.
  Op lastCall = Op::kNote;
  int lastCallLine = 0;
};

struct Syntax {
  const char* command;
  Op op;
  const char* arguments;
  void (*parse)(Line& line, Command& command, Context& context);
};

// Whether `op` is a call into the module (what an expect line checks).
bool IsCall(Op op);
bool ParseNumber(const std::string& word, std::int32_t& value);
// A word of the script as a message shows it: quoted, escaped and cut.
std::string Quote(const std::string& word);
bool IsName(const std::string& word);

// The words of one line, taken from the left with what each must be.
class Line {
 public:
  Line(int lineNumber, const Syntax& lineSyntax,
       std::vector<std::string> lineWords)
      : number(lineNumber), syntax(lineSyntax), words(std::move(lineWords)) {}

  [[noreturn]] void Fail(const std::string& problem) const {
    throw ScriptError(number, problem + "; expected: " + syntax.command + " " +
                                  syntax.arguments);
  }

  bool More() const { return next < words.size(); }
  const std::string& Peek() const { return words[next]; }

  const std::string& Take(const char* what) {
    if (!More()) {
      Fail(std::string("missing ") + what);
    }
    return words[next++];
  }

  std::string Name(const char* what) {
    const std::string& word = Take(what);
    if (!IsName(word)) {
      Fail(Quote(word) + " is not a name for " + what +
           " (a letter, then letters, digits, _ or -)");
    }
    return word;
  }

  std::int32_t Number(const char* what) {
    const std::string& word = Take(what);
    std::int32_t value = 0;
    if (!ParseNumber(word, value)) {
      Fail(Quote(word) + " is not a 32-bit integer for " + what);
    }
    return value;
  }

  Status StatusValue() {
    std::string word = Take("status S");
    std::int32_t value = 0;
    if (ParseNumber(word, value)) {
      return value;
    }
    if (word.compare(0, 7, "STATUS_") == 0) {
      word.erase(0, 7);
    }
    if (word == "OK") return STATUS_OK;
    if (word == "INVALID_ARGUMENT") return STATUS_INVALID_ARGUMENT;
    if (word == "NOT_FOUND") return STATUS_NOT_FOUND;
    if (word == "NO_PROVIDER") return STATUS_NO_PROVIDER;
    Fail(Quote(word) +
         " is not a status (OK, INVALID_ARGUMENT, NOT_FOUND, NO_PROVIDER or "
         "a number)");
  }

  void TakeRest() { next = words.size(); }

  void End() const {
    if (More()) {
      Fail("unexpected " + Quote(words[next]));
    }
  }

 private:
  int number;
  const Syntax& syntax;
  std::vector<std::string> words;
  std::size_t next = 1;
};

InterfaceId ParseInterface(Line& line);
ClientRef ParseClient(Line& line);

// expect ...: what it checks, parsed against the lines before it.
void ParseExpect(Line& line, Command& command, Context& context);

}  // namespace parse
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_SCENARIO_LINE_H_
