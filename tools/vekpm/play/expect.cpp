// SPDX-License-Identifier: Apache-2.0
// The expect lines: each checks what the last call did, or what a provider
// was told or asked since the last check.
#include <string>
#include <vector>

#include "vekpm/play/runner.h"

namespace vekpm {
namespace play {

namespace {

std::string States(const std::vector<std::int32_t>& states) {
  if (states.empty()) {
    return "nothing";
  }
  std::string text;
  for (std::int32_t state : states) {
    text += (text.empty() ? "" : " ") + std::to_string(state);
  }
  return text;
}

std::string Times(int count) {
  return count == 1 ? "once" : std::to_string(count) + " times";
}

std::string ThrownText(const Thrown& thrown) {
  return "threw " + thrown.kind + " (" + thrown.what + ")";
}

}  // namespace

std::string Runner::ThrownOrNone() const {
  return last.threw ? " " + ThrownText(*last.threw) : std::string();
}

void Runner::Expect(const Command& command) {
  switch (command.op) {
    case Op::kExpectStatus:
      if (last.threw) {
        Fail("expected " + StatusText(command.value) + ", but line " +
             std::to_string(last.line) + ThrownOrNone());
      }
      if (last.status != command.value) {
        Fail("expected " + StatusText(command.value) + ", got " +
             StatusText(last.status));
      }
      break;
    case Op::kExpectState:
    case Op::kExpectId: {
      const char* what = command.op == Op::kExpectState ? "state" : "id";
      if (!last.hasValue) {
        Fail(std::string("expected ") + what + " " +
             std::to_string(command.value) + ", but line " +
             std::to_string(last.line) +
             (last.threw
                  ? ThrownOrNone()
                  : " delivered none (" + StatusText(last.status) + ")"));
      }
      if (last.value != command.value) {
        Fail(std::string("expected ") + what + " " +
             std::to_string(command.value) + ", got " +
             std::to_string(last.value));
      }
      break;
    }
    case Op::kExpectTold: {
      ScriptedProvider& provider = FindProvider(command.name);
      const std::vector<std::int32_t> told = provider.told;
      provider.told.clear();
      if (told != command.states) {
        Fail(command.name + " expected to be told " + States(command.states) +
             " since the last check, was told " + States(told));
      }
      break;
    }
    case Op::kExpectQueried: {
      ScriptedProvider& provider = FindProvider(command.name);
      const int queries = provider.queries;
      provider.queries = 0;
      if (queries != command.value) {
        Fail(command.name + " expected to be queried " + Times(command.value) +
             " since the last check, was queried " + Times(queries));
      }
      break;
    }
    case Op::kExpectInstance:
      ExpectInstance(command);
      break;
    case Op::kExpectCount:
      if (!last.hasCount) {
        Fail("expected count " + std::to_string(command.value) + ", but line " +
             std::to_string(last.line) +
             (last.threw ? ThrownOrNone() : " returned no count"));
      }
      if (last.count != command.value) {
        Fail("expected count " + std::to_string(command.value) + ", got " +
             std::to_string(last.count));
      }
      break;
    default:  // kExpectThrew
      if (!last.threw) {
        Fail("expected line " + std::to_string(last.line) +
             " to throw, but it returned" +
             (last.hasStatus ? " " + StatusText(last.status) : ""));
      }
      if (!command.name.empty() && command.name != last.threw->kind) {
        Fail("expected it to throw " + command.name + ", but it" +
             ThrownOrNone());
      }
      break;
  }
}

// expect instance null | nonnull | VIEW
void Runner::ExpectInstance(const Command& command) {
  if (!last.hasInstance) {
    Fail("expected an instance, but line " + std::to_string(last.line) +
         (last.threw ? ThrownOrNone() : " answered none"));
  }
  const std::string seen =
      last.instance == nullptr ? std::string("null") : "a view";
  if (command.name == "null" || command.name == "nonnull") {
    if ((last.instance == nullptr) != (command.name == "null")) {
      Fail("expected " + command.name + ", got " + seen);
    }
    return;
  }
  const View& view =
      FindView(command.line, command.name, ViewKind::kOther, "expect");
  if (last.instance != view.pointer) {
    Fail("expected the view " + command.name + ", got " +
         (last.instance == nullptr ? std::string("null") : "another object"));
  }
}

[[noreturn]] void Runner::Fail(const std::string& what) {
  throw ExpectationFailed(what);
}

}  // namespace play
}  // namespace vekpm
