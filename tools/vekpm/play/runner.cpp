// SPDX-License-Identifier: Apache-2.0
// Playing a scenario: every call goes through a view the module handed out,
// every callback arrives at a provider of vekpm's own, and each becomes an
// event as it happens. What the events look like printed is the renderers'
// business, not this file's.
#include <algorithm>
#include <limits>
#include <map>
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

class ExpectationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what) {
  throw ExpectationFailed(what);
}

// The module broke its contract where the script relies on it (a view
// handed out as null with STATUS_OK): the play stops, as at a failed
// expectation, not as at a script error.
class ModuleFault : public ScriptError {
 public:
  using ScriptError::ScriptError;
};

enum class ViewKind { kClient, kProvider, kSystem, kAddRef, kOther };

const char* KindName(ViewKind kind) {
  const char* const names[] = {"client", "provider", "system", "addref",
                               "other"};
  return names[static_cast<int>(kind)];
}

ViewKind KindOf(InterfaceId id) {
  return id == INTERFACE_CLIENT || id == INTERFACE_CLIENT_ALIAS ||
                 id == INTERFACE_BASE
             ? ViewKind::kClient
         : id == INTERFACE_PROVIDER    ? ViewKind::kProvider
         : id == INTERFACE_POWER_STATE ? ViewKind::kSystem
         : id == INTERFACE_ADDREF      ? ViewKind::kAddRef
                                       : ViewKind::kOther;
}

// An interface id as an argument: its four-character code when printable,
// else the number.
Value InterfaceValue(InterfaceId id) {
  const std::string code = FourCharacterCode(id);
  return id == 0 || code.find('\\') != std::string::npos ? Int(id)
                                                         : Value::Text(code);
}

struct View {
  void* pointer = nullptr;
  ViewKind kind = ViewKind::kOther;
  // The references obtained through this view that the script still holds.
  int references = 0;
  // The order views were bound in: leftovers go back in that order.
  int order = 0;
  // For a reference-count view, the view it was looked up through: it has
  // no Release, so the references it adds are given back through that one.
  std::string origin;

  VEKBase* Base() const {
    switch (kind) {
      case ViewKind::kClient:
        return static_cast<VEKPowerStateServiceClient*>(pointer);
      case ViewKind::kProvider:
        return static_cast<VEKPowerStateServiceProvider*>(pointer);
      case ViewKind::kSystem:
        return static_cast<VEKPowerState*>(pointer);
      default:
        return static_cast<VEKBase*>(pointer);
    }
  }
};

// The expect lines come last among the commands.
bool IsExpectation(Op op) { return op >= Op::kExpectStatus; }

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

class Runner {
 public:
  Runner(const Script& played, VEKSessionService::MakeInstanceFunction entry,
         EventStream& stream)
      : script(played),
        makeInstance(entry),
        events(stream),
        tracer(stream),
        unwritten(Sentinel(played)) {}

  int Run(std::ostream& err) {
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
          Expect(command);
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
    }
  }

  // A call that returns a status, and nothing else to trace.
  template <class Body>
  void TracedStatus(Event call, Body&& body) {
    Traced(std::move(call), [&] { last.status = body(); });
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

  // The view named `name`, which must be of `kind` unless that is kOther.
  const View& FindView(int line, const std::string& name, ViewKind kind,
                       const char* operation) const {
    const auto found = views.find(name);
    if (found != views.end()) {
      if (kind != ViewKind::kOther && found->second.kind != kind) {
        throw ScriptError(line, "'" + name + "' is a " +
                                    ViewKindText(KindName(found->second.kind)) +
                                    "; " + operation + " needs a " +
                                    ViewKindText(KindName(kind)));
      }
      return found->second;
    }
    const auto gone = released.find(name);
    if (gone != released.end()) {
      throw ScriptError(line, "view '" + name +
                                  "' is gone: the last reference was given "
                                  "back on line " +
                                  std::to_string(gone->second) +
                                  "; expected a view obtained since");
    }
    const auto null = nullViews.find(name);
    if (null != nullViews.end()) {
      throw ModuleFault(line, "view '" + name +
                                  "' is null: MakeInstance on line " +
                                  std::to_string(null->second) +
                                  " returned STATUS_OK and wrote null, against "
                                  "the module's contract");
    }
    throw ScriptError(line, "no view named '" + name +
                                "'; expected a name bound by an earlier "
                                "successful obtain or lookup");
  }

  template <class Interface>
  Interface* Find(const Command& command, const std::string& name,
                  ViewKind kind, const char* operation) const {
    return static_cast<Interface*>(
        FindView(command.line, name, kind, operation).pointer);
  }

  // Binds `name` to a view. Every view is one of the one shared manager, so
  // references held through a name stay with it when it is bound again;
  // a reference-count view has no Release and leaves them to its origin.
  void Bind(const std::string& name, void* pointer, ViewKind kind, int added,
            const std::string& origin) {
    int held = views[name].references + added;
    if (kind == ViewKind::kAddRef && held > 0) {
      views[origin].references += held;
      held = 0;
    }
    views[name] = View{pointer, kind, held, ++bindings, origin};
    released.erase(name);
  }

  void ConfigureProvider(const Command& command) {
    std::unique_ptr<ScriptedProvider>& slot = providers[command.name];
    if (!slot) {
      slot = std::make_unique<ScriptedProvider>(command.name);
    }
    ScriptedProvider& provider = *slot;
    if (command.setReports) {
      provider.reportsTold = command.reportsTold;
      provider.reports = command.reports;
    }
    if (command.setStatus) {
      provider.status = command.status;
    }
    if (command.setCalls) {
      provider.calls.clear();
      for (const CallbackCall& call : command.calls) {
        auto* view = Find<VEKPowerStateServiceClient>(
            command, call.view, ViewKind::kClient, "calls");
        const std::int32_t client = ClientId(command.line, call.client);
        provider.calls.push_back({call, view, client, DeviceOf(client)});
      }
    }
    if (command.throws != Throws::kUnchanged) {
      provider.throwOnChange =
          command.throws == Throws::kChange || command.throws == Throws::kBoth;
      provider.throwOnQuery =
          command.throws == Throws::kQuery || command.throws == Throws::kBoth;
    }
    Event event = LineEvent(EventKind::kProvider, command);
    event.provider = command.name;
    event.settings = provider.Settings();
    events.Emit(std::move(event));
  }

  std::optional<Device> DeviceOf(std::int32_t id) const {
    const auto found = devices.find(id);
    return found == devices.end() ? std::nullopt
                                  : std::optional<Device>(found->second);
  }

  std::int32_t ClientId(int line, const ClientRef& client) const {
    if (client.name.empty()) {
      return client.id;
    }
    const auto found = clients.find(client.name);
    if (found == clients.end()) {
      throw ScriptError(line, "no client named '" + client.name +
                                  "'; expected a name bound by an earlier "
                                  "register ... as " +
                                  client.name);
    }
    return found->second;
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
      nullViews[command.view] = command.line;
    }
    if (instance == nullptr || !written) {
      return;
    }
    last.instance = ok ? command.view : "?";
    if (ok) {
      const ViewKind kind = KindOf(command.interfaceId);
      nullViews.erase(command.view);
      Bind(command.view, instance, kind, 1, "");
      last.viewKind = KindName(kind);
      last.references = ++references;
    }
  }

  void Lookup(const Command& command) {
    const View through =
        FindView(command.line, command.view, ViewKind::kOther, "lookup");
    if (through.kind == ViewKind::kAddRef) {
      throw ScriptError(command.line,
                        "'" + command.view +
                            "' is a reference-count view, which has no "
                            "LookupInterface; expected another view");
    }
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
    // The name of a bound view that is `answer` seen as `kind`, if any.
    for (const auto& entry : views) {
      if (entry.second.pointer == answer && entry.second.kind == kind) {
        last.instance = entry.first;
        break;
      }
    }
    if (!command.name.empty()) {
      Bind(command.name, answer, kind, 0,
           kind == ViewKind::kAddRef ? command.view : std::string());
      last.bound = command.name;
    }
    if (!last.instance) {
      last.instance = command.name.empty() ? "an unnamed view" : command.name;
    }
  }

  void AddRef(const Command& command) {
    const View& view =
        FindView(command.line, command.view, ViewKind::kAddRef, "addref");
    Traced(Call(command, Operation::kAddRef, {}), [&] {
      last.count = static_cast<VEKAddRef*>(view.pointer)->AddRef();
      views[view.origin.empty() ? command.view : view.origin].references += 1;
      last.references = ++references;
    });
  }

  // Gives one reference back through `name`; `line` 0 is the end of the
  // run, when it is one end event. Returns whether Release returned.
  bool Release(int line, const std::string& name) {
    const View view = FindView(line, name, ViewKind::kOther, "release");
    if (view.kind == ViewKind::kAddRef) {
      throw ScriptError(line, "'" + name +
                                  "' is a reference-count view, which has no "
                                  "Release; expected another view");
    }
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
    --references;
    int& held = views[name].references;
    if (held > 0) {
      --held;
    } else {
      // Taken from another view that holds one.
      for (auto& entry : views) {
        if (entry.first != name && entry.second.references > 0) {
          --entry.second.references;
          break;
        }
      }
    }
    result.references = references;
    result.destroyed = references == 0;
    if (references == 0) {
      // The script held every reference: this was the last one, and every
      // view it had now points at a destroyed manager.
      for (const auto& entry : views) {
        released[entry.first] = line;
      }
      views.clear();
      // A provider attached to a later manager must not call this one.
      for (auto& entry : providers) {
        entry.second->calls.clear();
      }
    }
  }

  // Each reference still held goes back through the view it was obtained
  // through, in the order the views were bound.
  void GiveBackLeftovers() {
    std::vector<std::pair<int, std::string>> order;
    for (const auto& entry : views) {
      order.emplace_back(entry.second.order, entry.first);
    }
    std::sort(order.begin(), order.end());
    for (const auto& entry : order) {
      while (references > 0) {
        const auto found = views.find(entry.second);
        if (found == views.end() || found->second.references <= 0) {
          break;
        }
        if (!Release(0, entry.second)) {
          return;
        }
      }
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
    if (!attach) {
      TracedStatus(
          Call(command, Operation::kDetachProvider, std::move(args), device),
          [&] { return view->DetachProvider(device.keyHigh, device.keyLow); });
      return;
    }
    PowerStateCallback* callback = nullptr;
    if (!command.name.empty()) {
      // The parser made sure a provider line for it came first.
      std::unique_ptr<DeviceCallback>& slot =
          callbacks[{command.name, {device.keyHigh, device.keyLow}}];
      if (!slot) {
        slot = std::make_unique<DeviceCallback>(*providers.at(command.name),
                                                device, tracer);
      }
      callback = slot.get();
    }
    args.emplace_back("callback", command.name.empty()
                                      ? Value::Null()
                                      : Value::Text(command.name));
    TracedStatus(
        Call(command, Operation::kAttachProvider, std::move(args), device),
        [&] {
          return view->AttachProvider(device.keyHigh, device.keyLow, callback);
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
        devices[id] = device;
        if (!command.name.empty()) {
          clients[command.name] = id;
        }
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
    const Op op = command.op;
    auto* view = Find<VEKPowerStateServiceClient>(command, command.view,
                                                  ViewKind::kClient,
                                                  op == Op::kSet     ? "set"
                                                  : op == Op::kClear ? "clear"
                                                                     : "get");
    const std::int32_t id = ClientId(command.line, command.client);
    Event call = Call(command,
                      op == Op::kSet     ? Operation::kSetRequest
                      : op == Op::kClear ? Operation::kClearRequest
                                         : Operation::kGetDeviceState,
                      {{"clientId", Int(id)}}, DeviceOf(id));
    call.client = command.client.name;
    if (op == Op::kSet) {
      call.args.emplace_back("state", Int(command.value));
      TracedStatus(std::move(call),
                   [&] { return view->SetRequest(id, command.value); });
      return;
    }
    if (op == Op::kClear) {
      TracedStatus(std::move(call), [&] { return view->ClearRequest(id); });
      return;
    }
    call.args.emplace_back(
        "state", command.nullOut ? Value::Null() : Value::Text("&state"));
    Traced(std::move(call), [&] {
      std::int32_t state = unwritten;
      last.status =
          view->GetDeviceState(id, command.nullOut ? nullptr : &state);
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
    if (set) {
      TracedStatus(Call(command, Operation::kSetSystemState,
                        {{"state", Int(command.value)}}),
                   [&] { return view->SetSystemState(command.value); });
      return;
    }
    Traced(Call(command, Operation::kGetOverallState, {}),
           [&] { last.state = view->GetOverallState(); });
  }

  // ", but line N" and what it did instead: what it threw, else `otherwise`.
  std::string ButLine(const std::string& otherwise) const {
    return ", but line " + std::to_string(last.line.value_or(0)) +
           (last.threw
                ? " threw " + last.threw->kind + " (" + last.threw->what + ")"
                : otherwise);
  }

  // What the last call delivered, `got` (none: ButLine says what it did),
  // against what the expect line wants.
  void Compare(const std::string& expected,
               const std::optional<std::string>& got, const std::string& wanted,
               const std::string& otherwise) const {
    if (!got) {
      Fail(expected + ButLine(otherwise));
    }
    if (*got != wanted) {
      Fail(expected + ", got " + *got);
    }
  }

  void Expect(const Command& command) {
    const std::string value = std::to_string(command.value);
    const Status status = last.status.value_or(STATUS_OK);
    const auto text = [](const std::optional<std::int32_t>& number) {
      return number ? std::optional<std::string>(std::to_string(*number))
                    : std::nullopt;
    };
    switch (command.op) {
      case Op::kExpectStatus:
        return Compare("expected " + StatusText(command.value),
                       last.threw
                           ? std::nullopt
                           : std::optional<std::string>(StatusText(status)),
                       StatusText(command.value), "");
      case Op::kExpectState:
      case Op::kExpectId:
        return Compare((command.op == Op::kExpectState ? "expected state "
                                                       : "expected id ") +
                           value,
                       text(last.id ? last.id : last.state), value,
                       " delivered none (" + StatusText(status) + ")");
      case Op::kExpectCount:
        return Compare("expected count " + value, text(last.count), value,
                       " returned no count");
      case Op::kExpectTold: {
        std::vector<std::int32_t> told;
        told.swap(providers.at(command.name)->told);
        if (told != command.states) {
          Fail(command.name + " expected to be told " + States(command.states) +
               " since the last check, was told " + States(told));
        }
        return;
      }
      case Op::kExpectQueried: {
        const int queries =
            std::exchange(providers.at(command.name)->queries, 0);
        if (queries != command.value) {
          Fail(command.name + " expected to be queried " +
               Times(command.value) + " since the last check, was queried " +
               Times(queries));
        }
        return;
      }
      case Op::kExpectInstance:
        return ExpectInstance(command);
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

  // expect instance null | nonnull | VIEW
  void ExpectInstance(const Command& command) {
    if (!last.instanceWritten) {
      Fail("expected an instance" + ButLine(" answered none"));
    }
    const std::string seen = answered == nullptr ? "null" : "a view";
    if (command.name == "null" || command.name == "nonnull") {
      if ((answered == nullptr) != (command.name == "null")) {
        Fail("expected " + command.name + ", got " + seen);
      }
      return;
    }
    const View& view =
        FindView(command.line, command.name, ViewKind::kOther, "expect");
    if (answered != view.pointer) {
      Fail("expected the view " + command.name + ", got " +
           (answered == nullptr ? "null" : "another object"));
    }
  }

  const Script& script;
  VEKSessionService::MakeInstanceFunction makeInstance;
  EventStream& events;
  Tracer tracer;
  const std::int32_t unwritten;
  std::map<std::string, std::unique_ptr<ScriptedProvider>> providers;
  std::map<std::pair<std::string, std::pair<std::int32_t, std::int32_t>>,
           std::unique_ptr<DeviceCallback>>
      callbacks;
  std::map<std::string, View> views;
  int bindings = 0;
  // Views that went with the last reference, and the line it happened on.
  std::map<std::string, int> released;
  // Names whose obtain returned STATUS_OK with a null view, by its line.
  std::map<std::string, int> nullViews;
  std::map<std::string, std::int32_t> clients;
  // The device each id handed out was registered for.
  std::map<std::int32_t, Device> devices;
  // References the script holds on the shared manager.
  int references = 0;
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
