// SPDX-License-Identifier: Apache-2.0
// The expect lines: each checks what the last call did, or what a provider
// was told or asked since the last check.
#include <string>

#include "vekpm/scenario/line.h"

namespace vekpm {
namespace parse {

namespace {

const char* const kThrownKinds[] = {"provider-failure", "system_error",
                                    "bad_alloc",        "overflow_error",
                                    "exception",        "unknown"};

// Fails unless the last call is one `fits` accepts.
void NeedCall(Line& line, const Context& context, const std::string& what,
              bool fits, const char* calls) {
  if (!fits) {
    line.Fail("expect " + what + " checks the last call, which must be " +
              calls +
              (context.lastCallLine == 0
                   ? std::string(", but no call came before")
                   : ", but line " + std::to_string(context.lastCallLine) +
                         " is not"));
  }
}

void ExpectStatus(Line& line, Command& command, const Context& context) {
  const Op last = context.lastCall;
  NeedCall(line, context, "status",
           IsCall(last) && last != Op::kRelease && last != Op::kOverall &&
               last != Op::kLookup && last != Op::kAddRef,
           "a call that returns a status");
  command.value = line.StatusValue();
}

void ExpectState(Line& line, Command& command, const Context& context) {
  NeedCall(line, context, "state",
           context.lastCall == Op::kGet || context.lastCall == Op::kOverall,
           "get or overall");
  command.value = line.Number("state N");
}

void ExpectId(Line& line, Command& command, const Context& context) {
  NeedCall(line, context, "id", context.lastCall == Op::kRegister, "register");
  command.value = line.Number("id N");
}

void ExpectProvider(Line& line, Command& command, const Context& context) {
  command.name = line.Name("PROVIDER");
  if (context.providers.count(command.name) == 0) {
    line.Fail("no provider named '" + command.name + "' on an earlier line");
  }
}

void ExpectTold(Line& line, Command& command, const Context& context) {
  ExpectProvider(line, command, context);
  while (line.More()) {
    command.states.push_back(line.Number("a told state"));
  }
}

void ExpectQueried(Line& line, Command& command, const Context& context) {
  ExpectProvider(line, command, context);
  command.value = line.Number("queried PROVIDER N");
}

void ExpectInstance(Line& line, Command& command, const Context& context) {
  NeedCall(line, context, "instance",
           context.lastCall == Op::kLookup || context.lastCall == Op::kObtain,
           "lookup or obtain");
  command.name = line.Take("null, nonnull or VIEW");
  if (command.name != "null" && command.name != "nonnull" &&
      !IsName(command.name)) {
    line.Fail(Quote(command.name) +
              " is neither null, nonnull nor a view name");
  }
}

void ExpectCount(Line& line, Command& command, const Context& context) {
  NeedCall(line, context, "count", context.lastCall == Op::kAddRef, "addref");
  command.value = line.Number("count N");
}

void ExpectThrew(Line& line, Command& command, const Context& context) {
  NeedCall(line, context, "threw", IsCall(context.lastCall), "a call");
  if (!line.More()) {
    return;
  }
  command.name = line.Take("KIND");
  for (const char* kind : kThrownKinds) {
    if (command.name == kind) {
      return;
    }
  }
  line.Fail(Quote(command.name) +
            " is not an exception kind (provider-failure, system_error, "
            "bad_alloc, overflow_error, exception, unknown)");
}

struct Expectation {
  const char* what;
  Op op;
  void (*parse)(Line& line, Command& command, const Context& context);
};

const Expectation kExpectations[] = {
    {"status", Op::kExpectStatus, ExpectStatus},
    {"state", Op::kExpectState, ExpectState},
    {"id", Op::kExpectId, ExpectId},
    {"told", Op::kExpectTold, ExpectTold},
    {"queried", Op::kExpectQueried, ExpectQueried},
    {"threw", Op::kExpectThrew, ExpectThrew},
    {"instance", Op::kExpectInstance, ExpectInstance},
    {"count", Op::kExpectCount, ExpectCount},
};

}  // namespace

void ParseExpect(Line& line, Command& command, Context& context) {
  const std::string& what =
      line.Take("status, state, id, told, queried, threw, instance or count");
  for (const Expectation& expectation : kExpectations) {
    if (what == expectation.what) {
      command.op = expectation.op;
      expectation.parse(line, command, context);
      return;
    }
  }
  line.Fail(Quote(what) + " is nothing expect can check");
}

}  // namespace parse
}  // namespace vekpm
