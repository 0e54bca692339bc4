// SPDX-License-Identifier: Apache-2.0
#include "vekpm/play/providers.h"

namespace vekpm {
namespace play {

namespace {

const char* OpName(CallsOp op) {
  return op == CallsOp::kSet     ? "SetRequest"
         : op == CallsOp::kClear ? "ClearRequest"
                                 : "GetDeviceState";
}

Event Callback(const ScriptedProvider& provider, Device device,
               Operation operation, Fields args) {
  Event event;
  event.kind = EventKind::kCallback;
  event.operation = operation;
  event.provider = provider.name;
  event.device = device;
  event.args = std::move(args);
  return event;
}

}  // namespace

Event RequestEvent(CallsOp op, std::int32_t id, Value state) {
  Event call;
  call.kind = EventKind::kCall;
  OperationFromName(OpName(op), call.operation);
  call.args = {{"clientId", Int(id)}};
  if (op != CallsOp::kClear) {
    call.args.emplace_back("state", std::move(state));
  }
  return call;
}

Status Request(VEKPowerStateServiceClient& view, CallsOp op, std::int32_t id,
               std::int32_t state, std::int32_t* read) {
  return op == CallsOp::kSet     ? view.SetRequest(id, state)
         : op == CallsOp::kClear ? view.ClearRequest(id)
                                 : view.GetDeviceState(id, read);
}

Fields ScriptedProvider::Configure(const Command& command,
                                   std::vector<Step> steps) {
  if (command.setReports) {
    reportsTold = command.reportsTold;
    reports = command.reports;
  }
  if (command.setStatus) {
    status = command.status;
  }
  if (command.setCalls) {
    calls = std::move(steps);
  }
  if (command.throws != Throws::kUnchanged) {
    throwOnChange =
        command.throws == Throws::kChange || command.throws == Throws::kBoth;
    throwOnQuery =
        command.throws == Throws::kQuery || command.throws == Throws::kBoth;
  }
  Fields settings = {
      {"reports", reportsTold ? Value::Text("told") : Int(reports)},
      {"status", Int(status)},
      {"throws", Value::Text(throwOnChange && throwOnQuery ? "both"
                             : throwOnChange               ? "change"
                             : throwOnQuery                ? "query"
                                                           : "never")}};
  if (calls.empty()) {
    settings.emplace_back("callsView", Value::Null());
  }
  // The first call's fields are callsView, callsOp, ...; the second's
  // calls2View, calls2Op, and so on. callsOp is left out for a
  // GetDeviceState.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const CallbackCall& call = calls[i].call;
    const std::string prefix =
        i == 0 ? std::string("calls") : "calls" + std::to_string(i + 1);
    settings.emplace_back(prefix + "View", Value::Text(call.view));
    if (call.op != CallsOp::kGet) {
      settings.emplace_back(prefix + "Op", Value::Text(OpName(call.op)));
    }
    if (call.op == CallsOp::kSet) {
      settings.emplace_back(prefix + "State", Int(call.state));
    }
    settings.emplace_back(prefix + "Client", Int(calls[i].client));
    if (call.catches) {
      settings.emplace_back(prefix + "Catches", Value::Text("yes"));
    }
    if (!call.client.name.empty()) {
      settings.emplace_back(prefix + "ClientName",
                            Value::Text(call.client.name));
    }
  }
  return settings;
}

void DeviceCallback::OnStateChanged(std::int32_t state) {
  provider.lastTold = state;
  provider.told.push_back(state);
  const Fields args = {{"state", Int(state)}};
  Event result;
  tracer.Nested(
      Callback(provider, device, Operation::kOnStateChanged, args), result,
      [&] {
        for (const ScriptedProvider::Step& step : provider.calls) {
          try {
            CallBack(step);
          } catch (...) {
            if (!step.call.catches) {
              throw;
            }
          }
        }
        if (provider.throwOnChange) {
          throw ProviderFailure(provider.name + " failed in OnStateChanged");
        }
      });
}

Status DeviceCallback::QueryState(std::int32_t* state) {
  ++provider.queries;
  const Fields args = {{"state", Value::Text("&state")}};
  Event result;
  tracer.Nested(
      Callback(provider, device, Operation::kQueryState, args), result, [&] {
        if (provider.throwOnQuery) {
          throw ProviderFailure(provider.name + " failed in QueryState");
        }
        *state = provider.reportsTold ? provider.lastTold : provider.reports;
        result.state = *state;
        result.status = provider.status;
      });
  return provider.status;
}

void DeviceCallback::CallBack(const ScriptedProvider::Step& step) {
  const CallsOp op = step.call.op;
  Event call = RequestEvent(
      op, step.client,
      op == CallsOp::kSet ? Int(step.call.state) : Value::Text("&state"));
  call.view = step.call.view;
  call.client = step.call.client.name;
  call.device = step.device;
  Event result;
  tracer.Nested(std::move(call), result, [&] {
    std::int32_t read = 0;
    result.status =
        Request(*step.view, op, step.client, step.call.state, &read);
    if (op == CallsOp::kGet) {
      result.state = read;
    }
  });
}

ScriptedProvider& Providers::Declare(const std::string& name) {
  std::unique_ptr<ScriptedProvider>& slot = declared[name];
  if (!slot) {
    slot = std::make_unique<ScriptedProvider>(name);
  }
  return *slot;
}

PowerStateCallback* Providers::CallbackFor(const std::string& name,
                                           Device device) {
  std::unique_ptr<DeviceCallback>& slot =
      callbacks[{name, {device.keyHigh, device.keyLow}}];
  if (!slot) {
    slot = std::make_unique<DeviceCallback>(At(name), device, tracer);
  }
  return slot.get();
}

}  // namespace play
}  // namespace vekpm
