// SPDX-License-Identifier: Apache-2.0
#include "fuzz/differential.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "power/power_state_manager.h"
#include "support/recording_provider.h"
#include "vek/interfaces.h"

namespace vek_test {
namespace {

using vek::PowerStateManager;

// Each group of four input bytes becomes one call, made on a real PowerStateManager and on Model,
// and both results are reduced to an Outcome so that one comparison covers status, value and
// exception. Model keeps its own devices, clients and provider settings, and its Recompute is the
// one place where a state is arbitrated and a provider told. The real providers and their modelled
// twins are reconfigured in the same step, so both sides have to react alike. After each step the
// histories of told states and the table sizes are compared too, and the first step that differs
// ends the run.
constexpr int kDevices = 4;
constexpr int kProviders = 3;
// Keys whose order as unsigned numbers differs from their order as signed
// pairs.
constexpr std::int32_t kKeys[kDevices][2] = {{0, 0}, {0, -1}, {1, 0}, {-1, 0}};
// Both sides of the ceiling and both integer extremes are here, so capping and comparison are
// exercised at their limits.
constexpr std::int32_t kStates[] = {-3,
                                    -2,
                                    -1,
                                    0,
                                    1,
                                    2,
                                    3,
                                    std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()};
// Indexed by the device number when a provider is reconfigured, so it needs at least kDevices
// entries.
constexpr Status kStatuses[] = {STATUS_OK, STATUS_NO_PROVIDER, 5, -9};
// Differs from every entry of kStates, so a value that a call left alone cannot pass for a state
// it wrote.
constexpr std::int32_t kUnwritten = 0x5A5A5A5A;

// How a call left: it returned, or the provider's exception left it, or the
// system error of a callback that called back for its own device.
enum class Left { kReturned, kProviderFailure, kSystemError };

// What a call did: how it left, the status it returned, and a value (an id
// written, a state read, the overall state).
struct Outcome {
  Left left = Left::kReturned;
  // A call that throws never gets to assign this, so it stays 0 on both sides.
  Status status = 0;
  std::int32_t value = kUnwritten;

  bool operator==(const Outcome& other) const {
    return left == other.left && status == other.status && value == other.value;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  // Indexed by the enumerator's number, so the order has to follow that of Left.
  const char* const kLeft[] = {"returned", "provider failure", "system error"};
  return out << "{" << kLeft[static_cast<int>(outcome.left)] << ", status "
             << outcome.status << ", value " << outcome.value << "}";
}

// ---- The reference model ---------------------------------------------------

struct ModelProvider {
  // These defaults apply until a step reconfigures the provider, so they have to agree with how a
  // new RecordingProvider behaves.
  bool throwOnChange = false;
  bool throwOnQuery = false;
  bool writes = true;
  std::int32_t reportedState = 0;
  Status reportedStatus = STATUS_OK;
  // When told a state, first requests reportedState for this client.
  bool callsBack = false;
  std::int32_t callBackId = 0;
  std::vector<std::int32_t> told;
};

// A device is never erased from the model: detaching sets the provider index back to -1 and keeps
// the requests and the state.
struct ModelDevice {
  // By client id; the system-wide request sits among them under SYSTEM_CLIENT_ID and is arbitrated
  // like the rest.
  std::map<std::int32_t, std::int32_t> requests;
  std::int32_t state = 0;
  int provider = -1;
};

// The behaviour as its users see it, written as plainly as possible.
struct Model {
  // Iteration follows the unsigned key. That order shows when a provider throws partway through
  // SetSystemState, because the devices after it are not reached.
  std::map<std::uint64_t, ModelDevice> devices;
  std::map<std::int32_t, std::uint64_t> clients;
  std::int32_t systemState = 0;
  bool systemStateSet = false;
  std::int32_t nextId = 0;
  ModelProvider providers[kProviders];
  // Above 0 while a provider's call-back runs; a provider told a state meanwhile does not call
  // back again, which ends the recursion after one level.
  int depth = 0;

  static std::uint64_t Key(int device) {
    return PowerStateManager::MakeDeviceKey(kKeys[device][0], kKeys[device][1]);
  }

  // Arbitrates and tells the provider of the device under `key`, which may
  // call back once for a client: of another device, or of this one, which
  // is refused with a system error.
  Left Recompute(std::uint64_t key, ModelDevice& device) {
    // The lowest request wins, capped at STATE_CEILING: with a ceiling of 1, requests 3 and 2 give
    // 1, and adding -2 gives -2. With no requests the last state is kept, so clearing a lone
    // request of -2 tells the provider -2 again.
    if (!device.requests.empty()) {
      device.state = STATE_CEILING;
      for (const auto& request : device.requests) {
        device.state = std::min(device.state, request.second);
      }
    }
    if (device.provider < 0) {
      return Left::kReturned;
    }
    ModelProvider& provider = providers[device.provider];
    // Recorded before the call-back and before any failure, so a state whose notification throws
    // still counts as told.
    provider.told.push_back(device.state);
    if (provider.callsBack && depth == 0) {
      ++depth;
      const Left nested = CallBack(key, provider);
      --depth;
      // A failure inside the call-back leaves first, so a provider that is also set to throw does
      // not replace a system error with its own.
      if (nested != Left::kReturned) {
        return nested;
      }
    }
    return provider.throwOnChange ? Left::kProviderFailure : Left::kReturned;
  }

  Left CallBack(std::uint64_t runningKey, const ModelProvider& provider) {
    const auto client = clients.find(provider.callBackId);
    // An unknown client makes the nested request a refusal by status, which the call-back ignores,
    // so the outer call carries on.
    if (client == clients.end()) {
      return Left::kReturned;
    }
    if (client->second == runningKey) {
      return Left::kSystemError;
    }
    // Finds an existing entry, since Register creates the device before the client. No insertion
    // happens here, and map references stay valid, so the outer call may go on using its own
    // record.
    ModelDevice& record = devices[client->second];
    record.requests[provider.callBackId] = provider.reportedState;
    return Recompute(client->second, record);
  }

  // The client's entry exists while its first request is made, and is
  // removed again if that fails.
  Outcome Register(int device, std::int32_t state) {
    Outcome outcome;
    const std::int32_t id = nextId++;
    outcome.value = id;
    ModelDevice& record = devices[Key(device)];
    clients[id] = Key(device);
    record.requests[id] = state;
    outcome.left = Recompute(Key(device), record);
    if (outcome.left != Left::kReturned) {
      clients.erase(id);
    }
    return outcome;
  }

  // The client's device key, or null.
  const std::uint64_t* Resolve(std::int32_t id) {
    const auto client = clients.find(id);
    return client == clients.end() ? nullptr : &client->second;
  }

  Outcome SetRequest(std::int32_t id, std::int32_t state) {
    Outcome outcome;
    const std::uint64_t* key = Resolve(id);
    if (key == nullptr) {
      outcome.status = STATUS_NOT_FOUND;
      return outcome;
    }
    ModelDevice& record = devices[*key];
    // Stored before the provider is told and not rolled back if that throws.
    record.requests[id] = state;
    outcome.left = Recompute(*key, record);
    return outcome;
  }

  Outcome ClearRequest(std::int32_t id) {
    Outcome outcome;
    const std::uint64_t* key = Resolve(id);
    if (key == nullptr) {
      outcome.status = STATUS_NOT_FOUND;
      return outcome;
    }
    ModelDevice& record = devices[*key];
    // The client itself stays known, so a second clear succeeds too and tells the provider once
    // more.
    record.requests.erase(id);
    outcome.left = Recompute(*key, record);
    return outcome;
  }

  // Reads into `value`; false when the provider throws.
  bool Read(const ModelDevice& record, std::int32_t* value, Status* status) {
    // Without a provider the last arbitrated state is the answer, and the status says where it
    // came from.
    if (record.provider < 0) {
      *value = record.state;
      *status = STATUS_NO_PROVIDER;
      return true;
    }
    const ModelProvider& provider = providers[record.provider];
    if (provider.throwOnQuery) {
      return false;
    }
    // A provider that writes nothing leaves the caller's initial value: kUnwritten for
    // GetDeviceState, the ceiling for GetOverallState. The status is reported either way.
    if (provider.writes) {
      *value = provider.reportedState;
    }
    *status = provider.reportedStatus;
    return true;
  }

  Outcome GetDeviceState(std::int32_t id) {
    Outcome outcome;
    const std::uint64_t* key = Resolve(id);
    if (key == nullptr) {
      outcome.status = STATUS_NOT_FOUND;
      return outcome;
    }
    if (!Read(devices[*key], &outcome.value, &outcome.status)) {
      outcome.left = Left::kProviderFailure;
    }
    return outcome;
  }

  Outcome AttachProvider(int device, int provider) {
    Outcome outcome;
    const std::uint64_t key = Key(device);
    auto found = devices.find(key);
    if (found == devices.end()) {
      // Told its first state before it is stored.
      ModelDevice fresh;
      // There are no requests yet, so Recompute passes this on uncapped. After SetSystemState(3)
      // with a ceiling of 1, a new device's provider is told 3 here and then 1, once the system
      // request is added below.
      fresh.state = systemState;
      fresh.provider = provider;
      outcome.left = Recompute(key, fresh);
      if (outcome.left != Left::kReturned) {
        return outcome;
      }
      // Reached only if the first notification succeeded; a failed attach to an unknown device
      // leaves no device behind.
      found = devices.emplace(key, fresh).first;
    } else {
      // An existing device takes the new provider before telling it, and keeps it even if the
      // notification throws.
      found->second.provider = provider;
      outcome.left = Recompute(key, found->second);
      if (outcome.left != Left::kReturned) {
        return outcome;
      }
    }
    // A device created by Register has no system request until a provider is attached or the
    // system state is set again. Adding it here causes a second notification.
    if (systemStateSet) {
      found->second.requests[SYSTEM_CLIENT_ID] = systemState;
      outcome.left = Recompute(key, found->second);
    }
    return outcome;
  }

  Outcome DetachProvider(int device) {
    Outcome outcome;
    const auto found = devices.find(Key(device));
    if (found == devices.end()) {
      outcome.status = STATUS_NOT_FOUND;
      return outcome;
    }
    // Nobody is told, and detaching a device that has no provider succeeds as well.
    found->second.provider = -1;
    return outcome;
  }

  Outcome SetSystemState(std::int32_t state) {
    Outcome outcome;
    // Both fields are set before the loop, so they hold for later attaches even if a provider
    // throws. Devices after the failing one keep their previous system request.
    systemStateSet = true;
    systemState = state;
    for (auto& device : devices) {
      device.second.requests[SYSTEM_CLIENT_ID] = state;
      outcome.left = Recompute(device.first, device.second);
      if (outcome.left != Left::kReturned) {
        return outcome;
      }
    }
    return outcome;
  }

  Outcome GetOverallState() {
    Outcome outcome;
    // With no devices the answer is the ceiling. Provider statuses do not matter here, only the
    // values.
    outcome.value = STATE_CEILING;
    for (const auto& device : devices) {
      std::int32_t value = STATE_CEILING;
      Status ignored = 0;
      if (!Read(device.second, &value, &ignored)) {
        outcome.left = Left::kProviderFailure;
        // The real call returns nothing when it throws, so the partial minimum is dropped.
        outcome.value = kUnwritten;
        return outcome;
      }
      outcome.value = std::min(outcome.value, value);
    }
    return outcome;
  }
};

// ---- The real manager ------------------------------------------------------

template <class Call>
Outcome Run(Call&& call) {
  // Filled in through a reference, so whatever the call wrote before throwing, such as a new id,
  // is still compared.
  Outcome outcome;
  try {
    call(outcome);
  } catch (const ProviderFailure&) {
    outcome.left = Left::kProviderFailure;
  } catch (const std::system_error& error) {
    // Any other system error is not an outcome the model knows, so it leaves RunDifferential as an
    // exception.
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

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : at(data), end(data + size) {}
  bool more() const { return at != end; }
  // Yields 0 past the end, so a truncated last step still decodes. The single byte 03 runs
  // SetRequest with device 0, state -3 and choice 0.
  std::uint8_t Byte() { return at == end ? 0 : *at++; }

 private:
  const std::uint8_t* at;
  const std::uint8_t* end;
};

}  // namespace

std::string RunDifferential(const std::uint8_t* data, std::size_t size) {
  auto* manager = new PowerStateManager();
  auto* client = static_cast<VEKPowerStateServiceClient*>(
      manager->LookupInterface(INTERFACE_CLIENT));
  auto* provider = static_cast<VEKPowerStateServiceProvider*>(
      manager->LookupInterface(INTERFACE_PROVIDER));
  auto* system = static_cast<VEKPowerState*>(
      manager->LookupInterface(INTERFACE_POWER_STATE));
  RecordingProvider providers[kProviders];
  Model model;
  // Client ids come from a counter that outlives a manager, so the model starts where the real
  // numbering stands.
  model.nextId = PowerStateManager::NextClientIdForTesting();
  // Every id handed out, also those of failed registrations.
  std::vector<std::int32_t> ids;
  // How deep the real providers' call-backs are nested.
  int depth = 0;

  Reader input(data, size);
  std::ostringstream mismatch;
  for (int step = 0; input.more() && mismatch.tellp() == 0; ++step) {
    // Four bytes are read in this order whether or not the operation uses them, so changing one
    // operation does not shift later steps. Bytes 03 02 09 05 with three ids handed out give
    // SetRequest, device 2, state -3 (9 % 9 is 0) and ids[2].
    const std::uint8_t op = input.Byte() % 12;
    const int device = input.Byte() % kDevices;
    const std::int32_t state = kStates[input.Byte() % std::size(kStates)];
    const std::uint8_t choice = input.Byte();
    // Mostly an id handed out, sometimes one that never was.
    std::int32_t id = 0;
    // Bytes from 0xE0 up, one in eight, pick a stranger, as does any byte while no id exists.
    if (!ids.empty() && choice < 0xE0) {
      id = ids[choice % ids.size()];
    } else {
      const std::int32_t strangers[] = {SYSTEM_CLIENT_ID, 255, -1,
                                        model.nextId};
      id = strangers[choice % 4];
    }
    const int which = choice % kProviders;
    Outcome real;
    Outcome expected;
    const char* name = "";
    switch (op) {
      case 0:
      case 1: {
        name = op == 0 ? "RegisterWithState" : "Register";
        // Register takes no state and is expected to act as a request for 0.
        const std::int32_t requested = op == 0 ? state : 0;
        real = Run([&](Outcome& o) {
          o.status = op == 0
                         ? client->RegisterWithState(kKeys[device][0],
                                                     kKeys[device][1],
                                                     requested, 0, 0, &o.value)
                         : client->Register(kKeys[device][0], kKeys[device][1],
                                            0, 0, &o.value);
        });
        expected = model.Register(device, requested);
        ids.push_back(expected.value);
        break;
      }
      case 2:
        name = "RegisterWithState without a location";
        real = Run([&](Outcome& o) {
          o.status = client->RegisterWithState(0, 0, 0, 0, 0, nullptr);
        });
        // The model is not called: a refused registration must use up no id and create no device,
        // which the next id and the table sizes would reveal.
        expected.status = STATUS_INVALID_ARGUMENT;
        break;
      case 3:
        name = "SetRequest";
        real =
            Run([&](Outcome& o) { o.status = client->SetRequest(id, state); });
        expected = model.SetRequest(id, state);
        break;
      case 4:
        name = "ClearRequest";
        real = Run([&](Outcome& o) { o.status = client->ClearRequest(id); });
        expected = model.ClearRequest(id);
        break;
      case 5:
        name = "GetDeviceState";
        real = Run([&](Outcome& o) {
          o.status = client->GetDeviceState(id, &o.value);
        });
        expected = model.GetDeviceState(id);
        break;
      case 6:
        name = "AttachProvider";
        real = Run([&](Outcome& o) {
          o.status = provider->AttachProvider(
              kKeys[device][0], kKeys[device][1], &providers[which]);
        });
        expected = model.AttachProvider(device, which);
        break;
      case 7:
        name = "AttachProvider without a callback";
        real = Run([&](Outcome& o) {
          o.status = provider->AttachProvider(kKeys[device][0],
                                              kKeys[device][1], nullptr);
        });
        expected.status = STATUS_INVALID_ARGUMENT;
        break;
      case 8:
        name = "DetachProvider";
        real = Run([&](Outcome& o) {
          o.status =
              provider->DetachProvider(kKeys[device][0], kKeys[device][1]);
        });
        expected = model.DetachProvider(device);
        break;
      case 9:
        name = "SetSystemState";
        real =
            Run([&](Outcome& o) { o.status = system->SetSystemState(state); });
        expected = model.SetSystemState(state);
        break;
      case 10:
        name = "GetOverallState";
        real = Run([&](Outcome& o) { o.value = system->GetOverallState(); });
        expected = model.GetOverallState();
        break;
      default: {
        // A provider changes how it behaves: what it reports, whether it
        // writes, whether it throws when told or asked.
        name = "(provider changes its behaviour)";
        RecordingProvider& actual = providers[which];
        ModelProvider& modelled = model.providers[which];
        // Single bits of the choice byte set the behaviour, while its remainders also pick the
        // provider and the client. For example 0x90 means throw when told and call back, still
        // writing on queries, for provider 0 (144 % 3).
        modelled.throwOnChange = actual.throwOnChange = (choice & 0x10) != 0;
        modelled.throwOnQuery = actual.throwOnQuery = (choice & 0x20) != 0;
        modelled.writes = actual.writes = (choice & 0x40) == 0;
        modelled.reportedState = actual.reportedState = state;
        modelled.reportedStatus = actual.reportedStatus = kStatuses[device];
        // Or calls back, when told a state, requesting its reported state
        // for a client: of another device, or of its own.
        modelled.callsBack = (choice & 0x80) != 0;
        modelled.callBackId = id;
        if (modelled.callsBack) {
          // The id is fixed now, as in callBackId, while the reported state is read when the call
          // happens. The depth counter is shared by all real providers, matching the model's
          // single one.
          actual.onChange = [client, &depth, id, &actual](std::int32_t) {
            if (depth == 0) {
              ++depth;
              // Lowers the depth even when SetRequest throws; otherwise later call-backs would be
              // suppressed here while the model still made them.
              struct Leave {
                int& depth;
                ~Leave() { --depth; }
              } leave{depth};
              client->SetRequest(id, actual.reportedState);
            }
          };
        } else {
          actual.onChange = nullptr;
        }
        break;
      }
    }
    if (!(real == expected)) {
      mismatch << "step " << step << ", " << name << ": got " << real
               << ", expected " << expected;
      break;
    }
    // Whole histories are compared, which also catches a notification that reached the wrong
    // provider or came from a nested call.
    for (int p = 0; p < kProviders; ++p) {
      if (providers[p].told != model.providers[p].told) {
        mismatch << "step " << step << ", " << name << ": provider " << p
                 << " was told " << Listed(providers[p].told) << ", expected "
                 << Listed(model.providers[p].told);
        break;
      }
    }
    if (manager->ClientCountForTesting() != model.clients.size() ||
        manager->DeviceCountForTesting() != model.devices.size()) {
      mismatch << "step " << step << ", " << name
               << ": the tables hold other clients or devices";
    }
  }
  // One Release suffices because the lookups take no references. It runs while the providers
  // attached by address still exist.
  client->Release();
  return mismatch.str();
}

}  // namespace vek_test
