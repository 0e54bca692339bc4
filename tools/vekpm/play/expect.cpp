// SPDX-License-Identifier: Apache-2.0
// The expect lines: each checks what the last call did, or what a provider
// was told or asked since the last check.
#include "vekpm/play/providers.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vekpm {
namespace play {

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw ExpectationFailed(what);
}

std::string States(const std::vector<std::int32_t>& states) {
  std::string text;
  for (std::int32_t state : states) {
    text += (text.empty() ? "" : " ") + std::to_string(state);
  }
  return text.empty() ? "nothing" : text;
}

std::string Times(int count) {
  return count == 1 ? "once" : std::to_string(count) + " times";
}

// ", but line N" and what it did instead: what it threw, else `otherwise`.
std::string ButLine(const Event& last, const std::string& otherwise) {
  return ", but line " + std::to_string(last.line.value_or(0)) +
         (last.threw
              ? " threw " + last.threw->kind + " (" + last.threw->what + ")"
              : otherwise);
}

// What the last call delivered, `got` (none: ButLine says what it did),
// against what the expect line wants.
void Compare(const Event& last, const std::string& expected,
             const std::optional<std::string>& got, const std::string& wanted,
             const std::string& otherwise) {
  if (!got) {
    Fail(expected + ButLine(last, otherwise));
  }
  if (*got != wanted) {
    Fail(expected + ", got " + *got);
  }
}

// expect instance null | nonnull | VIEW
void ExpectInstance(const Command& command, const Event& last,
                    const void* answered, const Views& views) {
  if (!last.instanceWritten) {
    Fail("expected an instance" + ButLine(last, " answered none"));
  }
  const std::string seen = answered == nullptr ? "null" : "a view";
  if (command.name == "null" || command.name == "nonnull") {
    if ((answered == nullptr) != (command.name == "null")) {
      Fail("expected " + command.name + ", got " + seen);
    }
    return;
  }
  const View& view =
      views.Find(command.line, command.name, ViewKind::kOther, "expect");
  if (answered != view.pointer) {
    Fail("expected the view " + command.name + ", got " +
         (answered == nullptr ? "null" : "another object"));
  }
}

}  // namespace

void Expect(const Command& command, const Event& last, const void* answered,
            const Views& views, Providers& providers) {
  const std::string value = std::to_string(command.value);
  const Status status = last.status.value_or(STATUS_OK);
  const auto text = [](const std::optional<std::int32_t>& number) {
    return number ? std::optional<std::string>(std::to_string(*number))
                  : std::nullopt;
  };
  switch (command.op) {
    case Op::kExpectStatus:
      return Compare(last, "expected " + StatusText(command.value),
                     last.threw
                         ? std::nullopt
                         : std::optional<std::string>(StatusText(status)),
                     StatusText(command.value), "");
    case Op::kExpectState:
    case Op::kExpectId:
      return Compare(last,
                     (command.op == Op::kExpectState ? "expected state "
                                                     : "expected id ") +
                         value,
                     text(last.id ? last.id : last.state), value,
                     " delivered none (" + StatusText(status) + ")");
    case Op::kExpectCount:
      return Compare(last, "expected count " + value, text(last.count), value,
                     " returned no count");
    case Op::kExpectTold: {
      std::vector<std::int32_t> told;
      told.swap(providers.At(command.name).told);
      if (told != command.states) {
        Fail(command.name + " expected to be told " + States(command.states) +
             " since the last check, was told " + States(told));
      }
      return;
    }
    case Op::kExpectQueried: {
      const int queries = std::exchange(providers.At(command.name).queries, 0);
      if (queries != command.value) {
        Fail(command.name + " expected to be queried " + Times(command.value) +
             " since the last check, was queried " + Times(queries));
      }
      return;
    }
    case Op::kExpectInstance:
      return ExpectInstance(command, last, answered, views);
    default:  // kExpectThrew
      if (!last.threw) {
        Fail("expected line " + std::to_string(last.line.value_or(0)) +
             " to throw, but it returned" +
             (last.status ? " " + StatusText(status) : ""));
      }
      if (!command.name.empty() && command.name != last.threw->kind) {
        Fail("expected it to throw " + command.name + ", but it threw " +
             last.threw->kind + " (" + last.threw->what + ")");
      }
  }
}

}  // namespace play
}  // namespace vekpm
