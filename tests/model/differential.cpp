// SPDX-License-Identifier: Apache-2.0
#include "model/differential.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "model/arbitration.h"
#include "power/power_state_manager.h"
#include "support/recording_provider.h"
#include "vek/interfaces.h"

namespace vek_test {
namespace {

using vek::PowerStateManager;

using vek_model::kUnwritten;
using vek_model::Left;
using vek_model::Outcome;

// The label is picked by the numeric value of outcome.left, so the order of kLeft has to follow
// the order of the enumerators in Left. Step prints both outcomes of a mismatch this way.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  const char* const kLeft[] = {"returned", "provider failure", "system error"};
  return out << "{" << kLeft[static_cast<int>(outcome.left)] << ", status "
             << outcome.status << ", value " << outcome.value << "}";
}

// ---- The reference model ---------------------------------------------------

struct ModelProvider {
  ProviderBehaviour behaviour;
  // Nothing here clears this list, so it holds the whole history of the run, and Step compares it
  // in full with the real provider's list.
  std::vector<std::int32_t> told;
};

// The providers as the model sees them: each tells what it was told, may
// call back once for a client (of another device, or of its own, which is
// refused with a system error), and answers or throws as it was set to.
struct ModelProviders final : vek_model::Providers {
  std::vector<ModelProvider> providers;
  // Above zero while a call-back is running. Told starts one only at zero, so a notification that
  // a call-back causes cannot start a second one; Sides::depth keeps the same rule for the real
  // providers.
  int depth = 0;

  // device.provider is used as an index without a check, so the model may call this only for a
  // device that has a provider. The steps keep the order of the real side: with reportsTold and
  // callsBack both set, being told -3 first makes reportedState -3, and the call-back then
  // requests -3.
  Left Told(vek_model::Manager& manager, std::uint64_t key,
            vek_model::Device& device) override {
    ModelProvider& provider =
        providers[static_cast<std::size_t>(device.provider)];
    provider.told.push_back(device.state);
    if (provider.behaviour.reportsTold) {
      provider.behaviour.reportedState = device.state;
    }
    if (provider.behaviour.callsBack && depth == 0) {
      ++depth;
      const Left nested = CallBack(manager, key, provider.behaviour);
      --depth;
      // A call-back that fails ends the notification at once, as an exception would, so
      // throwOnChange is not looked at and the nested failure is the one reported.
      if (nested != Left::kReturned) {
        return nested;
      }
    }
    return provider.behaviour.throwOnChange ? Left::kProviderFailure
                                            : Left::kReturned;
  }

  // A provider that throws leaves both value and status as they were. One that does not write
  // still answers with its status, and value keeps what the caller had put there.
  Left Asked(const vek_model::Device& device, std::int32_t& value,
             Status& status) override {
    const ProviderBehaviour& provider =
        providers[static_cast<std::size_t>(device.provider)].behaviour;
    if (provider.throwOnQuery) {
      return Left::kProviderFailure;
    }
    if (provider.writes) {
      value = provider.reportedState;
    }
    status = provider.reportedStatus;
    return Left::kReturned;
  }

  // Stands for the SetRequest that a real provider makes from its notification. An id that names
  // no client changes nothing, and the refusal goes unseen because the real call-back ignores the
  // status too.
  static Left CallBack(vek_model::Manager& manager, std::uint64_t runningKey,
                       const ProviderBehaviour& provider) {
    const std::uint64_t* key = manager.Resolve(provider.callBackId);
    if (key == nullptr) {
      return Left::kReturned;
    }
    // This check comes before the request is stored, so a refused call-back leaves the running
    // device's requests untouched.
    if (*key == runningKey) {
      return Left::kSystemError;
    }
    vek_model::Device& record = manager.devices[*key];
    record.requests[provider.callBackId] = provider.reportedState;
    // Recompute may notify the provider of this other device, which comes back into Told with
    // depth at 1.
    return manager.Recompute(*key, record);
  }
};

// The model's manager and providers, with the run's devices by index.
struct Model {
  ModelProviders told;
  // Members are built in the order of their declaration, so told has to stay above manager, which
  // is constructed from it.
  vek_model::Manager manager{told};
  std::vector<std::uint64_t> keys;
  // The id the next registration is expected to get. It starts at the real manager's own counter,
  // because numbering carries on from earlier managers in the same process.
  std::int32_t nextId = 0;

  std::uint64_t Key(int device) const { return keys[device]; }
};

// ---- The real manager ------------------------------------------------------

// Makes the call through the manager's views, and says how it left.
template <class Body>
Outcome Run(Body&& body) {
  Outcome outcome;
  try {
    // The body writes straight into outcome, so a value stored through &o.value before an
    // exception is still compared, while status keeps its default because the assignment never
    // happens.
    body(outcome);
  } catch (const ProviderFailure&) {
    outcome.left = Left::kProviderFailure;
  } catch (const std::system_error& error) {
    // Only the deadlock refusal is an outcome the model can predict; any other system error goes
    // on to the caller instead of being compared.
    if (error.code() != std::errc::resource_deadlock_would_occur) {
      throw;
    }
    outcome.left = Left::kSystemError;
  }
  return outcome;
}

std::string Listed(const std::vector<std::int32_t>& states) {
  std::ostringstream out;
  out << "{";
  for (std::size_t i = 0; i < states.size(); ++i) {
    out << (i == 0 ? "" : ", ") << states[i];
  }
  out << "}";
  return out.str();
}

}  // namespace

std::string Describe(const Call& call) {
  std::ostringstream out;
  switch (call.operation) {
    case Operation::kRegisterWithState:
      out << "RegisterWithState(device " << call.device << ", state "
          << call.state << ")";
      break;
    case Operation::kRegister:
      out << "Register(device " << call.device << ")";
      break;
    case Operation::kRegisterWithoutLocation:
      out << "RegisterWithState without a location";
      break;
    case Operation::kSetRequest:
      out << "SetRequest(id " << call.id << ", state " << call.state << ")";
      break;
    case Operation::kClearRequest:
      out << "ClearRequest(id " << call.id << ")";
      break;
    case Operation::kGetDeviceState:
      out << "GetDeviceState(id " << call.id << ")";
      break;
    case Operation::kAttachProvider:
      out << "AttachProvider(device " << call.device << ", provider "
          << call.provider << ")";
      break;
    case Operation::kAttachWithoutCallback:
      out << "AttachProvider(device " << call.device << ") without a callback";
      break;
    case Operation::kDetachProvider:
      out << "DetachProvider(device " << call.device << ")";
      break;
    case Operation::kSetSystemState:
      out << "SetSystemState(" << call.state << ")";
      break;
    case Operation::kGetOverallState:
      out << "GetOverallState()";
      break;
  }
  return out.str();
}

namespace {

// Final, so that the vector that owns them destroys them without a virtual
// destructor.
struct OwnedProvider final : RecordingProvider {};

}  // namespace

// Both sides of one run. The manager comes before its views because their initialisers look them
// up in it. The lookups take no reference, so the single one held since construction is all there
// is to give back.
struct Differential::Sides {
  std::vector<DeviceName> names;
  PowerStateManager* manager = new PowerStateManager();
  VEKPowerStateServiceClient* client = static_cast<VEKPowerStateServiceClient*>(
      manager->LookupInterface(INTERFACE_CLIENT));
  VEKPowerStateServiceProvider* provider =
      static_cast<VEKPowerStateServiceProvider*>(
          manager->LookupInterface(INTERFACE_PROVIDER));
  VEKPowerState* system = static_cast<VEKPowerState*>(
      manager->LookupInterface(INTERFACE_POWER_STATE));
  // The real manager is given pointers to these elements and the onChange functions hold
  // references to them, so the vector must not change size once the constructor has filled it.
  std::vector<OwnedProvider> providers;
  Model model;
  std::vector<std::int32_t> ids;
  // How deep the real providers' call-backs are nested.
  int depth = 0;

  // This runs before any member is destroyed, so the providers are still alive while the manager
  // goes away.
  ~Sides() { client->Release(); }
};

Differential::Differential(std::vector<DeviceName> devices, int providers)
    : sides(new Sides()) {
  sides->names = std::move(devices);
  for (const DeviceName& name : sides->names) {
    sides->model.keys.push_back(
        PowerStateManager::MakeDeviceKey(name.keyHigh, name.keyLow));
  }
  // The vector is built at full size and its storage is taken over, so no provider has to be
  // movable, as resize would demand.
  sides->providers = std::vector<OwnedProvider>(providers);
  sides->model.told.providers.resize(providers);
  sides->model.nextId = PowerStateManager::NextClientIdForTesting();
}

Differential::~Differential() = default;

// In order of registration. An id stays listed after ClearRequest, so later steps can name it
// again.
const std::vector<std::int32_t>& Differential::HandedOut() const {
  return sides->ids;
}

std::int32_t Differential::NextId() const { return sides->model.nextId; }

// Gives both sides the same settings, including the state to report, which undoes what an earlier
// reportsTold had stored. The lists of what was told are kept.
void Differential::SetBehaviour(int which, const ProviderBehaviour& behaviour) {
  RecordingProvider& actual = sides->providers[which];
  sides->model.told.providers[which].behaviour = behaviour;
  actual.throwOnChange = behaviour.throwOnChange;
  actual.throwOnQuery = behaviour.throwOnQuery;
  actual.writes = behaviour.writes;
  actual.reportedState = behaviour.reportedState;
  actual.reportedStatus = behaviour.reportedStatus;
  if (!behaviour.reportsTold && !behaviour.callsBack) {
    // Removes the function an earlier behaviour may have installed.
    actual.onChange = nullptr;
    return;
  }
  VEKPowerStateServiceClient* client = sides->client;
  int& depth = sides->depth;
  // The behaviour is captured by value, so the function keeps its own settings until the next
  // SetBehaviour replaces it. The client, depth and provider belong to Sides and outlive it.
  actual.onChange = [client, &depth, behaviour, &actual](std::int32_t state) {
    if (behaviour.reportsTold) {
      actual.reportedState = state;
    }
    if (behaviour.callsBack && depth == 0) {
      ++depth;
      // SetRequest may throw, and the destructor lowers depth on that path as well. Otherwise
      // depth would stay at 1 and the real providers would never call back again, while the
      // model's would.
      struct Leave {
        int& depth;
        ~Leave() { --depth; }
      } leave{depth};
      // Reads the provider's current state and not the captured copy, which would miss the state
      // just stored under reportsTold.
      client->SetRequest(behaviour.callBackId, actual.reportedState);
    }
  };
}

// Makes the call on the real manager, then on the model, and compares outcomes, notifications,
// table sizes and device contents in that order. It returns the first difference, or an empty
// string when there is none.
std::string Differential::Step(const Call& call) {
  Sides& r = *sides;
  Model& model = r.model;
  // The bound covers only this name, for calls that use no device. Operations that pass
  // call.device to model.Key need a valid index, since Key does not check it.
  const DeviceName name = call.device < static_cast<int>(r.names.size())
                              ? r.names[call.device]
                              : DeviceName{0, 0};
  Outcome real;
  Outcome expected;
  switch (call.operation) {
    case Operation::kRegisterWithState:
    case Operation::kRegister: {
      const bool withState = call.operation == Operation::kRegisterWithState;
      // The model has no separate plain Register: it counts as a registration that requests state
      // 0.
      const std::int32_t requested = withState ? call.state : 0;
      real = Run([&](Outcome& o) {
        o.status =
            withState
                ? r.client->RegisterWithState(name.keyHigh, name.keyLow,
                                              requested, 0, 0, &o.value)
                : r.client->Register(name.keyHigh, name.keyLow, 0, 0, &o.value);
      });
      // The id is used up however the call ends, so the real manager must also spend one on a
      // registration whose notification throws.
      expected = model.manager.Register(model.Key(call.device), requested,
                                        model.nextId++);
      r.ids.push_back(expected.value);
      break;
    }
    case Operation::kRegisterWithoutLocation:
      real = Run([&](Outcome& o) {
        o.status = r.client->RegisterWithState(0, 0, 0, 0, 0, nullptr);
      });
      // The model is not called, so the checks below also prove that the refused call changed
      // nothing, and nextId is not spent.
      expected.status = STATUS_INVALID_ARGUMENT;
      break;
    case Operation::kSetRequest:
      real = Run([&](Outcome& o) {
        o.status = r.client->SetRequest(call.id, call.state);
      });
      expected = model.manager.SetRequest(call.id, call.state);
      break;
    case Operation::kClearRequest:
      real =
          Run([&](Outcome& o) { o.status = r.client->ClearRequest(call.id); });
      expected = model.manager.ClearRequest(call.id);
      break;
    case Operation::kGetDeviceState:
      real = Run([&](Outcome& o) {
        o.status = r.client->GetDeviceState(call.id, &o.value);
      });
      expected = model.manager.GetDeviceState(call.id);
      break;
    case Operation::kAttachProvider:
      real = Run([&](Outcome& o) {
        o.status = r.provider->AttachProvider(name.keyHigh, name.keyLow,
                                              &r.providers[call.provider]);
      });
      expected =
          model.manager.AttachProvider(model.Key(call.device), call.provider);
      break;
    case Operation::kAttachWithoutCallback:
      real = Run([&](Outcome& o) {
        o.status =
            r.provider->AttachProvider(name.keyHigh, name.keyLow, nullptr);
      });
      expected.status = STATUS_INVALID_ARGUMENT;
      break;
    case Operation::kDetachProvider:
      real = Run([&](Outcome& o) {
        o.status = r.provider->DetachProvider(name.keyHigh, name.keyLow);
      });
      expected = model.manager.DetachProvider(model.Key(call.device));
      break;
    case Operation::kSetSystemState:
      real = Run(
          [&](Outcome& o) { o.status = r.system->SetSystemState(call.state); });
      expected = model.manager.SetSystemState(call.state);
      break;
    case Operation::kGetOverallState:
      // The state is the return value here, so it goes into value, and status keeps its default.
      real = Run([&](Outcome& o) { o.value = r.system->GetOverallState(); });
      expected = model.manager.GetOverallState();
      break;
  }
  std::ostringstream mismatch;
  if (!(real == expected)) {
    mismatch << Describe(call) << ": got " << real << ", expected " << expected;
    return mismatch.str();
  }
  for (std::size_t p = 0; p < r.providers.size(); ++p) {
    // Whole lists are compared, so a repeated, missing or reordered notification counts as a
    // difference.
    if (r.providers[p].told != model.told.providers[p].told) {
      mismatch << Describe(call) << ": provider " << p << " was told "
               << Listed(r.providers[p].told) << ", expected "
               << Listed(model.told.providers[p].told);
      return mismatch.str();
    }
  }
  // The loop below walks only the model's devices, so a device that exists on the real side alone
  // shows up just in these counts.
  if (r.manager->ClientCountForTesting() != model.manager.clients.size() ||
      r.manager->DeviceCountForTesting() != model.manager.devices.size()) {
    mismatch << Describe(call) << ": the tables hold other clients or devices";
    return mismatch.str();
  }
  // Inside every device: its effective state and every request it holds,
  // so that a difference shows at the call that made it, not only once a
  // later call lets it reach a provider or a reader.
  for (const auto& device : model.manager.devices) {
    // Undoes MakeDeviceKey: the high half of the key is keyHigh and the low half keyLow. For
    // example, 0x00000005FFFFFFFF gives 5 and -1.
    const auto keyHigh = static_cast<std::int32_t>(device.first >> 32);
    const auto keyLow = static_cast<std::int32_t>(device.first & 0xFFFFFFFFu);
    vek::DeviceRecord* record =
        r.manager->FindDeviceForTesting(keyHigh, keyLow);
    // The null test comes first and guards the calls after it. With equal request counts, finding
    // each of the model's requests on the real side is enough to show that the two sets match.
    bool same =
        record != nullptr &&
        record->EffectiveStateForTesting() == device.second.state &&
        record->RequestCountForTesting() == device.second.requests.size();
    for (auto request = device.second.requests.begin();
         same && request != device.second.requests.end(); ++request) {
      std::int32_t held = 0;
      same = record->HasRequestForTesting(request->first, &held) &&
             held == request->second;
    }
    if (!same) {
      mismatch << Describe(call) << ": device (" << keyHigh << ", " << keyLow
               << ") differs inside; expected state " << device.second.state
               << " with the requests {";
      const char* separator = "";
      for (const auto& request : device.second.requests) {
        mismatch << separator << request.first << ": " << request.second;
        separator = ", ";
      }
      mismatch << "}";
      return mismatch.str();
    }
  }
  return "";
}

// Each input gets a new manager and model, and the steps run until the first mismatch, whose text
// is returned after its step number. An empty result means that both sides agreed throughout.
std::string RunDifferential(const std::uint8_t* data, std::size_t size) {
  Differential differential(FuzzDevices(), kFuzzProviders);
  std::string mismatch;
  DecodeSteps(data, size, [&](const Step& step) {
    // Mostly an id handed out, sometimes one that never was.
    const std::vector<std::int32_t>& ids = differential.HandedOut();
    std::int32_t id = 0;
    // With three ids handed out, a choice of 10 takes ids[1], as 10 % 3 is 1. A choice of 0xE1
    // takes a stranger instead: 225 % 4 is 1, which gives 255.
    if (!ids.empty() && step.choice < 0xE0) {
      id = ids[step.choice % ids.size()];
    } else {
      // NextId is unknown at this step, yet the next registration will receive it, so a behaviour
      // set with it can come to name a real client later.
      const std::int32_t strangers[] = {SYSTEM_CLIENT_ID, 255, -1,
                                        differential.NextId()};
      id = strangers[step.choice % 4];
    }
    if (step.op == 11) {
      // Setting a behaviour calls neither manager, so there is nothing to compare.
      differential.SetBehaviour(step.provider, StepBehaviour(step, id));
      return true;
    }
    mismatch = differential.Step(StepCall(step, id));
    if (!mismatch.empty()) {
      mismatch = "step " + std::to_string(step.index) + ", " + mismatch;
      // Returning false stops the decoding, since steps after a mismatch would start from sides
      // that already differ.
      return false;
    }
    return true;
  });
  return mismatch;
}

}  // namespace vek_test
