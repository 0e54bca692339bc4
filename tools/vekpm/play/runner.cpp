// SPDX-License-Identifier: Apache-2.0
// Playing a scenario: every call goes through a view the module handed out,
// every callback arrives at a provider of vekpm's own, and each becomes an
// event as it happens. What the events look like printed is the renderers'
// business, not this file's.
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/image/table.h"
#include "vekpm/play/providers.h"
#include "vekpm/render/render.h"

namespace vekpm {
namespace play {
namespace {

// An interface id as an argument: its four-character code when printable,
// else the number.
Value InterfaceValue(InterfaceId id) {
  const std::string code = FourCharacterCode(id);
  return id == 0 || code.find('\\') != std::string::npos ? Int(id)
                                                         : Value::Text(code);
}

// A value no out parameter is left at by a module that writes one: the
// smallest 32-bit number the script does not mention. A module writing
// exactly it would read as not written.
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

Event LineEvent(EventKind kind, const Command& command) {
  Event event;
  event.kind = kind;
  event.line = command.line;
  return event;
}

class Runner {
 public:
  Runner(const Script& played, VEKSessionService::MakeInstanceFunction entry,
         EventStream& stream)
      : script(played),
        makeInstance(entry),
        events(stream),
        tracer(stream),
        unwritten(Sentinel(played)),
        providers(tracer) {}

  int Run(std::ostream& err) {
    const Command* current = nullptr;
    int expectations = 0;
    int result = kExitOk;
    try {
      for (const Command& command : script.commands) {
        current = &command;
        Play(command);
        // The expect lines come last among the commands.
        expectations += command.op >= Op::kExpectStatus ? 1 : 0;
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
      err << "vekpm: " << script.name << ":" << current->line
          << ": expectation failed: " << failure.what() << '\n';
      result = kExitCheckFailed;
    }
    // However the run ended, the references the script still holds go back:
    // the manager must not outlive the providers it may still call.
    while (const std::optional<std::string> name = views.Leftover()) {
      if (!Release(0, *name)) {
        break;
      }
    }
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

 private:
  void Play(const Command& command) {
    switch (command.op) {
      case Op::kNote: {
        Event note = LineEvent(EventKind::kNote, command);
        note.text = command.text;
        events.Emit(std::move(note));
        return;
      }
      case Op::kProvider:
        return ConfigureProvider(command);
      case Op::kObtain:
        return Obtain(command);
      case Op::kRelease:
        Release(command.line, command.view);
        return;
      case Op::kLookup:
        return Lookup(command);
      case Op::kAddRef:
        return AddRef(command);
      case Op::kAttach:
      case Op::kDetach:
        return ProviderCall(command);
      case Op::kRegister:
        return RegisterCall(command);
      case Op::kSet:
      case Op::kClear:
      case Op::kGet:
        return ClientCall(command);
      case Op::kSystem:
      case Op::kOverall:
        return SystemCall(command);
      default: {
        Event expect = LineEvent(EventKind::kExpect, command);
        expect.text = command.source;
        try {
          Expect(command, last, answered, views, providers);
          expect.held = true;
        } catch (const ExpectationFailed& failure) {
          expect.detail = failure.what();
          events.Emit(expect);
          throw;
        }
        events.Emit(std::move(expect));
      }
    }
  }

  // One call into the module: `body` makes it and fills in its result,
  // `last`, which the expect lines after it read. What leaves the call ends
  // its events and is in `last`.
  template <class Body>
  void Traced(Event call, Body&& body) {
    last = Event{};
    tracer.Line(call.line.value_or(0));
    try {
      tracer.Nested(std::move(call), last, body);
    } catch (...) {
      // The call's events ended with it; the play goes on.
    }
  }

  Event Call(const Command& command, Operation operation, Fields args,
             std::optional<Device> device = std::nullopt) const {
    Event call = LineEvent(EventKind::kCall, command);
    call.operation = operation;
    call.view = command.view;
    call.args = std::move(args);
    call.device = device;
    return call;
  }

  template <class Interface>
  Interface* Find(const Command& command, const std::string& name,
                  ViewKind kind, const char* operation) const {
    return static_cast<Interface*>(
        views.Find(command.line, name, kind, operation).pointer);
  }

  void ConfigureProvider(const Command& command) {
    std::vector<ScriptedProvider::Step> calls;
    for (const CallbackCall& call : command.calls) {
      auto* view = Find<VEKPowerStateServiceClient>(command, call.view,
                                                    ViewKind::kClient, "calls");
      const std::int32_t client = clients.Id(command.line, call.client);
      calls.push_back({call, view, client, clients.DeviceOf(client)});
    }
    Event event = LineEvent(EventKind::kProvider, command);
    event.provider = command.name;
    event.settings =
        providers.Declare(command.name).Configure(command, std::move(calls));
    events.Emit(std::move(event));
  }

  void Obtain(const Command& command) {
    static char unwrittenView;
    void* instance = &unwrittenView;
    Event call =
        Call(command, Operation::kMakeInstance,
             {{"interface", InterfaceValue(command.interfaceId)},
              {"instance",
               command.nullOut ? Value::Null() : Value::Text("&instance")}});
    call.view.clear();
    Traced(std::move(call), [&] {
      last.status =
          makeInstance(nullptr, nullptr, nullptr, nullptr, command.interfaceId,
                       command.nullOut ? nullptr : &instance);
      if (!command.nullOut) {
        Obtained(command, instance != &unwrittenView, instance);
      }
    });
  }

  // What an obtain's MakeInstance wrote: a view bound to the command's name
  // when it succeeded.
  void Obtained(const Command& command, bool written, void* instance) {
    last.instanceWritten = written;
    answered = written ? instance : nullptr;
    const bool ok = last.status == STATUS_OK;
    if (instance == nullptr && written && ok) {
      views.Null(command.view, command.line);
    }
    if (instance == nullptr || !written) {
      return;
    }
    last.instance = ok ? command.view : "?";
    if (ok) {
      const ViewKind kind = KindOf(command.interfaceId);
      last.viewKind = KindName(kind);
      last.references = views.Obtained(command.view, instance, kind);
    }
  }

  void Lookup(const Command& command) {
    const View through =
        views.FindBase(command.line, command.view, "lookup", "LookupInterface");
    Traced(Call(command, Operation::kLookupInterface,
                {{"interface", InterfaceValue(command.interfaceId)}}),
           [&] {
             LookedUp(command,
                      through.Base()->LookupInterface(command.interfaceId));
           });
  }

  // What a lookup answered: the view, bound to NAME if the script gave one.
  void LookedUp(const Command& command, void* answer) {
    answered = answer;
    last.instanceWritten = true;
    if (answer == nullptr) {
      return;
    }
    const ViewKind kind = KindOf(command.interfaceId);
    last.viewKind = KindName(kind);
    last.instance = views.NameOf(answer, kind);
    if (!command.name.empty()) {
      views.Bind(command.name, answer, kind, 0,
                 kind == ViewKind::kAddRef ? command.view : std::string());
      last.bound = command.name;
    }
    if (!last.instance) {
      last.instance = command.name.empty() ? "an unnamed view" : command.name;
    }
  }

  void AddRef(const Command& command) {
    const View& view =
        views.Find(command.line, command.view, ViewKind::kAddRef, "addref");
    Traced(Call(command, Operation::kAddRef, {}), [&] {
      last.count = static_cast<VEKAddRef*>(view.pointer)->AddRef();
      last.references = views.Added(command.view);
    });
  }

  // Gives one reference back through `name`; `line` 0 is the end of the
  // run, when it is one end event. Returns whether Release returned.
  bool Release(int line, const std::string& name) {
    const View view = views.FindBase(line, name, "release", "Release");
    Event call;
    call.kind = line > 0 ? EventKind::kCall : EventKind::kEnd;
    call.line = line > 0 ? std::optional<int>(line) : std::nullopt;
    call.operation = Operation::kRelease;
    call.view = name;
    if (line > 0) {
      Traced(std::move(call), [&] {
        view.Base()->Release();
        Released(line, name, last);
      });
      return !last.threw;
    }
    try {
      view.Base()->Release();
      Released(line, name, call);
    } catch (...) {
      call.threw = CurrentException();
    }
    const bool returned = !call.threw;
    events.Emit(std::move(call));
    return returned;
  }

  void Released(int line, const std::string& name, Event& result) {
    result.references = views.Released(line, name);
    result.destroyed = result.references == 0;
    if (result.destroyed) {
      // A provider attached to a later manager must not call this one.
      providers.StopCalling();
    }
  }

  void ProviderCall(const Command& command) {
    const bool attach = command.op == Op::kAttach;
    auto* view = Find<VEKPowerStateServiceProvider>(
        command, command.view, ViewKind::kProvider,
        attach ? "attach" : "detach");
    const Device device{command.keyHigh, command.keyLow};
    Fields args = {{"keyHigh", Int(device.keyHigh)},
                   {"keyLow", Int(device.keyLow)}};
    const bool named = !command.name.empty();
    if (attach) {
      args.emplace_back("callback",
                        named ? Value::Text(command.name) : Value::Null());
    }
    PowerStateCallback* callback =
        attach && named ? providers.CallbackFor(command.name, device) : nullptr;
    Traced(
        Call(command,
             attach ? Operation::kAttachProvider : Operation::kDetachProvider,
             std::move(args), device),
        [&] {
          last.status =
              attach ? view->AttachProvider(device.keyHigh, device.keyLow,
                                            callback)
                     : view->DetachProvider(device.keyHigh, device.keyLow);
        });
  }

  void RegisterCall(const Command& command) {
    auto* view = Find<VEKPowerStateServiceClient>(
        command, command.view, ViewKind::kClient, "register");
    std::int32_t id = unwritten;
    std::int32_t* into = command.nullOut ? nullptr : &id;
    const Device device{command.keyHigh, command.keyLow};
    Fields args = {{"keyHigh", Int(device.keyHigh)},
                   {"keyLow", Int(device.keyLow)}};
    if (command.hasValue) {
      args.emplace_back("state", Int(command.value));
    }
    args.insert(
        args.end(),
        {{"reserved1", Int(command.reserved1)},
         {"reserved2", Int(command.reserved2)},
         {"clientId", command.nullOut ? Value::Null() : Value::Text("&id")}});
    // The id is known to be written, even when the call threw after it.
    const auto noteId = [&] {
      last.bound = command.name;
      if (id != unwritten) {
        last.id = id;
        clients.Registered(command.name, id, device);
      }
    };
    const Operation operation =
        command.hasValue ? Operation::kRegisterWithState : Operation::kRegister;
    Traced(Call(command, operation, std::move(args), device), [&] {
      try {
        last.status =
            command.hasValue
                ? view->RegisterWithState(device.keyHigh, device.keyLow,
                                          command.value, command.reserved1,
                                          command.reserved2, into)
                : view->Register(device.keyHigh, device.keyLow,
                                 command.reserved1, command.reserved2, into);
      } catch (...) {
        noteId();
        throw;
      }
      noteId();
    });
  }

  void ClientCall(const Command& command) {
    const CallsOp op = command.op == Op::kSet     ? CallsOp::kSet
                       : command.op == Op::kClear ? CallsOp::kClear
                                                  : CallsOp::kGet;
    const char* const kWords[] = {"get", "set", "clear"};
    auto* view = Find<VEKPowerStateServiceClient>(
        command, command.view, ViewKind::kClient, kWords[static_cast<int>(op)]);
    const std::int32_t id = clients.Id(command.line, command.client);
    Event call = RequestEvent(op, id,
                              op == CallsOp::kSet ? Int(command.value)
                              : command.nullOut   ? Value::Null()
                                                  : Value::Text("&state"));
    call.line = command.line;
    call.view = command.view;
    call.client = command.client.name;
    call.device = clients.DeviceOf(id);
    Traced(std::move(call), [&] {
      std::int32_t state = unwritten;
      last.status = Request(*view, op, id, command.value,
                            command.nullOut ? nullptr : &state);
      // A state reaches the caller whenever one was written, whatever the
      // status: a provider's QueryState writes one with every status.
      if (state != unwritten) {
        last.state = state;
      }
    });
  }

  void SystemCall(const Command& command) {
    const bool set = command.op == Op::kSystem;
    auto* view = Find<VEKPowerState>(command, command.view, ViewKind::kSystem,
                                     set ? "system" : "overall");
    Traced(Call(command,
                set ? Operation::kSetSystemState : Operation::kGetOverallState,
                set ? Fields{{"state", Int(command.value)}} : Fields{}),
           [&] {
             if (set) {
               last.status = view->SetSystemState(command.value);
             } else {
               last.state = view->GetOverallState();
             }
           });
  }

  const Script& script;
  VEKSessionService::MakeInstanceFunction makeInstance;
  EventStream& events;
  Tracer tracer;
  const std::int32_t unwritten;
  Providers providers;
  Views views;
  Clients clients;
  // The last call's result, and the view it answered (obtain, lookup).
  Event last;
  void* answered = nullptr;
};

}  // namespace
}  // namespace play

int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              EventStream& events, std::ostream& err) {
  // Providers outlive every call: they belong to the runner, which lives
  // until the last reference has been given back.
  return play::Runner(script, makeInstance, events).Run(err);
}

int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              std::ostream& out, std::ostream& err) {
  const std::unique_ptr<EventSink> text = MakeTextRenderer(out, false);
  EventStream events({text.get()});
  return RunScript(script, makeInstance, events, err);
}

}  // namespace vekpm
