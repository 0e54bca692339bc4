// SPDX-License-Identifier: Apache-2.0
// Playing a scenario: every call goes through a view the module handed out,
// every callback arrives at a provider of vekpm's own, and each becomes an
// event as it happens. What the events look like printed is the renderers'
// business, not this file's.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vek/session_service.h"
#include "vekpm/event.h"
#include "vekpm/render.h"
#include "vekpm/scenario.h"
#include "vekpm/table.h"

namespace vekpm {

namespace {

// The join prints a separator from the second state on, so {1, 2, 2} reads "1 2 2", repeats
// included. An empty list becomes a word because failure messages put the result straight after
// "told".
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

// Run uses this to count the checks that held. An expectation op left out of the list would still
// be played through the default case of Play, but the summary would not count it.
bool IsExpectation(Op op) {
  return op == Op::kExpectStatus || op == Op::kExpectState ||
         op == Op::kExpectId || op == Op::kExpectTold ||
         op == Op::kExpectQueried || op == Op::kExpectThrew ||
         op == Op::kExpectInstance || op == Op::kExpectCount;
}

// Only 1 has a word of its own: 0 gives "0 times" and 2 gives "2 times".
std::string Times(int count) {
  return count == 1 ? "once" : std::to_string(count) + " times";
}

// An interface id as an argument: its four-character code when printable,
// else the number.
Value InterfaceValue(InterfaceId id) {
  const std::string code = FourCharacterCode(id);
  // A backslash anywhere in the code sends the id to the number form, and so does 0 whatever its
  // code looks like.
  if (id == 0 || code.find('\\') != std::string::npos) {
    return Value::Integer(id);
  }
  return Value::Text(code);
}

Value Int(std::int64_t number) { return Value::Integer(number); }

// The exception a provider configured to throw raises.
class ProviderFailure : public std::runtime_error {
 public:
  explicit ProviderFailure(const std::string& what)
      : std::runtime_error(what) {}
};

// What left a call: call only inside a catch block.
Thrown CurrentException() {
  // The bare rethrow raises the exception being handled again so that its type can be matched
  // here. With no exception in flight it would end the process through std::terminate, hence the
  // rule about catch blocks.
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

// Produces the events of calls and callbacks, nested: each knows its depth
// and the call or callback it happened in.
class Tracer {
 public:
  explicit Tracer(EventStream& stream) : events(stream) {}

  void Emit(Event event) { events.Emit(std::move(event)); }

  // The script line whose call is being played: callbacks and results carry
  // it too.
  void Line(int line) { current = line; }

  // Opens a call or callback and keeps its event number and operation name on the stack until End
  // takes them off. Each Begin needs exactly one End, also when an exception passes through, or
  // later events get the wrong depth and parent.
  void Begin(Event event) {
    // A callback arrives without a line of its own and takes that of the call being played.
    // Nothing is filled in while no line has been set.
    if (!event.line && current > 0) {
      event.line = current;
    }
    // The depth is the number of calls still open. A scripted SetRequest is at 0, the
    // OnStateChanged it causes at 1, and a GetDeviceState made from inside that callback at 2.
    event.depth = static_cast<int>(open.size());
    if (!open.empty()) {
      event.parent = open.back().first;
    }
    // The name is copied first because the event is moved away in the next statement, and End
    // needs the name for the result.
    const std::string op = event.op;
    open.emplace_back(events.Emit(std::move(event)), op);
  }

  // Ends the innermost open call or callback with `result`.
  void End(Event result) {
    result.kind = EventKind::kResult;
    if (current > 0) {
      result.line = current;
    }
    result.of = open.back().first;
    result.op = open.back().second;
    // The entry is popped before the depth is taken, so a result has the same depth and parent as
    // the event that opened it: with three entries open, the innermost began at 2 and its result
    // is also at 2.
    open.pop_back();
    result.depth = static_cast<int>(open.size());
    if (!open.empty()) {
      result.parent = open.back().first;
    }
    events.Emit(std::move(result));
  }

  // Closes the innermost call with the exception in place of a status or a value.
  void EndThrown(const Thrown& thrown) {
    Event result;
    result.threw = thrown;
    End(std::move(result));
  }

 private:
  EventStream& events;
  std::vector<std::pair<std::int64_t, std::string>> open;
  int current = 0;
};

// A provider whose answers the script sets. By default it reports the state
// it was last told, with STATUS_OK, as an obedient driver would.
class ScriptedProvider {
 public:
  explicit ScriptedProvider(std::string providerName)
      : name(std::move(providerName)) {}

  const std::string name;
  // While this is set, QueryState answers with lastTold and `reports` is ignored.
  bool reportsTold = true;
  std::int32_t reports = 0;
  Status status = STATUS_OK;
  bool throwOnChange = false;
  bool throwOnQuery = false;

  // provider ... calls VIEW CLIENT: the GetDeviceState OnStateChanged makes.
  VEKPowerStateServiceClient* callsView = nullptr;
  std::string callsViewName;
  std::int32_t callsClient = 0;
  std::string callsClientName;
  // Serves the trace only: the call itself passes callsClient. It is empty when the id was not
  // handed out by an earlier register.
  std::optional<Device> callsDevice;
  // calls set: SetRequest(callsClient, callsState) instead.
  bool callsSet = false;
  std::int32_t callsState = 0;

  // Kept apart from `told`, which a check empties: a provider goes on reporting its last state
  // after the check. Before the first callback it reports 0.
  std::int32_t lastTold = 0;
  // Since the script last checked.
  std::vector<std::int32_t> told;
  // Counts queries for all devices of this provider together, as `told` does for states, because
  // their callbacks share one provider object.
  int queries = 0;

  void StopCalling() {
    callsView = nullptr;
    callsViewName.clear();
  }

  // Lists the provider's whole configuration after a provider line, including what that line left
  // as it was. The calls... entries beyond the view appear only while a view is set.
  Fields Settings() const {
    Fields settings;
    settings.emplace_back("reports",
                          reportsTold ? Value::Text("told") : Int(reports));
    settings.emplace_back("status", Int(status));
    settings.emplace_back("throws",
                          Value::Text(throwOnChange && throwOnQuery ? "both"
                                      : throwOnChange               ? "change"
                                      : throwOnQuery                ? "query"
                                                                    : "never"));
    settings.emplace_back("callsView", callsView != nullptr
                                           ? Value::Text(callsViewName)
                                           : Value::Null());
    if (callsView != nullptr) {
      if (callsSet) {
        settings.emplace_back("callsOp", Value::Text("SetRequest"));
        settings.emplace_back("callsState", Int(callsState));
      }
      settings.emplace_back("callsClient", Int(callsClient));
      // The name is empty when the script gave the client as a plain number, and the id alone is
      // listed then.
      if (!callsClientName.empty()) {
        settings.emplace_back("callsClientName", Value::Text(callsClientName));
      }
    }
    return settings;
  }
};

// The callback vekpm attaches for one provider and one device: the module
// tells a callback nothing of the device, so each device gets its own, and
// the trace can name it.
class DeviceCallback final : public PowerStateCallback {
 public:
  // Holds references to the provider and the tracer, so both must outlive the callback. The runner
  // keeps providers behind unique_ptr, which leaves their addresses unchanged as its map grows.
  DeviceCallback(ScriptedProvider& scripted, Device attached, Tracer& output)
      : provider(scripted), device(attached), tracer(output) {}

  void OnStateChanged(std::int32_t state) override {
    // The state is recorded before anything can throw, so a provider set to throw still counts as
    // told and reports this state when queried later.
    provider.lastTold = state;
    provider.told.push_back(state);
    tracer.Begin(Callback("OnStateChanged", {{"state", Int(state)}}));
    try {
      // The call into the module comes before the configured throw. If that call throws, its
      // exception is the one that leaves, and the provider's own is not raised.
      if (provider.callsView != nullptr) {
        CallBack();
      }
      if (provider.throwOnChange) {
        throw ProviderFailure(provider.name + " failed in OnStateChanged");
      }
    } catch (...) {
      // The callback's events are closed here before the exception goes on into the module.
      // Without this the tracer would still hold the callback as open, and the module call's
      // result would be matched to it.
      tracer.EndThrown(CurrentException());
      throw;
    }
    tracer.End(Event{});
  }

  Status QueryState(std::int32_t* state) override {
    // Counted before the throw, so a query that fails this way is still one for "expect queried".
    ++provider.queries;
    tracer.Begin(Callback("QueryState", {{"state", Value::Text("&state")}}));
    // The throw comes before the write through `state`, so the caller's variable is left untouched
    // in that case.
    if (provider.throwOnQuery) {
      try {
        throw ProviderFailure(provider.name + " failed in QueryState");
      } catch (...) {
        tracer.EndThrown(CurrentException());
        throw;
      }
    }
    *state = provider.reportsTold ? provider.lastTold : provider.reports;
    // The state is written and traced with whatever status is configured, so a provider can answer
    // with a failing status and a state at once.
    Event result;
    result.state = *state;
    result.status = provider.status;
    tracer.End(std::move(result));
    return provider.status;
  }

 private:
  // Leaves the line unset: Tracer::Begin fills in the line of the scripted call that led here.
  Event Callback(const char* op, Fields args) const {
    Event event;
    event.kind = EventKind::kCallback;
    event.op = op;
    event.provider = provider.name;
    event.device = device;
    event.args = std::move(args);
    return event;
  }

  // What a provider must not do for its own device: the exception the
  // module raises then leaves through this callback.
  void CallBack() {
    Event call;
    call.kind = EventKind::kCall;
    // One flag picks the operation, its second argument and the function called further down, so
    // the three have to agree for the trace to show what was really called.
    call.op = provider.callsSet ? "SetRequest" : "GetDeviceState";
    call.view = provider.callsViewName;
    call.client = provider.callsClientName;
    call.device = provider.callsDevice;
    call.args = {{"clientId", Int(provider.callsClient)},
                 {"state", provider.callsSet ? Int(provider.callsState)
                                             : Value::Text("&state")}};
    tracer.Begin(std::move(call));
    std::int32_t read = 0;
    Status result = STATUS_OK;
    try {
      result =
          provider.callsSet
              ? provider.callsView->SetRequest(provider.callsClient,
                                               provider.callsState)
              : provider.callsView->GetDeviceState(provider.callsClient, &read);
    } catch (...) {
      // Ends only this inner call. The rethrow reaches the handler in OnStateChanged, which ends
      // the callback in turn, so one exception yields a result at each level it passes.
      tracer.EndThrown(CurrentException());
      throw;
    }
    Event done;
    done.status = result;
    if (!provider.callsSet) {
      done.state = read;
    }
    tracer.End(std::move(done));
  }

  ScriptedProvider& provider;
  const Device device;
  Tracer& tracer;
};

// The kind records which type a view's untyped pointer is cast back to. As an argument to
// FindView, kOther means that a view of any kind will do.
enum class ViewKind { kClient, kProvider, kSystem, kAddRef, kOther };

const char* KindName(ViewKind kind) {
  switch (kind) {
    case ViewKind::kClient:
      return "client";
    case ViewKind::kProvider:
      return "provider";
    case ViewKind::kSystem:
      return "system";
    case ViewKind::kAddRef:
      return "addref";
    default:
      return "other";
  }
}

std::string KindText(ViewKind kind) { return ViewKindText(KindName(kind)); }

// The alias and the base id count as client views, so AsBase casts those pointers as client ones
// and set, get and register accept them. An id that is not listed gives kOther, which those
// operations refuse.
ViewKind KindOf(InterfaceId id) {
  if (id == INTERFACE_CLIENT || id == INTERFACE_CLIENT_ALIAS ||
      id == INTERFACE_BASE) {
    return ViewKind::kClient;
  }
  if (id == INTERFACE_PROVIDER) return ViewKind::kProvider;
  if (id == INTERFACE_POWER_STATE) return ViewKind::kSystem;
  if (id == INTERFACE_ADDREF) return ViewKind::kAddRef;
  return ViewKind::kOther;
}

struct View {
  // Untyped, so it may only be used after a cast that fits `kind`.
  void* pointer = nullptr;
  ViewKind kind = ViewKind::kOther;
  // The references obtained through this view that the script still holds.
  int references = 0;
  // The order views were bound in: leftovers go back in that order.
  int order = 0;
  // For a reference-count view, the view it was looked up through: it has
  // no Release, so the references it adds are given back through that one.
  std::string origin;
};

// What the last call did, for the expect lines after it.
struct Outcome {
  // Stays 0 until a call is played; Begin sets it, and failure messages name it.
  int line = 0;
  std::optional<Thrown> threw;
  // The has... flags tell an answer from a default: a status of STATUS_OK or a value of 0 is also
  // what these fields hold when the call delivered nothing.
  bool hasStatus = false;
  Status status = STATUS_OK;
  bool hasValue = false;
  std::int32_t value = 0;
  // lookup, obtain: what was answered (null or a view's pointer).
  bool hasInstance = false;
  void* instance = nullptr;
  // addref
  bool hasCount = false;
  std::int32_t count = 0;
};

// Kept apart from ScriptError because the two end a run differently: this one gives
// kExitCheckFailed, a script error gives kExitUsage.
class ExpectationFailed : public std::runtime_error {
 public:
  explicit ExpectationFailed(const std::string& what)
      : std::runtime_error(what) {}
};

std::string ThrownText(const Thrown& thrown) {
  return "threw " + thrown.kind + " (" + thrown.what + ")";
}

// A value no out parameter is left at by a module that writes one: the
// smallest 32-bit number the script does not mention. A module writing
// exactly it would read as not written.
std::int32_t Sentinel(const Script& script) {
  // A script that mentions neither end of the range gets -2147483648. If it mentions that number
  // the search moves to -2147483647, and so on; it ends because the set holds finitely many
  // numbers.
  std::set<std::int32_t> used = {0, 1};
  for (const Command& command : script.commands) {
    used.insert({command.value, command.reports, command.client.id,
                 command.callsClient.id, command.keyHigh, command.keyLow});
    used.insert(command.states.begin(), command.states.end());
  }
  std::int32_t value = std::numeric_limits<std::int32_t>::min();
  while (used.count(value) != 0) {
    ++value;
  }
  return value;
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

  // Plays the commands in order until one throws or the script ends, then gives references back
  // and emits the summary last. The exit status says which way it ended.
  int Run(std::ostream& err) {
    const Command* current = nullptr;
    int expectations = 0;
    int result = kExitOk;
    try {
      for (const Command& command : script.commands) {
        // Set before the command is played, because ExpectationFailed carries no line and its
        // handler takes the line and source from here. That handler cannot meet null, as only Play
        // raises the exception.
        current = &command;
        Play(command);
        // Reached only when Play returned, so a failed expectation is not counted: two that hold
        // followed by one that fails give 2.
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
      result = kExitUsage;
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

 private:
  void Play(const Command& command) {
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
        // Expect throws when the check fails, so the event below is emitted for a check that held.
        // The event for a failed one comes from the handler in Run.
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

  // ---- Providers ----

  void ConfigureProvider(const Command& command) {
    // The first line for a name creates the provider. Later lines change the same object, and only
    // the settings they mention, since callbacks already attached refer to it.
    std::unique_ptr<ScriptedProvider>& slot = providers[command.name];
    if (!slot) {
      slot.reset(new ScriptedProvider(command.name));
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
      if (command.callsView.empty()) {
        provider.StopCalling();
      } else {
        provider.callsView = static_cast<VEKPowerStateServiceClient*>(
            FindView(command.line, command.callsView, ViewKind::kClient,
                     "calls")
                .pointer);
        provider.callsViewName = command.callsView;
        // The name is resolved to a number now. Registering another client under the same name
        // later does not change which client this provider calls.
        provider.callsClient = ClientId(command.line, command.callsClient);
        provider.callsClientName = command.callsClient.name;
        provider.callsDevice = DeviceOf(provider.callsClient);
        provider.callsSet = command.callsSet;
        provider.callsState = command.callsState;
      }
    }
    // Both flags are set together: a provider that threw from both callbacks and is now set to
    // kChange stops throwing from QueryState.
    if (command.throws != Throws::kUnchanged) {
      provider.throwOnChange =
          command.throws == Throws::kChange || command.throws == Throws::kBoth;
      provider.throwOnQuery =
          command.throws == Throws::kQuery || command.throws == Throws::kBoth;
    }
    Event event;
    event.kind = EventKind::kProvider;
    event.line = command.line;
    event.provider = command.name;
    event.settings = provider.Settings();
    events.Emit(std::move(event));
  }

  ScriptedProvider& FindProvider(const std::string& name) {
    // The parser made sure a provider line for it came first.
    return *providers.at(name);
  }

  // Attaching the same provider to the same device again passes the same callback object, while
  // another device gets a new one. The objects stay in the map for the life of the runner, so the
  // module never holds a pointer to one already freed.
  PowerStateCallback* CallbackFor(const std::string& name, Device device) {
    std::unique_ptr<DeviceCallback>& slot =
        callbacks[{name, {device.keyHigh, device.keyLow}}];
    if (!slot) {
      slot.reset(new DeviceCallback(FindProvider(name), device, tracer));
    }
    return slot.get();
  }

  // ---- Views ----

  // Binds `name` to a view. Every view is one of the one shared manager, so
  // references held through a name stay with it when it is bound again;
  // a reference-count view has no Release and leaves them to its origin.
  void Bind(const std::string& name, void* pointer, ViewKind kind, int added,
            const std::string& origin) {
    View& view = views[name];
    int held = view.references + added;
    if (kind == ViewKind::kAddRef && held > 0) {
      views[origin].references += held;
      held = 0;
    }
    View& bound = views[name];
    bound.pointer = pointer;
    bound.kind = kind;
    bound.references = held;
    // Binding a name again moves it to the end: bind a, b, then a once more, and a has order 3, so
    // b's leftovers go back first.
    bound.order = ++bindings;
    bound.origin = origin;
    // The name is in use again, so FindView must no longer report it as gone.
    released.erase(name);
  }

  Event Call(const Command& command, const char* op) {
    Event call;
    call.kind = EventKind::kCall;
    call.line = command.line;
    call.op = op;
    call.view = command.view;
    return call;
  }

  void Obtain(const Command& command) {
    static char unwrittenView;
    // The address of a local static serves as the "not written" mark. Null cannot, because a
    // module may write null as its answer, and that has to show as written.
    void* instance = &unwrittenView;
    Event call = Call(command, "MakeInstance");
    // MakeInstance is not called through a view. The name in the command is the one to be bound,
    // so it is taken out of the call event.
    call.view.clear();
    call.args = {{"interface", InterfaceValue(command.interfaceId)},
                 {"instance",
                  command.nullOut ? Value::Null() : Value::Text("&instance")}};
    Begin(std::move(call));
    Status status = STATUS_OK;
    // When this is false, Guarded has already recorded the exception and ended the call, so a
    // second End here would close a call that is not open.
    if (!Guarded([&] {
          status = makeInstance(nullptr, nullptr, nullptr, nullptr,
                                command.interfaceId,
                                command.nullOut ? nullptr : &instance);
        })) {
      return;
    }
    last.hasStatus = true;
    last.status = status;
    Event result;
    result.status = status;
    // With a null out parameter there is no answer to read: hasInstance stays false, and a later
    // "expect instance" fails.
    if (command.nullOut) {
      tracer.End(std::move(result));
      return;
    }
    result.instanceWritten = instance != &unwrittenView;
    last.hasInstance = result.instanceWritten;
    last.instance = result.instanceWritten ? instance : nullptr;
    if (instance == nullptr || !result.instanceWritten) {
      tracer.End(std::move(result));
      return;
    }
    result.instance = command.view;
    // Only a non-null answer with STATUS_OK is bound and counted as a reference. A pointer that
    // came with another status is shown as "?" and never released, though "expect instance" can
    // still look at it.
    if (status == STATUS_OK) {
      const ViewKind kind = KindOf(command.interfaceId);
      Bind(command.view, instance, kind, 1, "");
      ++references;
      result.viewKind = KindName(kind);
      result.references = references;
    } else {
      result.instance = "?";
    }
    tracer.End(std::move(result));
  }

  void Lookup(const Command& command) {
    // Any kind is accepted here, and the reference-count view is then turned away with a message
    // that says why, before any event is opened.
    const View through =
        FindView(command.line, command.view, ViewKind::kOther, "lookup");
    if (through.kind == ViewKind::kAddRef) {
      throw ScriptError(command.line,
                        "'" + command.view +
                            "' is a reference-count view, which has no "
                            "LookupInterface; expected another view");
    }
    Event call = Call(command, "LookupInterface");
    call.args = {{"interface", InterfaceValue(command.interfaceId)}};
    Begin(std::move(call));
    void* answer = nullptr;
    if (!Guarded([&] {
          answer = AsBase(through)->LookupInterface(command.interfaceId);
        })) {
      return;
    }
    last.hasInstance = true;
    last.instance = answer;
    Event result;
    result.instanceWritten = true;
    if (answer != nullptr) {
      const ViewKind kind = KindOf(command.interfaceId);
      result.viewKind = KindName(kind);
      // Looked up before Bind, so an answer that a name already stands for is shown under that
      // name, and the new name appears as `bound`. Without such a name, the new one is used for
      // both.
      result.instance = NameOf(answer, kind);
      if (!command.name.empty()) {
        const std::string origin =
            kind == ViewKind::kAddRef ? command.view : std::string();
        // Adds 0, because a lookup is not counted as a reference. Releasing through a name bound
        // this way uses up one that another name holds.
        Bind(command.name, answer, kind, 0, origin);
        result.bound = command.name;
        if (!result.instance) {
          result.instance = command.name;
        }
      }
      if (!result.instance) {
        result.instance = "an unnamed view";
      }
    }
    tracer.End(std::move(result));
  }

  // The name of a bound view that is `pointer` seen as `kind`, if any.
  std::optional<std::string> NameOf(void* pointer, ViewKind kind) const {
    for (const auto& entry : views) {
      // The kind has to match as well as the pointer, since one address can be known under several
      // kinds. If several names fit, the first in the map's sorted order is returned.
      if (entry.second.pointer == pointer && entry.second.kind == kind) {
        return entry.first;
      }
    }
    return std::nullopt;
  }

  void AddRef(const Command& command) {
    const View& view =
        FindView(command.line, command.view, ViewKind::kAddRef, "addref");
    Begin(Call(command, "AddRef"));
    std::int32_t count = 0;
    if (!Guarded(
            [&] { count = static_cast<VEKAddRef*>(view.pointer)->AddRef(); })) {
      return;
    }
    // Our own tally goes up by one whatever number the module returned; that number is kept
    // separately for "expect count". After one obtain and one addref the tally is 2, so two
    // releases are needed.
    ++references;
    views[view.origin.empty() ? command.view : view.origin].references += 1;
    last.hasCount = true;
    last.count = count;
    Event result;
    result.count = count;
    result.references = references;
    tracer.End(std::move(result));
  }

  const View& FindView(int line, const std::string& name, ViewKind kind,
                       const char* operation) {
    const auto found = views.find(name);
    if (found == views.end()) {
      // A name that went with an earlier manager gets a message with the line of the last release,
      // which says more than "no view named" would.
      const auto gone = released.find(name);
      if (gone != released.end()) {
        throw ScriptError(line, "view '" + name +
                                    "' is gone: the last reference was given "
                                    "back on line " +
                                    std::to_string(gone->second) +
                                    "; expected a view obtained since");
      }
      throw ScriptError(line, "no view named '" + name +
                                  "'; expected a name bound by an earlier "
                                  "successful obtain or lookup");
    }
    // Checked before the caller casts the pointer: a void pointer cast to the wrong interface
    // would call through the wrong table of functions.
    if (kind != ViewKind::kOther && found->second.kind != kind) {
      throw ScriptError(line, "'" + name + "' is a " +
                                  KindText(found->second.kind) + "; " +
                                  operation + " needs a " + KindText(kind));
    }
    return found->second;
  }

  // Gives one reference back through `name`; `line` 0 is the end of the
  // run. Returns whether Release returned.
  bool Release(int line, const std::string& name) {
    const View view = FindView(line, name, ViewKind::kOther, "release");
    if (view.kind == ViewKind::kAddRef) {
      throw ScriptError(line, "'" + name +
                                  "' is a reference-count view, which has no "
                                  "Release; expected another view");
    }
    Event call;
    call.kind = line > 0 ? EventKind::kCall : EventKind::kEnd;
    if (line > 0) {
      call.line = line;
    }
    call.op = "Release";
    call.view = name;
    bool returned = true;
    std::optional<Thrown> thrown;
    if (line > 0) {
      // The event is moved away only in this branch. The other keeps it, to fill in and emit at
      // the bottom.
      Begin(std::move(call));
      returned = Guarded([&] { AsBase(view)->Release(); });
    } else {
      // Not run through Guarded, which would close a call on the tracer although none was opened
      // here, and would overwrite the last outcome.
      try {
        AsBase(view)->Release();
      } catch (...) {
        thrown = CurrentException();
        returned = false;
      }
    }
    // Guarded has already ended the events. The reference stays counted, because only a Release
    // that returned is taken to have given one back.
    if (!returned && line > 0) {
      return false;
    }
    Event result;
    if (returned) {
      --references;
      View& held = views[name];
      // The name may hold none of its own. After "obtain a" and a lookup of b through a, a release
      // through b finds 0 there and takes the 1 from a, so that the sum over the names still
      // equals the total.
      if (held.references > 0) {
        --held.references;
      } else {
        TakeReferenceFromAnother(name);
      }
      result.references = references;
      result.destroyed = references == 0;
      // Clearing the views makes later lines that use them fail as script errors in FindView,
      // before a pointer to the destroyed manager is followed.
      if (references == 0) {
        // The script held every reference: this was the last one, and every
        // view it had now points at a destroyed manager.
        for (const auto& entry : views) {
          released[entry.first] = line;
        }
        views.clear();
        // A provider attached to a later manager must not call this one.
        for (auto& entry : providers) {
          entry.second->StopCalling();
        }
      }
    }
    if (line > 0) {
      tracer.End(std::move(result));
    } else {
      call.references = result.references;
      call.destroyed = result.destroyed;
      call.threw = thrown;
      events.Emit(std::move(call));
    }
    return returned;
  }

  // Takes from the first other name, in sorted order, that still holds one. If none does, nothing
  // changes.
  void TakeReferenceFromAnother(const std::string& name) {
    for (auto& entry : views) {
      if (entry.first != name && entry.second.references > 0) {
        --entry.second.references;
        return;
      }
    }
  }

  // Each pointer is cast to the type it was handed out as, and only then converted to VEKBase. In
  // a class with several bases those parts can lie at different addresses, so a direct cast from
  // void could yield a wrong pointer.
  static VEKBase* AsBase(const View& view) {
    switch (view.kind) {
      case ViewKind::kClient:
        return static_cast<VEKPowerStateServiceClient*>(view.pointer);
      case ViewKind::kProvider:
        return static_cast<VEKPowerStateServiceProvider*>(view.pointer);
      case ViewKind::kSystem:
        return static_cast<VEKPowerState*>(view.pointer);
      default:
        return static_cast<VEKBase*>(view.pointer);
    }
  }

  // Each reference still held goes back through the view it was obtained
  // through, in the order the views were bound.
  void GiveBackLeftovers() {
    // The names are copied out first because the last Release clears `views`, which would
    // invalidate an iterator over it.
    std::vector<std::pair<int, std::string>> order;
    for (const auto& entry : views) {
      order.emplace_back(entry.second.order, entry.first);
    }
    std::sort(order.begin(), order.end());
    for (const auto& entry : order) {
      // With a holding 2 and b holding 1, in that order, the releases go a, a, b. The view is
      // searched for again each time since the previous release may have removed it.
      while (references > 0) {
        const auto found = views.find(entry.second);
        if (found == views.end() || found->second.references <= 0) {
          break;
        }
        // A Release that threw left the count as it was, so trying again could go on forever; the
        // rest is left alone.
        if (!Release(0, entry.second)) {
          return;
        }
      }
    }
  }

  // ---- Calls ----

  void Begin(Event call) {
    // The old outcome goes before the call is made, so an expect line after a call that threw
    // cannot see the status or value of an earlier one.
    last = Outcome{};
    last.line = call.line.value_or(0);
    // Has to be set before the call opens, because callbacks arriving during it take their line
    // from the tracer.
    tracer.Line(last.line);
    tracer.Begin(std::move(call));
  }

  // Runs one call into the module. Returns whether it returned; an exception
  // that left it ends the call's events, unless `keepOpen`, when the caller
  // ends them with what else it knows.
  template <class Body>
  bool Guarded(Body&& body, bool keepOpen = false) {
    // Turns an exception from the module into an outcome the script can check, instead of the end
    // of the run. It catches everything, so script errors have to be raised outside the body,
    // where Run can still see them.
    try {
      body();
      return true;
    } catch (...) {
      last.threw = CurrentException();
    }
    if (!keepOpen) {
      tracer.EndThrown(*last.threw);
    }
    return false;
  }

  // Empty for an id that no register delivered, such as a number written directly in the script;
  // the call is then traced without a device.
  std::optional<Device> DeviceOf(std::int32_t id) const {
    const auto found = devices.find(id);
    if (found == devices.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  void ProviderCall(const Command& command) {
    auto* view = static_cast<VEKPowerStateServiceProvider*>(
        FindView(command.line, command.view, ViewKind::kProvider,
                 command.op == Op::kAttach ? "attach" : "detach")
            .pointer);
    const Device device{command.keyHigh, command.keyLow};
    Status status = STATUS_OK;
    bool returned = false;
    if (command.op == Op::kAttach) {
      // No name means a null callback on purpose, so a script can try how the module answers one.
      PowerStateCallback* callback =
          command.name.empty() ? nullptr : CallbackFor(command.name, device);
      Event call = Call(command, "AttachProvider");
      call.device = device;
      call.args = {
          {"keyHigh", Int(command.keyHigh)},
          {"keyLow", Int(command.keyLow)},
          {"callback",
           command.name.empty() ? Value::Null() : Value::Text(command.name)}};
      Begin(std::move(call));
      returned = Guarded([&] {
        status =
            view->AttachProvider(command.keyHigh, command.keyLow, callback);
      });
    } else {
      Event call = Call(command, "DetachProvider");
      call.device = device;
      call.args = {{"keyHigh", Int(command.keyHigh)},
                   {"keyLow", Int(command.keyLow)}};
      Begin(std::move(call));
      returned = Guarded([&] {
        status = view->DetachProvider(command.keyHigh, command.keyLow);
      });
    }
    // After an exception the call has been ended by Guarded, and `last` holds what was thrown.
    if (returned) {
      last.hasStatus = true;
      last.status = status;
      Event result;
      result.status = status;
      tracer.End(std::move(result));
    }
  }

  void RegisterCall(const Command& command) {
    auto* view = static_cast<VEKPowerStateServiceClient*>(
        FindView(command.line, command.view, ViewKind::kClient, "register")
            .pointer);
    // Starts at the number Sentinel picked, so any other number afterwards shows that the module
    // wrote one. With a null out parameter it is never changed and no id is recorded.
    std::int32_t id = unwritten;
    std::int32_t* into = command.nullOut ? nullptr : &id;
    const Value idArg = command.nullOut ? Value::Null() : Value::Text("&id");
    const Device device{command.keyHigh, command.keyLow};
    Status status = STATUS_OK;
    bool returned = false;
    Event call =
        Call(command, command.hasValue ? "RegisterWithState" : "Register");
    call.device = device;
    if (command.hasValue) {
      call.args = {{"keyHigh", Int(command.keyHigh)},
                   {"keyLow", Int(command.keyLow)},
                   {"state", Int(command.value)},
                   {"reserved1", Int(command.reserved1)},
                   {"reserved2", Int(command.reserved2)},
                   {"clientId", idArg}};
      Begin(std::move(call));
      // Kept open, because the module can write the id and then throw. The shared code at the end
      // puts the exception and the id into one result.
      returned = Guarded(
          [&] {
            status = view->RegisterWithState(command.keyHigh, command.keyLow,
                                             command.value, command.reserved1,
                                             command.reserved2, into);
          },
          true);
    } else {
      call.args = {{"keyHigh", Int(command.keyHigh)},
                   {"keyLow", Int(command.keyLow)},
                   {"reserved1", Int(command.reserved1)},
                   {"reserved2", Int(command.reserved2)},
                   {"clientId", idArg}};
      Begin(std::move(call));
      returned = Guarded(
          [&] {
            status = view->Register(command.keyHigh, command.keyLow,
                                    command.reserved1, command.reserved2, into);
          },
          true);
    }
    Event result;
    // Begin cleared this, so it is empty unless the call just made threw.
    result.threw = last.threw;
    if (returned) {
      last.hasStatus = true;
      last.status = status;
      result.status = status;
    }
    result.bound = command.name;
    // The id is known to be written, even when the call threw after it.
    if (id != unwritten) {
      last.hasValue = true;
      last.value = id;
      result.id = id;
      // Recorded whatever the status was. An id handed out a second time points to its latest
      // device, and a name used again to its latest id.
      devices[id] = device;
      if (!command.name.empty()) {
        clients[command.name] = id;
      }
    }
    tracer.End(std::move(result));
  }

  std::int32_t ClientId(int line, const ClientRef& client) {
    // A number is passed on unchecked, so a script can call the module with an id it never handed
    // out. Only names have to be known.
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

  void ClientCall(const Command& command) {
    const char* operation = command.op == Op::kSet     ? "set"
                            : command.op == Op::kClear ? "clear"
                                                       : "get";
    auto* view = static_cast<VEKPowerStateServiceClient*>(
        FindView(command.line, command.view, ViewKind::kClient, operation)
            .pointer);
    // Resolved before Begin, as the view is: a ScriptError raised while a call is open would leave
    // that call without a result in the trace.
    const std::int32_t id = ClientId(command.line, command.client);
    Status status = STATUS_OK;
    // A module that leaves the state alone is told apart from one that writes 0, which a variable
    // starting at 0 could not show.
    std::int32_t state = unwritten;
    bool returned = false;
    Event call = Call(command, command.op == Op::kSet     ? "SetRequest"
                               : command.op == Op::kClear ? "ClearRequest"
                                                          : "GetDeviceState");
    call.client = command.client.name;
    call.device = DeviceOf(id);
    call.args = {{"clientId", Int(id)}};
    if (command.op == Op::kSet) {
      call.args.emplace_back("state", Int(command.value));
      Begin(std::move(call));
      returned = Guarded([&] { status = view->SetRequest(id, command.value); });
    } else if (command.op == Op::kClear) {
      Begin(std::move(call));
      returned = Guarded([&] { status = view->ClearRequest(id); });
    } else {
      call.args.emplace_back(
          "state", command.nullOut ? Value::Null() : Value::Text("&state"));
      Begin(std::move(call));
      returned = Guarded([&] {
        status = view->GetDeviceState(id, command.nullOut ? nullptr : &state);
      });
    }
    if (!returned) {
      return;
    }
    last.hasStatus = true;
    last.status = status;
    Event result;
    result.status = status;
    // A state reaches the caller whenever one was written, whatever the
    // status: a provider's QueryState writes one with every status.
    if (command.op == Op::kGet && state != unwritten) {
      // Only "get" passes the variable to the module. If it still holds the starting number, a
      // following "expect state" reports that none was delivered.
      last.hasValue = true;
      last.value = state;
      result.state = state;
    }
    tracer.End(std::move(result));
  }

  void SystemCall(const Command& command) {
    auto* view = static_cast<VEKPowerState*>(
        FindView(command.line, command.view, ViewKind::kSystem,
                 command.op == Op::kSystem ? "system" : "overall")
            .pointer);
    Event result;
    if (command.op == Op::kSystem) {
      Status status = STATUS_OK;
      Event call = Call(command, "SetSystemState");
      call.args = {{"state", Int(command.value)}};
      Begin(std::move(call));
      if (!Guarded([&] { status = view->SetSystemState(command.value); })) {
        return;
      }
      last.hasStatus = true;
      last.status = status;
      result.status = status;
    } else {
      // No marker is needed here: the state is the return value, so it exists whenever the call
      // returned. It goes into `value`, where "expect state" finds it, and there is no status.
      std::int32_t overall = 0;
      Begin(Call(command, "GetOverallState"));
      if (!Guarded([&] { overall = view->GetOverallState(); })) {
        return;
      }
      last.hasValue = true;
      last.value = overall;
      result.state = overall;
    }
    tracer.End(std::move(result));
  }

  // ---- Expectations ----

  std::string ThrownOrNone() const {
    return last.threw ? " " + ThrownText(*last.threw) : std::string();
  }

  // Compares one expect line with the outcome of the last call or with what a provider has
  // recorded. It returns when the check holds and throws through Fail when it does not, so each
  // step below may rely on the one before.
  void Expect(const Command& command) {
    switch (command.op) {
      case Op::kExpectStatus:
        // A call that threw has no status to compare, so it is reported with its exception instead
        // of the default status.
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
        // States and ids share one field of the outcome, so the two ops differ only in the wording
        // of the message.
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
        // Copied before clearing, so the message can still show the list and the next check starts
        // from nothing.
        const std::vector<std::int32_t> told = provider.told;
        provider.told.clear();
        // Order and repeats count: told 1, 1 does not satisfy an expected 1. States told for
        // different devices of one provider are in the same list, in the order they arrived.
        if (told != command.states) {
          Fail(command.name + " expected to be told " + States(command.states) +
               " since the last check, was told " + States(told));
        }
        break;
      }
      case Op::kExpectQueried: {
        ScriptedProvider& provider = FindProvider(command.name);
        const int queries = provider.queries;
        // Reset on each check, so the number covers only the time since the previous one: three
        // queries, a check, then one more query make the next check see 1.
        provider.queries = 0;
        if (queries != command.value) {
          Fail(command.name + " expected to be queried " +
               Times(command.value) + " since the last check, was queried " +
               Times(queries));
        }
        break;
      }
      case Op::kExpectInstance:
        ExpectInstance(command);
        break;
      case Op::kExpectCount:
        if (!last.hasCount) {
          Fail("expected count " + std::to_string(command.value) +
               ", but line " + std::to_string(last.line) +
               (last.threw ? ThrownOrNone() : " returned no count"));
        }
        if (last.count != command.value) {
          Fail("expected count " + std::to_string(command.value) + ", got " +
               std::to_string(last.count));
        }
        break;
      // Every expectation without a case above ends up here, so a new one needs its own case or it
      // is checked as a throw.
      default:  // kExpectThrew
        if (!last.threw) {
          Fail("expected line " + std::to_string(last.line) +
               " to throw, but it returned" +
               (last.hasStatus ? " " + StatusText(last.status) : ""));
        }
        // Without a name, any exception will do. With one, it must equal the kind that
        // CurrentException assigned.
        if (!command.name.empty() && command.name != last.threw->kind) {
          Fail("expected it to throw " + command.name + ", but it" +
               ThrownOrNone());
        }
        break;
    }
  }

  // expect instance null | nonnull | VIEW
  void ExpectInstance(const Command& command) {
    if (!last.hasInstance) {
      Fail("expected an instance, but line " + std::to_string(last.line) +
           (last.threw ? ThrownOrNone() : " answered none"));
    }
    const std::string seen =
        last.instance == nullptr ? std::string("null") : "a view";
    if (command.name == "null" || command.name == "nonnull") {
      // Both sides are yes-or-no values, so this fails when they differ. A null answer gives true
      // on the left: it passes for "null" and fails for "nonnull".
      if ((last.instance == nullptr) != (command.name == "null")) {
        Fail("expected " + command.name + ", got " + seen);
      }
      return;
    }
    // The name must still be bound. If the last reference has gone, this is a script error, not a
    // failed expectation.
    const View& view =
        FindView(command.line, command.name, ViewKind::kOther, "expect");
    if (last.instance != view.pointer) {
      Fail("expected the view " + command.name + ", got " +
           (last.instance == nullptr ? std::string("null") : "another object"));
    }
  }

  // Marked noreturn because the checks go on as if their condition held once Fail has not been
  // called.
  [[noreturn]] static void Fail(const std::string& what) {
    throw ExpectationFailed(what);
  }

  const Script& script;
  VEKSessionService::MakeInstanceFunction makeInstance;
  EventStream& events;
  Tracer tracer;
  const std::int32_t unwritten;

  // Declared after the tracer and before the callbacks. Members are destroyed in reverse order, so
  // the callbacks go before the providers and the tracer they refer to.
  std::map<std::string, std::unique_ptr<ScriptedProvider>> providers;
  std::map<std::pair<std::string, std::pair<std::int32_t, std::int32_t>>,
           std::unique_ptr<DeviceCallback>>
      callbacks;
  std::map<std::string, View> views;
  // Only ever counts up, so no two bindings share a number and the order of leftovers is
  // unambiguous.
  int bindings = 0;
  // Views that went with the last reference, and the line it happened on.
  std::map<std::string, int> released;
  // Not cleared with the views when the last reference goes: a name goes on standing for its old
  // number until a register binds it again.
  std::map<std::string, std::int32_t> clients;
  // The device each id handed out was registered for.
  std::map<std::int32_t, Device> devices;
  // References the script holds on the shared manager.
  int references = 0;

  Outcome last;
};

}  // namespace

int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              EventStream& events, std::ostream& err) {
  // Providers outlive every call: they belong to the runner, which lives
  // until the last reference has been given back.
  Runner runner(script, makeInstance, events);
  return runner.Run(err);
}

int RunScript(const Script& script,
              VEKSessionService::MakeInstanceFunction makeInstance,
              std::ostream& out, std::ostream& err) {
  // Declared before the stream, which gets only a plain pointer to it, so the renderer is
  // destroyed after the stream.
  const std::unique_ptr<EventSink> text = MakeTextRenderer(out, false);
  EventStream events({text.get()});
  return RunScript(script, makeInstance, events, err);
}

}  // namespace vekpm
