// SPDX-License-Identifier: Apache-2.0
// The providers a script declares, and the callback attached for each
// provider and device.
#ifndef VEK_TOOLS_VEKPM_PLAY_PROVIDERS_H_
#define VEK_TOOLS_VEKPM_PLAY_PROVIDERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/event.h"
#include "vekpm/play/tracer.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {
namespace play {

// A provider whose answers the script sets. By default it reports the state
// it was last told, with STATUS_OK, as an obedient driver would.
class ScriptedProvider {
 public:
  static const char* OpName(CallsOp op) {
    return op == CallsOp::kSet     ? "SetRequest"
           : op == CallsOp::kClear ? "ClearRequest"
                                   : "GetDeviceState";
  }

  explicit ScriptedProvider(std::string providerName)
      : name(std::move(providerName)) {}

  const std::string name;
  bool reportsTold = true;
  std::int32_t reports = 0;
  Status status = STATUS_OK;
  bool throwOnChange = false;
  bool throwOnQuery = false;

  // provider ... calls ...: the calls OnStateChanged makes, in order, each
  // time it is told a state.
  struct Step {
    CallsOp op = CallsOp::kGet;
    VEKPowerStateServiceClient* view = nullptr;
    std::string viewName;
    std::int32_t client = 0;
    std::string clientName;
    std::optional<Device> device;
    std::int32_t state = 0;  // SetRequest
    bool catches = false;    // what the call throws is caught
  };
  std::vector<Step> calls;

  std::int32_t lastTold = 0;
  // Since the script last checked.
  std::vector<std::int32_t> told;
  int queries = 0;

  void StopCalling() { calls.clear(); }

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
    if (calls.empty()) {
      settings.emplace_back("callsView", Value::Null());
    }
    // The first call's fields are callsView, callsOp, ...; the second's
    // calls2View, calls2Op, and so on. callsOp is left out for a
    // GetDeviceState.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Step& step = calls[i];
      const std::string prefix =
          i == 0 ? std::string("calls") : "calls" + std::to_string(i + 1);
      settings.emplace_back(prefix + "View", Value::Text(step.viewName));
      if (step.op != CallsOp::kGet) {
        settings.emplace_back(prefix + "Op", Value::Text(OpName(step.op)));
      }
      if (step.op == CallsOp::kSet) {
        settings.emplace_back(prefix + "State", Int(step.state));
      }
      settings.emplace_back(prefix + "Client", Int(step.client));
      if (step.catches) {
        settings.emplace_back(prefix + "Catches", Value::Text("yes"));
      }
      if (!step.clientName.empty()) {
        settings.emplace_back(prefix + "ClientName",
                              Value::Text(step.clientName));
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
  DeviceCallback(ScriptedProvider& scripted, Device attached, Tracer& output)
      : provider(scripted), device(attached), tracer(output) {}

  void OnStateChanged(std::int32_t state) override {
    provider.lastTold = state;
    provider.told.push_back(state);
    tracer.Begin(Callback(Operation::kOnStateChanged, {{"state", Int(state)}}));
    try {
      for (const ScriptedProvider::Step& step : provider.calls) {
        try {
          CallBack(step);
        } catch (...) {
          if (!step.catches) {
            throw;
          }
        }
      }
      if (provider.throwOnChange) {
        throw ProviderFailure(provider.name + " failed in OnStateChanged");
      }
    } catch (...) {
      tracer.EndThrown(CurrentException());
      throw;
    }
    tracer.End(Event{});
  }

  Status QueryState(std::int32_t* state) override {
    ++provider.queries;
    tracer.Begin(
        Callback(Operation::kQueryState, {{"state", Value::Text("&state")}}));
    if (provider.throwOnQuery) {
      try {
        throw ProviderFailure(provider.name + " failed in QueryState");
      } catch (...) {
        tracer.EndThrown(CurrentException());
        throw;
      }
    }
    *state = provider.reportsTold ? provider.lastTold : provider.reports;
    Event result;
    result.state = *state;
    result.status = provider.status;
    tracer.End(std::move(result));
    return provider.status;
  }

 private:
  Event Callback(Operation operation, Fields args) const {
    Event event;
    event.kind = EventKind::kCallback;
    event.operation = operation;
    event.provider = provider.name;
    event.device = device;
    event.args = std::move(args);
    return event;
  }

  // What a provider must not do for its own device: the exception the
  // module raises then leaves through this callback.
  void CallBack(const ScriptedProvider::Step& step) {
    Event call;
    call.kind = EventKind::kCall;
    OperationFromName(ScriptedProvider::OpName(step.op), call.operation);
    call.view = step.viewName;
    call.client = step.clientName;
    call.device = step.device;
    call.args = {{"clientId", Int(step.client)}};
    if (step.op != CallsOp::kClear) {
      call.args.emplace_back("state", step.op == CallsOp::kSet
                                          ? Int(step.state)
                                          : Value::Text("&state"));
    }
    tracer.Begin(std::move(call));
    std::int32_t read = 0;
    Status result = STATUS_OK;
    try {
      result = step.op == CallsOp::kSet
                   ? step.view->SetRequest(step.client, step.state)
               : step.op == CallsOp::kClear
                   ? step.view->ClearRequest(step.client)
                   : step.view->GetDeviceState(step.client, &read);
    } catch (...) {
      tracer.EndThrown(CurrentException());
      throw;
    }
    Event done;
    done.status = result;
    if (step.op == CallsOp::kGet) {
      done.state = read;
    }
    tracer.End(std::move(done));
  }

  ScriptedProvider& provider;
  const Device device;
  Tracer& tracer;
};

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_PROVIDERS_H_
