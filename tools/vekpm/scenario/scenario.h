// SPDX-License-Identifier: Apache-2.0
// vekpm's scenario language: one command per line that drives the module as
// its clients, providers and system side do, and `expect` lines that turn a
// scenario into a test. ParseScript reads a whole script before anything
// runs; RunScript plays it and prints a trace of every call and callback.
#ifndef VEK_TOOLS_VEKPM_SCENARIO_SCENARIO_H_
#define VEK_TOOLS_VEKPM_SCENARIO_SCENARIO_H_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vekpm {

// Exit codes of vekpm.
constexpr int kExitOk = 0;
// An expectation did not hold, or a table field differs from its value.
constexpr int kExitCheckFailed = 1;
// Bad command line or script.
constexpr int kExitUsage = 2;
// The library is missing, unreadable, not loadable or has no table.
constexpr int kExitLibrary = 3;

// A script error: the line and what was expected there.
class ScriptError : public std::runtime_error {
 public:
  ScriptError(int line, const std::string& message)
      : std::runtime_error(message), lineNumber(line) {}
  int line() const { return lineNumber; }

 private:
  int lineNumber;
};

// What a line does. The calls into the module, all but kNote and kProvider,
// come before the expectations.
enum class Op {
  kNote,
  kObtain,
  kRelease,
  kProvider,
  kAttach,
  kDetach,
  kRegister,
  kSet,
  kClear,
  kGet,
  kSystem,
  kOverall,
  kLookup,
  kAddRef,
  kExpectStatus,
  kExpectState,
  kExpectId,
  kExpectTold,
  kExpectQueried,
  kExpectThrew,
  kExpectInstance,
  kExpectCount
};

enum class Throws { kUnchanged, kNone, kChange, kQuery, kBoth };

// A client id in a script: a name bound by `register ... as NAME`, or a
// number.
struct ClientRef {
  std::string name;
  std::int32_t id = 0;
};

// One call a scripted provider makes from inside OnStateChanged.
enum class CallsOp { kGet, kSet, kClear };
struct CallbackCall {
  CallsOp op = CallsOp::kGet;
  std::string view;
  ClientRef client;
  std::int32_t state = 0;  // calls set
  // The provider catches what the call throws and goes on.
  bool catches = false;
};

struct Command {
  int line = 0;
  Op op = Op::kNote;
  // The source line without its comment, as the trace shows it.
  std::string source;
  // The view a call goes through; for obtain, the name it binds.
  std::string view;
  // The provider (provider, attach, expect told/queried; empty for a null
  // callback), the name register binds, or the exception kind expected.
  std::string name;
  std::string text;  // note
  InterfaceId interfaceId = 0;
  std::int32_t keyHigh = 0;
  std::int32_t keyLow = 0;
  // The state of register, set and system; the value an expect compares.
  std::int32_t value = 0;
  bool hasValue = false;
  ClientRef client;
  // register ... reserved R1 R2: the reserved arguments passed (0 without).
  std::int32_t reserved1 = 0;
  std::int32_t reserved2 = 0;
  // obtain null, register ... into null, get ... into null: the out
  // pointer passed is null.
  bool nullOut = false;
  std::vector<std::int32_t> states;  // expect told
  // provider settings
  bool setReports = false;
  bool reportsTold = false;
  std::int32_t reports = 0;
  bool setStatus = false;
  Status status = STATUS_OK;
  Throws throws = Throws::kUnchanged;
  // provider ... calls ...: the calls the provider makes from inside
  // OnStateChanged, one after another, in the order of the line's clauses;
  // none for `calls none`. `callsClient` is the first call's client.
  bool setCalls = false;
  std::vector<CallbackCall> calls;
  ClientRef callsClient;
};

struct Script {
  std::string name;
  std::vector<Command> commands;
};

class EventStream;

// Parses the whole script. Throws ScriptError for the first line that is
// not a command of the language.
Script ParseScript(const std::string& name, const std::string& text);

// The scenario vekpm run plays without a script: the typical request
// (tools/vekpm/walkthrough.vpm, built in).
const char* DefaultScenarioName();
const char* DefaultScenarioText();

// Plays `script` against the module whose creation entry is `makeInstance`.
// Every call, callback, result, expectation and note goes to `events`, then
// a summary; a script error or the first expectation that does not hold is
// also reported on `err`, one line with the script's name and line, and
// nothing after it runs. Returns kExitOk, kExitCheckFailed or kExitUsage.
int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              EventStream& events, std::ostream& err);

// The same, with the text trace written to `out`.
int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              std::ostream& out, std::ostream& err);

// A number as scripts write it: decimal, or 0x hexadecimal giving the 32
// bits (never octal). False for anything else.
bool ParseScriptNumber(const std::string& word, std::int32_t& value);

// The language at a glance, for --help: each command's form and what it
// does.
std::vector<std::pair<std::string, std::string>> ScenarioCommands();

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_SCENARIO_SCENARIO_H_
