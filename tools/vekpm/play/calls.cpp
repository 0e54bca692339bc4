// SPDX-License-Identifier: Apache-2.0
// The calls a script makes into the module, and the providers it declares.
#include <memory>
#include <string>
#include <utility>

#include "vekpm/play/runner.h"

namespace vekpm {
namespace play {

// Carries out the script commands that declare providers or call into the module through its
// views. Each call looks up its view by name, describes itself as an event with its arguments,
// runs under the tracer and leaves its outcome in the shared `last`. The runner's maps tie the
// commands together: provider lines fill `providers`, which attaches draw on through `callbacks`,
// and registers fill `clients` and `devices`, which later calls use to turn a name into an id and
// an id into a device. A name therefore has to be declared or bound before it is used.
void Runner::ConfigureProvider(const Command& command) {
  // A second line for the same name finds the same object and changes it in place, so callbacks
  // already built on the provider see the new settings.
  std::unique_ptr<ScriptedProvider>& slot = providers[command.name];
  if (!slot) {
    slot.reset(new ScriptedProvider(command.name));
  }
  ScriptedProvider& provider = *slot;
  // Each group of settings is touched only if the line gave it; the others keep what earlier lines
  // set.
  if (command.setReports) {
    provider.reportsTold = command.reportsTold;
    provider.reports = command.reports;
  }
  if (command.setStatus) {
    provider.status = command.status;
  }
  if (command.setCalls) {
    provider.StopCalling();
    for (const CallbackCall& call : command.calls) {
      ScriptedProvider::Step step;
      step.op = call.op;
      // The view and the client are looked up now, not when the callback runs, so binding the name
      // again later does not change this step. A client name nobody has bound yet stops the script
      // here. The cast is right only because a client view was asked for.
      step.view = static_cast<VEKPowerStateServiceClient*>(
          FindView(command.line, call.view, ViewKind::kClient, "calls")
              .pointer);
      step.viewName = call.view;
      step.client = ClientId(command.line, call.client);
      step.clientName = call.client.name;
      step.catches = call.catches;
      step.device = DeviceOf(step.client);
      step.state = call.state;
      provider.calls.push_back(std::move(step));
    }
  }
  if (command.throws != Throws::kUnchanged) {
    // Any choice but kUnchanged rewrites both flags: kChange sets this one and clears the query
    // one, and kBoth sets the two.
    provider.throwOnChange =
        command.throws == Throws::kChange || command.throws == Throws::kBoth;
    provider.throwOnQuery =
        command.throws == Throws::kQuery || command.throws == Throws::kBoth;
  }
  Event event;
  event.kind = EventKind::kProvider;
  event.line = command.line;
  event.provider = command.name;
  // Taken after the changes, so the event shows the merged settings, including those kept from
  // earlier lines.
  event.settings = provider.Settings();
  events.Emit(std::move(event));
}

// Uses at() because operator[] would add an empty slot for an unknown name, and the dereference
// would then go through null.
ScriptedProvider& Runner::FindProvider(const std::string& name) {
  // The parser made sure a provider line for it came first.
  return *providers.at(name);
}

// Keeps one callback per provider and device, so attaching the same pair again passes the same
// pointer. The map owns it; the caller only borrows it.
PowerStateCallback* Runner::CallbackFor(const std::string& name,
                                        Device device) {
  std::unique_ptr<DeviceCallback>& slot =
      callbacks[{name, {device.keyHigh, device.keyLow}}];
  if (!slot) {
    slot.reset(new DeviceCallback(FindProvider(name), device, tracer));
  }
  return slot.get();
}

// Knows only ids that a register here has written. A script may use any number as an id, and then
// the event simply has no device.
std::optional<Device> Runner::DeviceOf(std::int32_t id) const {
  const auto found = devices.find(id);
  if (found == devices.end()) {
    return std::nullopt;
  }
  return found->second;
}

void Runner::ProviderCall(const Command& command) {
  auto* view = static_cast<VEKPowerStateServiceProvider*>(
      FindView(command.line, command.view, ViewKind::kProvider,
               command.op == Op::kAttach ? "attach" : "detach")
          .pointer);
  const Device device{command.keyHigh, command.keyLow};
  if (command.op == Op::kAttach) {
    // An attach without a name deliberately passes a null callback to the module, and the trace
    // shows it as null.
    PowerStateCallback* callback =
        command.name.empty() ? nullptr : CallbackFor(command.name, device);
    Event call = Call(command, Operation::kAttachProvider);
    call.device = device;
    call.args = {
        {"keyHigh", Int(command.keyHigh)},
        {"keyLow", Int(command.keyLow)},
        {"callback",
         command.name.empty() ? Value::Null() : Value::Text(command.name)}};
    // The lambda captures locals by reference, so it has to run before this method returns.
    TracedStatus(std::move(call), [&] {
      return view->AttachProvider(command.keyHigh, command.keyLow, callback);
    });
    return;
  }
  Event call = Call(command, Operation::kDetachProvider);
  call.device = device;
  call.args = {{"keyHigh", Int(command.keyHigh)},
               {"keyLow", Int(command.keyLow)}};
  TracedStatus(std::move(call), [&] {
    return view->DetachProvider(command.keyHigh, command.keyLow);
  });
}

void Runner::RegisterCall(const Command& command) {
  auto* view = static_cast<VEKPowerStateServiceClient*>(
      FindView(command.line, command.view, ViewKind::kClient, "register")
          .pointer);
  // Starts at a marker value, so that a changed id shows that the module wrote one. With a null
  // out pointer it stays at the marker and nothing is bound.
  std::int32_t id = unwritten;
  std::int32_t* into = command.nullOut ? nullptr : &id;
  const Value idArg = command.nullOut ? Value::Null() : Value::Text("&id");
  const Device device{command.keyHigh, command.keyLow};
  Status status = STATUS_OK;
  Event call = Call(command, command.hasValue ? Operation::kRegisterWithState
                                              : Operation::kRegister);
  call.device = device;
  call.args = {{"keyHigh", Int(command.keyHigh)},
               {"keyLow", Int(command.keyLow)}};
  if (command.hasValue) {
    call.args.emplace_back("state", Int(command.value));
  }
  call.args.insert(call.args.end(), {{"reserved1", Int(command.reserved1)},
                                     {"reserved2", Int(command.reserved2)},
                                     {"clientId", idArg}});
  Begin(std::move(call));
  // The call's end waits for the id, which is written even when it threw.
  const bool returned = Guarded(
      [&] {
        status =
            command.hasValue
                ? view->RegisterWithState(command.keyHigh, command.keyLow,
                                          command.value, command.reserved1,
                                          command.reserved2, into)
                : view->Register(command.keyHigh, command.keyLow,
                                 command.reserved1, command.reserved2, into);
      },
      true);
  Event result;
  result.threw = last.threw;
  // The status counts only if the call came back; after an exception it would still be the initial
  // STATUS_OK.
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
    // Recorded even for a register without a name, so that later calls by number still show their
    // device. A reused id takes the newer device.
    devices[id] = device;
    if (!command.name.empty()) {
      clients[command.name] = id;
    }
  }
  tracer.End(std::move(result));
}

// A reference without a name is a plain number and is passed on unchecked, so a script can try ids
// the module never gave out.
std::int32_t Runner::ClientId(int line, const ClientRef& client) {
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

void Runner::ClientCall(const Command& command) {
  const char* operation = command.op == Op::kSet     ? "set"
                          : command.op == Op::kClear ? "clear"
                                                     : "get";
  auto* view = static_cast<VEKPowerStateServiceClient*>(
      FindView(command.line, command.view, ViewKind::kClient, operation)
          .pointer);
  // Resolved before the call event is begun, so an unknown name ends the script without leaving an
  // open call in the trace.
  const std::int32_t id = ClientId(command.line, command.client);
  Event call =
      Call(command, command.op == Op::kSet     ? Operation::kSetRequest
                    : command.op == Op::kClear ? Operation::kClearRequest
                                               : Operation::kGetDeviceState);
  call.client = command.client.name;
  call.device = DeviceOf(id);
  call.args = {{"clientId", Int(id)}};
  if (command.op == Op::kSet) {
    call.args.emplace_back("state", Int(command.value));
    TracedStatus(std::move(call),
                 [&] { return view->SetRequest(id, command.value); });
    return;
  }
  if (command.op == Op::kClear) {
    TracedStatus(std::move(call), [&] { return view->ClearRequest(id); });
    return;
  }
  call.args.emplace_back(
      "state", command.nullOut ? Value::Null() : Value::Text("&state"));
  Status status = STATUS_OK;
  // The same marker as for a register's id: a state still equal to it was not written and is not
  // reported.
  std::int32_t state = unwritten;
  Traced(
      std::move(call),
      [&] {
        status = view->GetDeviceState(id, command.nullOut ? nullptr : &state);
      },
      [&](Event& result) {
        Returned(result, status);
        // A state reaches the caller whenever one was written, whatever the
        // status: a provider's QueryState writes one with every status.
        if (state != unwritten) {
          last.hasValue = true;
          last.value = state;
          result.state = state;
        }
      });
}

void Runner::SystemCall(const Command& command) {
  auto* view = static_cast<VEKPowerState*>(
      FindView(command.line, command.view, ViewKind::kSystem,
               command.op == Op::kSystem ? "system" : "overall")
          .pointer);
  if (command.op == Op::kSystem) {
    Event call = Call(command, Operation::kSetSystemState);
    call.args = {{"state", Int(command.value)}};
    TracedStatus(std::move(call),
                 [&] { return view->SetSystemState(command.value); });
    return;
  }
  std::int32_t overall = 0;
  // GetOverallState returns the state itself and no status, so the result is filled in here rather
  // than through TracedStatus.
  Traced(
      Call(command, Operation::kGetOverallState),
      [&] { overall = view->GetOverallState(); },
      [&](Event& result) {
        last.hasValue = true;
        last.value = overall;
        result.state = overall;
      });
}

}  // namespace play
}  // namespace vekpm
