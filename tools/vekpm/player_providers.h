// SPDX-License-Identifier: Apache-2.0
// The providers a script declares, and the callback attached for each
// provider and device.
#ifndef VEK_TOOLS_VEKPM_PLAYER_PROVIDERS_H_
#define VEK_TOOLS_VEKPM_PLAYER_PROVIDERS_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/event.h"
#include "vekpm/player_tracer.h"

namespace vekpm {
namespace play {

// A provider whose answers the script sets. By default it reports the state
// it was last told, with STATUS_OK, as an obedient driver would.
class ScriptedProvider {
 public:
  explicit ScriptedProvider(std::string providerName)
      : name(std::move(providerName)) {}

  const std::string name;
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
  std::optional<Device> callsDevice;
  // calls set: SetRequest(callsClient, callsState) instead.
  bool callsSet = false;
  std::int32_t callsState = 0;

  std::int32_t lastTold = 0;
  // Since the script last checked.
  std::vector<std::int32_t> told;
  int queries = 0;

  void StopCalling() {
    callsView = nullptr;
    callsViewName.clear();
  }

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
  DeviceCallback(ScriptedProvider& scripted, Device attached, Tracer& output)
      : provider(scripted), device(attached), tracer(output) {}

  void OnStateChanged(std::int32_t state) override {
    provider.lastTold = state;
    provider.told.push_back(state);
    tracer.Begin(Callback("OnStateChanged", {{"state", Int(state)}}));
    try {
      if (provider.callsView != nullptr) {
        CallBack();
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
    tracer.Begin(Callback("QueryState", {{"state", Value::Text("&state")}}));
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

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAYER_PROVIDERS_H_
