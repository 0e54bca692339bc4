// SPDX-License-Identifier: Apache-2.0
#include "model/differential.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "power/power_state_manager.h"
#include "support/recording_provider.h"
#include "vek/interfaces.h"

namespace vek_test {
namespace {

using vek::PowerStateManager;

// Both sides start from this value, so an output that the manager leaves untouched must still hold
// it, and a write that the model does not expect shows as a mismatch.
constexpr std::int32_t kUnwritten = 0x5A5A5A5A;

// How a call left: it returned, or the provider's exception left it, or the
// system error of a callback that called back for its own device.
enum class Left { kReturned, kProviderFailure, kSystemError };

// What a call did: how it left, the status it returned, and a value (an id
// written, a state read, the overall state).
struct Outcome {
  Left left = Left::kReturned;
  Status status = 0;
  std::int32_t value = kUnwritten;

  // All three parts count even when the call threw: an id written through the pointer before the
  // exception stays in `value`, while `status` keeps its initial 0 because the assignment from the
  // call did not complete.
  bool operator==(const Outcome& other) const {
    return left == other.left && status == other.status && value == other.value;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  // Indexed by the numeric value of `Left`, so the texts must keep the order of its enumerators.
  const char* const kLeft[] = {"returned", "provider failure", "system error"};
  return out << "{" << kLeft[static_cast<int>(outcome.left)] << ", status "
             << outcome.status << ", value " << outcome.value << "}";
}

// ---- The reference model ---------------------------------------------------

struct ModelProvider {
  // Recompute changes `reportedState` in this copy when the provider reports what it was told;
  // SetBehaviour replaces the copy but keeps `told`, which grows over the whole run.
  ProviderBehaviour behaviour;
  std::vector<std::int32_t> told;
};

// Requests are keyed by client id, with the system's own request under SYSTEM_CLIENT_ID. `state`
// is the last arbitrated result and outlives the requests; `provider` is an index into
// Model::providers, or -1 for none.
struct ModelDevice {
  std::map<std::int32_t, std::int32_t> requests;
  std::int32_t state = 0;
  int provider = -1;
};

// The behaviour as its users see it, written as plainly as possible.
struct Model {
  // Indexed by the device number of a call. Key does no range check, so a call that reaches the
  // model with a device needs a number below the count of names given to the constructor.
  std::vector<std::uint64_t> keys;
  // The order of the unsigned keys matters: SetSystemState notifies in this order, and the order
  // shows in what providers are told and in which devices are reached before a failure.
  std::map<std::uint64_t, ModelDevice> devices;
  // Entries are added by Register and not erased, so a client whose request was cleared can still
  // be used.
  std::map<std::int32_t, std::uint64_t> clients;
  std::int32_t systemState = 0;
  // Separates a system state that was set to 0 from one that was not set: only after
  // SetSystemState does an attach add a system request to the device.
  bool systemStateSet = false;
  std::int32_t nextId = 0;
  std::vector<ModelProvider> providers;
  int depth = 0;

  std::uint64_t Key(int device) const { return keys[device]; }

  // Arbitrates and tells the provider of the device under `key`, which may
  // call back once for a client: of another device, or of this one, which
  // is refused with a system error.
  Left Recompute(std::uint64_t key, ModelDevice& device) {
    // The lowest request wins, capped by the ceiling. With requests -1 and -2 the state is -2;
    // clearing -2 gives -1; clearing -1 as well leaves the map empty and the state stays -1.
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
    // Recorded before anything can fail, and without comparing against the earlier state: a
    // provider is told again even when the state has not changed, and a notification that ends in
    // an exception still counts.
    provider.told.push_back(device.state);
    if (provider.behaviour.reportsTold) {
      provider.behaviour.reportedState = device.state;
    }
    // Only the outermost notification calls back, so two providers that call back for each other's
    // devices cannot recurse without end. The lambda in SetBehaviour keeps the same limit for the
    // real providers.
    if (provider.behaviour.callsBack && depth == 0) {
      ++depth;
      const Left nested = CallBack(key, provider.behaviour);
      --depth;
      // A failure inside the call back leaves first, so it hides the provider's own
      // `throwOnChange`.
      if (nested != Left::kReturned) {
        return nested;
      }
    }
    return provider.behaviour.throwOnChange ? Left::kProviderFailure
                                            : Left::kReturned;
  }

  Left CallBack(std::uint64_t runningKey, const ProviderBehaviour& provider) {
    const auto client = clients.find(provider.callBackId);
    // The real provider ignores the status of its SetRequest, so an unknown id has no effect here
    // rather than giving an outcome of its own.
    if (client == clients.end()) {
      return Left::kReturned;
    }
    // Refused before the request is stored, so the device's requests stay as they were before the
    // call back.
    if (client->second == runningKey) {
      return Left::kSystemError;
    }
    ModelDevice& record = devices[client->second];
    // With `reportsTold` set, `reportedState` was updated just before, so the other device gets
    // the state this provider was told: told -2, it requests -2.
    record.requests[provider.callBackId] = provider.reportedState;
    return Recompute(client->second, record);
  }

  // The client's id is entered last, once its first request is made and
  // the provider told: a call back with it from that notification finds
  // nothing, and a registration that fails never enters it.
  Outcome Register(int device, std::int32_t state) {
    Outcome outcome;
    // The number is used up even if the provider then throws, and the outcome carries it either
    // way. The manager must therefore write the id before it notifies.
    const std::int32_t id = nextId++;
    outcome.value = id;
    // Creates the device on first use, with no provider. A system state set earlier does not join
    // its requests here; that happens at the next attach or SetSystemState.
    ModelDevice& record = devices[Key(device)];
    // Stays in place if the notification fails. The id then resolves to no client, yet its request
    // still takes part in the device's arbitration.
    record.requests[id] = state;
    outcome.left = Recompute(Key(device), record);
    if (outcome.left == Left::kReturned) {
      clients[id] = Key(device);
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
    // Stored before the provider is told and kept if it throws, so the new request also counts in
    // later arbitration.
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
    // Erases the request but not the client. Clearing twice succeeds both times and tells the
    // provider each time.
    record.requests.erase(id);
    outcome.left = Recompute(*key, record);
    return outcome;
  }

  // Reads into `value`; false when the provider throws.
  bool Read(const ModelDevice& record, std::int32_t* value, Status* status) {
    if (record.provider < 0) {
      *value = record.state;
      *status = STATUS_NO_PROVIDER;
      return true;
    }
    const ProviderBehaviour& provider = providers[record.provider].behaviour;
    // Comes before any write, so a provider that throws leaves the caller's value as it was.
    if (provider.throwOnQuery) {
      return false;
    }
    // If the provider does not write, the caller's starting value remains: kUnwritten in
    // GetDeviceState, STATE_CEILING in GetOverallState.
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
      fresh.state = systemState;
      fresh.provider = provider;
      outcome.left = Recompute(key, fresh);
      // A device that fails its first notification is dropped: the attach leaves no device behind,
      // only the entry in the provider's `told`.
      if (outcome.left != Left::kReturned) {
        return outcome;
      }
      found = devices.emplace(key, fresh).first;
    } else {
      // On a device already known, the provider is replaced before it is told and stays attached
      // even if it throws.
      found->second.provider = provider;
      outcome.left = Recompute(key, found->second);
      if (outcome.left != Left::kReturned) {
        return outcome;
      }
    }
    // A second notification follows the first. If a device holding a request of -1 was registered
    // after the system state was set to -2, its new provider is told -1, then -2. If this second
    // one throws, the device and its system request remain.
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
    // Only the provider goes: requests and state remain for later reads, and nobody is told.
    // Detaching a known device that has no provider succeeds too.
    found->second.provider = -1;
    return outcome;
  }

  Outcome SetSystemState(std::int32_t state) {
    Outcome outcome;
    systemStateSet = true;
    // Set before the loop, so it holds even if a provider throws partway. Devices after the
    // failing one then keep their older system request until a later call updates them.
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
    outcome.value = STATE_CEILING;
    for (const auto& device : devices) {
      // A provider that does not write counts as the ceiling and so cannot lower the result. With
      // no devices at all the result is the ceiling as well.
      std::int32_t value = STATE_CEILING;
      Status ignored = 0;
      if (!Read(device.second, &value, &ignored)) {
        outcome.left = Left::kProviderFailure;
        // When the real call throws, its result is not assigned, so the partial minimum gathered
        // here must be discarded.
        outcome.value = kUnwritten;
        return outcome;
      }
      outcome.value = std::min(outcome.value, value);
    }
    return outcome;
  }
};

// ---- The real manager ------------------------------------------------------

// Makes the call through the manager's views, and says how it left.
template <class Body>
Outcome Run(Body&& body) {
  Outcome outcome;
  try {
    body(outcome);
  } catch (const ProviderFailure&) {
    outcome.left = Left::kProviderFailure;
  } catch (const std::system_error& error) {
    // Only the refused call back is an expected outcome; another system error goes on to the
    // caller instead of being compared.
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

struct Differential::Sides {
  std::vector<DeviceName> names;
  // The three views below are looked up on this object, so it must stay declared before them:
  // members are initialized in declaration order.
  PowerStateManager* manager = new PowerStateManager();
  VEKPowerStateServiceClient* client = static_cast<VEKPowerStateServiceClient*>(
      manager->LookupInterface(INTERFACE_CLIENT));
  VEKPowerStateServiceProvider* provider =
      static_cast<VEKPowerStateServiceProvider*>(
          manager->LookupInterface(INTERFACE_PROVIDER));
  VEKPowerState* system = static_cast<VEKPowerState*>(
      manager->LookupInterface(INTERFACE_POWER_STATE));
  // Sized once, in the constructor. The manager is given addresses of these elements and the
  // `onChange` lambdas refer to them, so the vector must not reallocate afterwards.
  std::vector<OwnedProvider> providers;
  Model model;
  // Holds the id of each registration, including those whose provider threw, so later calls also
  // try ids that did not become clients.
  std::vector<std::int32_t> ids;
  // How deep the real providers' call-backs are nested.
  int depth = 0;

  // The body of a destructor runs before the members are destroyed, so the providers still exist
  // while the manager is released.
  ~Sides() { client->Release(); }
};

Differential::Differential(std::vector<DeviceName> devices, int providers)
    : sides(new Sides()) {
  sides->names = std::move(devices);
  // Reads the moved-to vector, since `devices` may be empty by now.
  for (const DeviceName& name : sides->names) {
    sides->model.keys.push_back(
        PowerStateManager::MakeDeviceKey(name.keyHigh, name.keyLow));
  }
  sides->providers = std::vector<OwnedProvider>(providers);
  sides->model.providers.resize(providers);
  // The counter belongs to the class, not to one manager, so the model starts from its current
  // value. Registrations on another manager during the run would make the predicted ids wrong.
  sides->model.nextId = PowerStateManager::NextClientIdForTesting();
}

Differential::~Differential() = default;

const std::vector<std::int32_t>& Differential::HandedOut() const {
  return sides->ids;
}

std::int32_t Differential::NextId() const { return sides->model.nextId; }

void Differential::SetBehaviour(int which, const ProviderBehaviour& behaviour) {
  RecordingProvider& actual = sides->providers[which];
  // Both sides must change together, or the next notification or read would differ for a reason
  // that lies in the test.
  sides->model.providers[which].behaviour = behaviour;
  actual.throwOnChange = behaviour.throwOnChange;
  actual.throwOnQuery = behaviour.throwOnQuery;
  actual.writes = behaviour.writes;
  actual.reportedState = behaviour.reportedState;
  actual.reportedStatus = behaviour.reportedStatus;
  if (!behaviour.reportsTold && !behaviour.callsBack) {
    actual.onChange = nullptr;
    return;
  }
  VEKPowerStateServiceClient* client = sides->client;
  int& depth = sides->depth;
  // `behaviour` is captured by value because the caller's object may be gone when the provider is
  // told; `depth` and `actual` live in Sides.
  actual.onChange = [client, &depth, behaviour, &actual](std::int32_t state) {
    if (behaviour.reportsTold) {
      actual.reportedState = state;
    }
    if (behaviour.callsBack && depth == 0) {
      ++depth;
      // SetRequest can throw through this lambda. Without the guard `depth` would stay at 1 and
      // the real provider would stop calling back while the model's went on.
      struct Leave {
        int& depth;
        ~Leave() { --depth; }
      } leave{depth};
      client->SetRequest(behaviour.callBackId, actual.reportedState);
    }
  };
}

std::string Differential::Step(const Call& call) {
  Sides& r = *sides;
  Model& model = r.model;
  // The fallback serves operations that ignore the device; the others also index the model's keys
  // with the same number.
  const DeviceName name = call.device < static_cast<int>(r.names.size())
                              ? r.names[call.device]
                              : DeviceName{0, 0};
  Outcome real;
  Outcome expected;
  switch (call.operation) {
    case Operation::kRegisterWithState:
    case Operation::kRegister: {
      const bool withState = call.operation == Operation::kRegisterWithState;
      const std::int32_t requested = withState ? call.state : 0;
      real = Run([&](Outcome& o) {
        o.status =
            withState
                ? r.client->RegisterWithState(name.keyHigh, name.keyLow,
                                              requested, 0, 0, &o.value)
                : r.client->Register(name.keyHigh, name.keyLow, 0, 0, &o.value);
      });
      expected = model.Register(call.device, requested);
      r.ids.push_back(expected.value);
      break;
    }
    case Operation::kRegisterWithoutLocation:
      real = Run([&](Outcome& o) {
        o.status = r.client->RegisterWithState(0, 0, 0, 0, 0, nullptr);
      });
      // The model is not called, so the refused call must use up no id and add no device or
      // client; the comparisons below and the next registration's id would show it.
      expected.status = STATUS_INVALID_ARGUMENT;
      break;
    case Operation::kSetRequest:
      real = Run([&](Outcome& o) {
        o.status = r.client->SetRequest(call.id, call.state);
      });
      expected = model.SetRequest(call.id, call.state);
      break;
    case Operation::kClearRequest:
      real =
          Run([&](Outcome& o) { o.status = r.client->ClearRequest(call.id); });
      expected = model.ClearRequest(call.id);
      break;
    case Operation::kGetDeviceState:
      real = Run([&](Outcome& o) {
        o.status = r.client->GetDeviceState(call.id, &o.value);
      });
      expected = model.GetDeviceState(call.id);
      break;
    case Operation::kAttachProvider:
      real = Run([&](Outcome& o) {
        o.status = r.provider->AttachProvider(name.keyHigh, name.keyLow,
                                              &r.providers[call.provider]);
      });
      expected = model.AttachProvider(call.device, call.provider);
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
      expected = model.DetachProvider(call.device);
      break;
    case Operation::kSetSystemState:
      real = Run(
          [&](Outcome& o) { o.status = r.system->SetSystemState(call.state); });
      expected = model.SetSystemState(call.state);
      break;
    case Operation::kGetOverallState:
      real = Run([&](Outcome& o) { o.value = r.system->GetOverallState(); });
      expected = model.GetOverallState();
      break;
  }
  std::ostringstream mismatch;
  if (!(real == expected)) {
    mismatch << Describe(call) << ": got " << real << ", expected " << expected;
    return mismatch.str();
  }
  // Compares whole histories, so the order and number of notifications count, including those made
  // by call backs and by calls that failed.
  for (std::size_t p = 0; p < r.providers.size(); ++p) {
    if (r.providers[p].told != model.providers[p].told) {
      mismatch << Describe(call) << ": provider " << p << " was told "
               << Listed(r.providers[p].told) << ", expected "
               << Listed(model.providers[p].told);
      return mismatch.str();
    }
  }
  if (r.manager->ClientCountForTesting() != model.clients.size() ||
      r.manager->DeviceCountForTesting() != model.devices.size()) {
    mismatch << Describe(call) << ": the tables hold other clients or devices";
    return mismatch.str();
  }
  // Inside every device: its effective state and every request it holds,
  // so that a difference shows at the call that made it, not only once a
  // later call lets it reach a provider or a reader.
  for (const auto& device : model.devices) {
    // Undoes the packing of the key: 0x00000000FFFFFFFF gives high 0 and low -1.
    const auto keyHigh = static_cast<std::int32_t>(device.first >> 32);
    const auto keyLow = static_cast<std::int32_t>(device.first & 0xFFFFFFFFu);
    vek::DeviceRecord* record =
        r.manager->FindDeviceForTesting(keyHigh, keyLow);
    bool same =
        record != nullptr &&
        record->EffectiveStateForTesting() == device.second.state &&
        record->RequestCountForTesting() == device.second.requests.size();
    // A missing record has already made `same` false, so the loop does not touch the null pointer.
    // Equal counts plus each expected request being held mean that the two sets are equal.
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

// ---- Calls decoded from bytes ----------------------------------------------

namespace {

constexpr int kFuzzProviders = 3;
// Keys whose order as unsigned numbers differs from their order as signed
// pairs.
const std::vector<DeviceName> kFuzzDevices = {{0, 0}, {0, -1}, {1, 0}, {-1, 0}};
// Small values around zero make ties and changes of the minimum frequent; the two limits test
// comparison at the ends of the range.
constexpr std::int32_t kStates[] = {-3,
                                    -2,
                                    -1,
                                    0,
                                    1,
                                    2,
                                    3,
                                    std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()};
// Indexed by the device number when a behaviour is decoded, so it needs at least as many entries
// as kFuzzDevices; both have four.
constexpr Status kStatuses[] = {STATUS_OK, STATUS_NO_PROVIDER, 5, -9};
// The calls the first byte of a step names, by its value modulo 12; 11 is a
// provider changing its behaviour.
constexpr Operation kDecoded[] = {Operation::kRegisterWithState,
                                  Operation::kRegister,
                                  Operation::kRegisterWithoutLocation,
                                  Operation::kSetRequest,
                                  Operation::kClearRequest,
                                  Operation::kGetDeviceState,
                                  Operation::kAttachProvider,
                                  Operation::kAttachWithoutCallback,
                                  Operation::kDetachProvider,
                                  Operation::kSetSystemState,
                                  Operation::kGetOverallState};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : at(data), end(data + size) {}
  bool more() const { return at != end; }
  // Past the end it gives 0, so a last step cut short is completed with zeros: five bytes make two
  // steps, the second with only its first byte from the input.
  std::uint8_t Byte() { return at == end ? 0 : *at++; }

 private:
  const std::uint8_t* at;
  const std::uint8_t* end;
};

}  // namespace

std::string RunDifferential(const std::uint8_t* data, std::size_t size) {
  Differential differential(kFuzzDevices, kFuzzProviders);
  const int devices = static_cast<int>(kFuzzDevices.size());
  Reader input(data, size);
  for (int step = 0; input.more(); ++step) {
    // Each step takes four bytes, whatever the operation, so step n starts at byte 4n and changing
    // one byte does not shift the meaning of later steps.
    const std::uint8_t op = input.Byte() % 12;
    const int device = input.Byte() % devices;
    const std::int32_t state = kStates[input.Byte() % std::size(kStates)];
    const std::uint8_t choice = input.Byte();
    // Mostly an id handed out, sometimes one that never was.
    const std::vector<std::int32_t>& ids = differential.HandedOut();
    std::int32_t id = 0;
    if (!ids.empty() && choice < 0xE0) {
      // One byte picks both client and provider: with three ids handed out, choice 7 gives ids[1]
      // and provider 1.
      id = ids[choice % ids.size()];
    } else {
      const std::int32_t strangers[] = {SYSTEM_CLIENT_ID, 255, -1,
                                        differential.NextId()};
      // Reached from 0xE0 up, or while no id exists. Choice 0xE1 is 225, and 225 % 4 is 1, which
      // picks 255.
      id = strangers[choice % 4];
    }
    const int which = choice % kFuzzProviders;
    if (op == 11) {
      // A provider changes how it behaves: what it reports, whether it
      // writes, whether it throws when told or asked, or calls back, when
      // told a state, requesting its reported state for a client: of another
      // device, or of its own.
      ProviderBehaviour behaviour;
      // The upper bits of `choice` are flags while its whole value still picks id and provider:
      // 0x90 makes provider 0 throw when told and call back. From 0xE0 up, the bits also make it
      // throw when asked and not write.
      behaviour.throwOnChange = (choice & 0x10) != 0;
      behaviour.throwOnQuery = (choice & 0x20) != 0;
      behaviour.writes = (choice & 0x40) == 0;
      behaviour.reportedState = state;
      behaviour.reportedStatus = kStatuses[device];
      behaviour.callsBack = (choice & 0x80) != 0;
      behaviour.callBackId = id;
      differential.SetBehaviour(which, behaviour);
      continue;
    }
    Call call;
    call.operation = kDecoded[op];
    call.device = device;
    call.state = state;
    call.id = id;
    call.provider = which;
    const std::string mismatch = differential.Step(call);
    // Stops at the first difference, since the two sides may no longer hold the same state. The
    // step number counts from 0 and includes behaviour changes.
    if (!mismatch.empty()) {
      return "step " + std::to_string(step) + ", " + mismatch;
    }
  }
  return "";
}

}  // namespace vek_test
