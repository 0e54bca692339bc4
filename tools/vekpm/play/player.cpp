// SPDX-License-Identifier: Apache-2.0
// Playing a scenario: every call goes through a view the module handed out,
// every callback arrives at a provider of vekpm's own, and each becomes an
// event as it happens. What the events look like printed is the renderers'
// business, not this file's.
#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <system_error>

#include "vekpm/play/runner.h"
#include "vekpm/render/render.h"

namespace vekpm {
namespace play {

namespace {

bool IsExpectation(Op op) {
  return op == Op::kExpectStatus || op == Op::kExpectState ||
         op == Op::kExpectId || op == Op::kExpectTold ||
         op == Op::kExpectQueried || op == Op::kExpectThrew ||
         op == Op::kExpectInstance || op == Op::kExpectCount;
}

}  // namespace

Thrown CurrentException() {
  try {
    throw;
  } catch (const ProviderFailure& failure) {
    return {"vekpm::ProviderFailure", "provider-failure", failure.what()};
  } catch (const std::system_error& failure) {
    return {"std::system_error", "system_error", failure.what()};
  } catch (const std::bad_alloc& failure) {
    return {"std::bad_alloc", "bad_alloc", failure.what()};
  } catch (const std::overflow_error& failure) {
    return {"std::overflow_error", "overflow_error", failure.what()};
  } catch (const std::exception& failure) {
    return {"std::exception", "exception", failure.what()};
  } catch (...) {
    return {"unknown", "unknown", "an exception of unknown type"};
  }
}

std::int32_t Sentinel(const Script& script) {
  std::set<std::int32_t> used = {0, 1};
  for (const Command& command : script.commands) {
    used.insert({command.value, command.reports, command.client.id,
                 command.callsClient.id, command.keyHigh, command.keyLow});
    used.insert(command.states.begin(), command.states.end());
    for (const CallbackCall& call : command.calls) {
      used.insert({call.client.id, call.state});
    }
  }
  std::int32_t value = std::numeric_limits<std::int32_t>::min();
  while (used.count(value) != 0) {
    ++value;
  }
  return value;
}

int Runner::Run(std::ostream& err) {
  const Command* current = nullptr;
  int expectations = 0;
  int result = kExitOk;
  try {
    for (const Command& command : script.commands) {
      current = &command;
      Play(command);
      expectations += IsExpectation(command.op) ? 1 : 0;
    }
  } catch (const ScriptError& error) {
    const std::string message = script.name + ":" +
                                std::to_string(error.line()) + ": " +
                                Printable(error.what(), std::string::npos);
    err << "vekpm: " << message << '\n';
    Event event;
    event.kind = EventKind::kError;
    event.line = error.line();
    event.message = message;
    events.Emit(std::move(event));
    result = dynamic_cast<const ModuleFault*>(&error) != nullptr
                 ? kExitCheckFailed
                 : kExitUsage;
  } catch (const ExpectationFailed& failure) {
    Event event;
    event.kind = EventKind::kExpect;
    event.line = current->line;
    event.text = current->source;
    event.held = false;
    event.detail = failure.what();
    events.Emit(std::move(event));
    err << "vekpm: " << script.name << ":" << current->line
        << ": expectation failed: " << failure.what() << '\n';
    result = kExitCheckFailed;
  }
  // However the run ended, the references the script still holds go back:
  // the manager must not outlive the providers it may still call.
  GiveBackLeftovers();
  Event summary;
  summary.kind = EventKind::kSummary;
  summary.script = script.name;
  summary.outcome = result == kExitOk            ? "played"
                    : result == kExitCheckFailed ? "failed"
                                                 : "error";
  summary.expectations = expectations;
  summary.exitStatus = result;
  events.Emit(std::move(summary));
  return result;
}

void Runner::Play(const Command& command) {
  switch (command.op) {
    case Op::kNote: {
      Event note;
      note.kind = EventKind::kNote;
      note.line = command.line;
      note.text = command.text;
      events.Emit(std::move(note));
      break;
    }
    case Op::kProvider:
      ConfigureProvider(command);
      break;
    case Op::kObtain:
      Obtain(command);
      break;
    case Op::kRelease:
      Release(command.line, command.view);
      break;
    case Op::kLookup:
      Lookup(command);
      break;
    case Op::kAddRef:
      AddRef(command);
      break;
    case Op::kAttach:
    case Op::kDetach:
      ProviderCall(command);
      break;
    case Op::kRegister:
      RegisterCall(command);
      break;
    case Op::kSet:
    case Op::kClear:
    case Op::kGet:
      ClientCall(command);
      break;
    case Op::kSystem:
    case Op::kOverall:
      SystemCall(command);
      break;
    default: {
      Expect(command);
      Event held;
      held.kind = EventKind::kExpect;
      held.line = command.line;
      held.text = command.source;
      held.held = true;
      events.Emit(std::move(held));
      break;
    }
  }
}

}  // namespace play

int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              EventStream& events, std::ostream& err) {
  // Providers outlive every call: they belong to the runner, which lives
  // until the last reference has been given back.
  play::Runner runner(script, makeInstance, events);
  return runner.Run(err);
}

int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              std::ostream& out, std::ostream& err) {
  const std::unique_ptr<EventSink> text = MakeTextRenderer(out, false);
  EventStream events({text.get()});
  return RunScript(script, makeInstance, events, err);
}

}  // namespace vekpm
