// SPDX-License-Identifier: Apache-2.0
// Reading a scenario: every line is checked before anything runs, so a
// script with a mistake on line 20 does not half-run. A table holds each
// command with its arguments and its parser, which takes the line's words
// from the left, each with what it must be.
#include <cstdint>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/scenario/line.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {
namespace parse {
namespace {

// A call into the module: what an expect line checks.
bool IsCall(Op op) {
  return op != Op::kNote && op != Op::kProvider && op < Op::kExpectStatus;
}

class Parser;

struct Syntax {
  // An expect line's check is its second word: "expect status".
  const char* command;
  Op op;
  const char* arguments;
  // What it does, for --help.
  const char* what;
  void (Parser::*parse)();
  // The last call an expect line checks: what it must be, and the commands
  // that are ("*" any call); none for a check of no call.
  const char* calls = nullptr;
  const char* fits = "";
};

// The lines of one script, each parsed against the lines before it.
class Parser {
 public:
  // Parses line `number` (without its comment) into `into`; false for a line
  // with no command.
  bool Line(int number, const std::string& source, Command& into);

  void Note() {
    command->text = Trim(command->source.substr(4));
    next = words.size();
  }
  void Obtain() {
    command->nullOut = Next("null");
    if (!command->nullOut) {
      command->view = Name("VIEW");
    }
    command->interfaceId = Interface();
  }
  void Lookup() {
    command->view = Name("VIEW");
    command->interfaceId = Interface();
    if (More()) {
      BindAs();
    }
  }
  void View() { command->view = Name("VIEW"); }
  void Provider() {
    command->name = Name("NAME");
    while (More()) {
      const std::string setting = Take("a setting");
      if (setting == "reports") {
        command->setReports = true;
        if (Next("told")) {
          command->reportsTold = true;
        } else {
          command->reports = Number("reports N");
        }
      } else if (setting == "status") {
        command->setStatus = true;
        command->status = StatusValue();
      } else if (setting == "throws") {
        const std::string& when = Take("throws none|change|query|both");
        const int index = IndexOf(when, {"none", "change", "query", "both"});
        if (index < 0) {
          Fail(Quote(when) + " is not when a provider throws");
        }
        command->throws = static_cast<Throws>(index + 1);
      } else if (setting == "calls") {
        Calls();
      } else {
        Fail(Quote(setting) + " is not a provider setting");
      }
    }
    providers.insert(command->name);
  }
  void Attach() {
    Device();
    if (!Next("null")) {
      command->name = Name("PROVIDER");
      if (providers.count(command->name) == 0) {
        Fail("no provider named '" + command->name +
             "' on an earlier line (declare it with provider " + command->name +
             ")");
      }
    }
  }
  void Detach() { Device(); }
  // register's tail: `as NAME` binds the id written; `into null` passes a
  // null pointer for it.
  void Register() {
    Device();
    if (More() && IndexOf(words[next], {"as", "into", "reserved"}) < 0) {
      command->hasValue = true;
      command->value = Number("STATE");
    }
    if (Next("reserved")) {
      command->reserved1 = Number("R1");
      command->reserved2 = Number("R2");
    }
    if (More() && words[next] == "into") {
      IntoNull();
    } else if (More()) {
      BindAs();
    }
  }
  void Set() {
    Clear();
    command->value = Number("STATE");
  }
  void Clear() {
    command->view = Name("VIEW");
    command->client = Client();
  }
  void Get() {
    Clear();
    if (More()) {
      IntoNull();
    }
  }
  void System() {
    command->view = Name("VIEW");
    command->value = Number("STATE");
  }
  void ExpectStatus() { command->value = StatusValue(); }
  // expect state, id or count: the number.
  void ExpectNumber() { command->value = Number((words[1] + " N").c_str()); }
  void ExpectTold() {
    command->name = KnownProvider();
    while (More()) {
      command->states.push_back(Number("a told state"));
    }
  }
  void ExpectQueried() {
    command->name = KnownProvider();
    command->value = Number("queried PROVIDER N");
  }
  void ExpectThrew() {
    if (!More()) {
      return;
    }
    command->name = Take("KIND");
    if (IndexOf(command->name, {"provider-failure", "system_error", "bad_alloc",
                                "overflow_error", "exception", "unknown"}) <
        0) {
      Fail(Quote(command->name) +
           " is not an exception kind (provider-failure, system_error, "
           "bad_alloc, overflow_error, exception, unknown)");
    }
  }
  void ExpectInstance() {
    command->name = Take("null, nonnull or VIEW");
    if (command->name != "null" && command->name != "nonnull" &&
        !IsName(command->name)) {
      Fail(Quote(command->name) + " is neither null, nonnull nor a view name");
    }
  }

 private:
  [[noreturn]] void Fail(const std::string& problem) const {
    throw ScriptError(command->line, problem + "; expected: " + expected);
  }
  bool More() const { return next < words.size(); }
  // Whether the next word is `word`; takes it if so.
  bool Next(const char* word) {
    const bool found = More() && words[next] == word;
    next += found ? 1 : 0;
    return found;
  }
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
    if (!ParseScriptNumber(word, value)) {
      Fail(Quote(word) + " is not a 32-bit integer for " + what);
    }
    return value;
  }
  Status StatusValue() {
    const std::string& word = Take("status S");
    std::int32_t value = 0;
    if (ParseScriptNumber(word, value)) {
      return value;
    }
    const int index =
        IndexOf(word.compare(0, 7, "STATUS_") == 0 ? word.substr(7) : word,
                {"OK", "INVALID_ARGUMENT", "NOT_FOUND", "NO_PROVIDER"});
    const Status kStatuses[] = {STATUS_OK, STATUS_INVALID_ARGUMENT,
                                STATUS_NOT_FOUND, STATUS_NO_PROVIDER};
    if (index >= 0) {
      return kStatuses[index];
    }
    Fail(Quote(word) +
         " is not a status (OK, INVALID_ARGUMENT, NOT_FOUND, NO_PROVIDER or "
         "a number)");
  }
  InterfaceId Interface() {
    const std::string& word = Take("client, provider, system or a code");
    const int index = IndexOf(word, {"client", "provider", "system", "addref"});
    const InterfaceId kNamed[] = {INTERFACE_CLIENT, INTERFACE_PROVIDER,
                                  INTERFACE_POWER_STATE, INTERFACE_ADDREF};
    if (index >= 0) {
      return kNamed[index];
    }
    std::int32_t number = 0;
    if (ParseScriptNumber(word, number)) {
      return static_cast<InterfaceId>(number);
    }
    if (word.size() == 4) {
      return MakeInterfaceId(word[0], word[1], word[2], word[3]);
    }
    Fail(Quote(word) +
         " is no interface (client, provider, system, a four-character code "
         "such as PWMT, or a number)");
  }
  ClientRef Client() {
    ClientRef client;
    const std::string& word = Take("CLIENT");
    if (!ParseScriptNumber(word, client.id)) {
      if (!IsName(word)) {
        Fail(Quote(word) + " is neither a client name nor a client id");
      }
      client.name = word;
    }
    return client;
  }
  void Device() {
    command->view = Name("VIEW");
    command->keyHigh = Number("KEYHIGH");
    command->keyLow = Number("KEYLOW");
  }
  // `as NAME`: the name bound to what the call wrote.
  void BindAs() {
    Take("as");
    command->name = Name("NAME after as");
  }
  void IntoNull() {
    Take("into");
    const std::string& target = Take("null after into");
    if (target != "null") {
      Fail(Quote(target) + " after into is not null");
    }
    command->nullOut = true;
  }
  // calls [get] VIEW CLIENT | calls set VIEW CLIENT STATE | calls clear VIEW
  // CLIENT | calls none, each call followed by `catches` where the provider
  // catches what it throws. Each clause adds one call to the provider's list;
  // none empties it.
  void Calls() {
    command->setCalls = true;
    if (Next("none")) {
      command->calls.clear();
      return;
    }
    CallbackCall call;
    if (Next("set")) {
      call.op = CallsOp::kSet;
    } else if (Next("clear")) {
      call.op = CallsOp::kClear;
    } else {
      Next("get");
    }
    call.view = Name("calls VIEW");
    call.client = Client();
    if (call.op == CallsOp::kSet) {
      call.state = Number("calls set STATE");
    }
    call.catches = Next("catches");
    if (command->calls.empty()) {
      command->callsClient = call.client;
    }
    command->calls.push_back(call);
  }
  std::string KnownProvider() {
    const std::string name = Name("PROVIDER");
    if (providers.count(name) == 0) {
      Fail("no provider named '" + name + "' on an earlier line");
    }
    return name;
  }

  // The current line's command and what it takes.
  std::string expected;
  std::vector<std::string> words;
  std::size_t next = 0;
  Command* command = nullptr;
  std::set<std::string> providers;
  // The last call before the current line, for what an expect can check.
  const Syntax* lastCall = nullptr;
  int lastCallLine = 0;
};

// The language: each command, what follows it, what it does, its parser.
const Syntax kSyntax[] = {
    {"obtain", Op::kObtain, "VIEW|null client|provider|system|CODE",
     "MakeInstance (null: a null pointer for the view)", &Parser::Obtain},
    {"lookup", Op::kLookup, "VIEW client|provider|system|addref|CODE [as NAME]",
     "LookupInterface", &Parser::Lookup},
    {"addref", Op::kAddRef, "VIEW", "AddRef (a view from lookup ... addref)",
     &Parser::View},
    {"release", Op::kRelease, "VIEW", "Release", &Parser::View},
    {"provider", Op::kProvider,
     "NAME [reports N|told] [status S] [throws none|change|query|both] "
     "[calls [get] VIEW CLIENT|calls set VIEW CLIENT STATE|"
     "calls clear VIEW CLIENT|none]...",
     "declare or change a provider; its calls run in order; `catches` after "
     "a call: it catches what the call throws",
     &Parser::Provider},
    {"attach", Op::kAttach, "VIEW KEYHIGH KEYLOW PROVIDER|null",
     "AttachProvider", &Parser::Attach},
    {"detach", Op::kDetach, "VIEW KEYHIGH KEYLOW", "DetachProvider",
     &Parser::Detach},
    {"register", Op::kRegister,
     "VIEW KEYHIGH KEYLOW [STATE] [reserved R1 R2] [as NAME|into null]",
     "RegisterWithState, or Register without STATE", &Parser::Register},
    {"set", Op::kSet, "VIEW CLIENT STATE", "SetRequest", &Parser::Set},
    {"clear", Op::kClear, "VIEW CLIENT", "ClearRequest", &Parser::Clear},
    {"get", Op::kGet, "VIEW CLIENT [into null]", "GetDeviceState",
     &Parser::Get},
    {"system", Op::kSystem, "VIEW STATE", "SetSystemState", &Parser::System},
    {"overall", Op::kOverall, "VIEW", "GetOverallState", &Parser::View},
    {"note", Op::kNote, "TEXT", "print TEXT in the trace", &Parser::Note},
    {"expect status", Op::kExpectStatus, "S", "the last call's status",
     &Parser::ExpectStatus, "a call that returns a status",
     "obtain attach detach register set clear get system"},
    {"expect state", Op::kExpectState, "N",
     "the state get or overall delivered", &Parser::ExpectNumber,
     "get or overall", "get overall"},
    {"expect id", Op::kExpectId, "N", "the id register wrote",
     &Parser::ExpectNumber, "register", "register"},
    {"expect told", Op::kExpectTold, "PROVIDER [N...]",
     "states told since the last check", &Parser::ExpectTold},
    {"expect queried", Op::kExpectQueried, "PROVIDER N",
     "QueryState calls since the last check", &Parser::ExpectQueried},
    {"expect threw", Op::kExpectThrew, "[KIND]", "the last call threw",
     &Parser::ExpectThrew, "a call", "*"},
    {"expect instance", Op::kExpectInstance, "null|nonnull|VIEW",
     "what lookup or obtain answered", &Parser::ExpectInstance,
     "lookup or obtain", "lookup obtain"},
    {"expect count", Op::kExpectCount, "N", "the count AddRef returned",
     &Parser::ExpectNumber, "addref", "addref"},
};

bool Parser::Line(int number, const std::string& source, Command& into) {
  std::istringstream split(source);
  words.clear();
  for (std::string word; split >> word;) {
    words.push_back(word);
  }
  if (words.empty()) {
    return false;
  }
  const bool expect = words[0] == "expect";
  const std::string name =
      expect && words.size() > 1 ? "expect " + words[1] : words[0];
  // The commands, and the checks an expect line makes with their forms.
  std::string known;
  std::string checks;
  const Syntax* syntax = nullptr;
  for (const Syntax& candidate : kSyntax) {
    syntax = name == candidate.command ? &candidate : syntax;
    if (candidate.op < Op::kExpectStatus) {
      known += std::string(candidate.command) + ", ";
    } else {
      checks += std::string(checks.empty() ? "" : " | ") +
                (candidate.command + 7) + " " + candidate.arguments;
    }
  }
  command = &into;
  command->line = number;
  command->source = source;
  if (syntax == nullptr && !expect) {
    throw ScriptError(number, "unknown command " + Quote(words[0]) +
                                  "; expected one of: " + known + "expect");
  }
  expected = syntax != nullptr
                 ? std::string(syntax->command) + " " + syntax->arguments
                 : "expect " + checks;
  if (syntax == nullptr) {
    Fail(words.size() == 1
             ? "missing status, state, id, told, queried, threw, instance or "
               "count"
             : Quote(words[1]) + " is nothing expect can check");
  }
  next = expect ? 2 : 1;
  command->op = syntax->op;
  const std::string fits = std::string(" ") + syntax->fits + " ";
  if (syntax->calls != nullptr &&
      (lastCall == nullptr ||
       (fits != " * " && fits.find(std::string(" ") + lastCall->command +
                                   " ") == std::string::npos))) {
    Fail(name + " checks the last call, which must be " + syntax->calls +
         (lastCallLine == 0
              ? std::string(", but no call came before")
              : ", but line " + std::to_string(lastCallLine) + " is not"));
  }
  (this->*syntax->parse)();
  if (More()) {
    Fail("unexpected " + Quote(words[next]));
  }
  if (IsCall(command->op)) {
    lastCall = syntax;
    lastCallLine = number;
  }
  return true;
}

}  // namespace
}  // namespace parse

Script ParseScript(const std::string& name, const std::string& text) {
  Script script;
  script.name = name;
  parse::Parser parser;
  // A byte-order mark some editors put before the first line.
  const bool bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  std::istringstream lines(bom ? text.substr(3) : text);
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    Command command;
    if (parser.Line(number, parse::Trim(parse::WithoutComment(raw)), command)) {
      script.commands.push_back(std::move(command));
    }
  }
  return script;
}

std::vector<std::pair<std::string, std::string>> ScenarioCommands() {
  std::vector<std::pair<std::string, std::string>> forms;
  for (const parse::Syntax& syntax : parse::kSyntax) {
    forms.emplace_back(std::string(syntax.command) + " " + syntax.arguments,
                       syntax.what);
  }
  return forms;
}

}  // namespace vekpm
