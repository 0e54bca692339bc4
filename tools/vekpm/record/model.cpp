// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/model.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vekpm {

namespace {

// Replays a record's results against a vek_model::Manager, so that its devices, clients and system
// state follow what was recorded. Apply waits for a call's result, since the outcome is known only
// then, and ApplyCall turns the pair into the matching manager operation. Results of callbacks
// come before that of the call around them and leave behind the devices whose notification threw;
// Told then fails for those devices while the manager runs. Events must therefore be applied in
// record order. The touched keys are gathered anew at each Apply, and Print writes the state
// reached so far.
std::string Num(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::string DeviceText(const Device& device) {
  return "(" + Num(device.keyHigh) + "," + Num(device.keyLow) + ")";
}

// Both halves are signed in a Device, so a half with its top bit set comes out negative:
// 0x00000001FFFFFFFF gives (1,-1).
Device DeviceOfKey(std::uint64_t key) {
  Device device;
  device.keyHigh = static_cast<std::int32_t>(key >> 32);
  device.keyLow = static_cast<std::int32_t>(key & 0xFFFFFFFFu);
  return device;
}

std::uint64_t KeyOf(const Device& device) {
  return PackDeviceKey(device.keyHigh, device.keyLow);
}

// Runs while the manager is inside an operation. The key is noted before the failure is decided,
// so a device whose provider threw counts as touched too.
vek_model::Left ManagerModel::Recorded::Told(vek_model::Manager&,
                                             std::uint64_t key,
                                             vek_model::Device&) {
  touched->push_back(key);
  return throwing.count(key) != 0 ? vek_model::Left::kProviderFailure
                                  : vek_model::Left::kReturned;
}

// Leaves value and status as they were passed in: the answer to a state query is taken from the
// recorded result, in ApplyCall.
vek_model::Left ManagerModel::Recorded::Asked(const vek_model::Device&,
                                              std::int32_t&, Status&) {
  return vek_model::Left::kReturned;
}

std::string ManagerModel::ProviderName(const vek_model::Device& device) const {
  return device.provider == vek_model::kNoProvider
             ? std::string()
             : names[static_cast<std::size_t>(device.provider)];
}

// An id is the name's position in names, and a new name is put at the end: with two names held, a
// third gets 2. Reset keeps names, so ids handed out earlier go on naming the same provider.
std::int64_t ManagerModel::ProviderId(const std::string& name) {
  const auto index =
      std::find(names.begin(), names.end(), name) - names.begin();
  if (index == static_cast<std::ptrdiff_t>(names.size())) {
    names.push_back(name);
  }
  return index;
}

void ManagerModel::Reset() {
  manager.devices.clear();
  manager.clients.clear();
  manager.systemState = 0;
  manager.systemStateSet = false;
  told.clear();
  throwers.clear();
  destroyed = false;
}

void ManagerModel::Apply(const Record& record, std::size_t index) {
  const std::ptrdiff_t call = record.callOf[index];
  Apply(record.events[index],
        call < 0 ? nullptr : &record.events[static_cast<std::size_t>(call)]);
}

void ManagerModel::Apply(const Event& event, const Event* found) {
  touched.clear();
  providers.touched = &touched;
  if (event.kind == EventKind::kCallback &&
      event.operation == Operation::kOnStateChanged && event.device) {
    // Noted when the notification begins, so the state counts as told even if the callback then
    // throws. touched stays empty on this path.
    told[KeyOf(*event.device)] = static_cast<std::int32_t>(Arg(event, "state"));
    return;
  }
  if (event.kind != EventKind::kResult || found == nullptr) {
    return;
  }
  const Event& call = *found;
  if (call.kind == EventKind::kCallback) {
    // A notification that threw stops the call it is in there.
    if (event.threw && call.parent && call.device) {
      // Kept under the seq of the enclosing call until its own result arrives: if callback 6
      // inside call 5 throws for key 1, throwers[5] holds 1, and the result of call 5 takes it
      // from there.
      throwers[*call.parent].insert(KeyOf(*call.device));
    }
    return;
  }
  const auto thrown = throwers.find(call.seq);
  providers.throwing.clear();
  if (thrown != throwers.end()) {
    providers.throwing = std::move(thrown->second);
    throwers.erase(thrown);
  }
  // A call that threw with no provider's exception in it (no memory, a
  // lock) changed nothing; one that returned a failure neither.
  if (event.threw ? providers.throwing.empty()
                  : event.status && *event.status != STATUS_OK &&
                        call.operation != Operation::kGetDeviceState) {
    // kGetDeviceState gets past a failed status because its STATUS_NO_PROVIDER answer carries a
    // state that ApplyCall stores.
    return;
  }
  ApplyCall(call, event);
  // One key can be noted by the client, by the call's device and by Told: 3, 1, 3 becomes 1, 3.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
}

void ManagerModel::ApplyCall(const Event& call, const Event& result) {
  const Operation op = call.operation;
  const auto clientId = static_cast<std::int32_t>(Arg(call, "clientId"));
  const auto state = static_cast<std::int32_t>(Arg(call, "state"));
  // Looked up before the manager changes, so the device the client had until this call is the one
  // marked.
  const std::uint64_t* client = manager.Resolve(clientId);
  if (client != nullptr) {
    touched.push_back(*client);
  }
  if (call.device) {
    touched.push_back(KeyOf(*call.device));
  }
  // The state outlives the release so that Print can still show it; the first instance made after
  // the destruction clears it.
  if (op == Operation::kMakeInstance && destroyed) {
    Reset();
  } else if (op == Operation::kRelease && result.destroyed) {
    destroyed = true;
  } else if ((op == Operation::kRegisterWithState ||
              op == Operation::kRegister) &&
             result.id && call.device) {
    // The model takes the id from the recorded result, so later calls that name this id find the
    // same client.
    manager.Register(KeyOf(*call.device),
                     op == Operation::kRegister ? 0 : state, *result.id);
  } else if (op == Operation::kSetRequest) {
    manager.SetRequest(clientId, state);
  } else if (op == Operation::kClearRequest) {
    manager.ClearRequest(clientId);
  } else if (op == Operation::kGetDeviceState && client != nullptr &&
             result.state && result.status == STATUS_NO_PROVIDER) {
    // A device without provider answers with its cached state.
    manager.devices[*client].state = *result.state;
  } else if (op == Operation::kSetSystemState) {
    // Told marks only devices whose provider is told, so the others are marked here.
    for (const auto& device : manager.devices) {
      touched.push_back(device.first);
    }
    manager.SetSystemState(state);
  } else if (op == Operation::kAttachProvider && call.device) {
    manager.AttachProvider(KeyOf(*call.device),
                           ProviderId(ArgText(call, "callback")));
  } else if (op == Operation::kDetachProvider && call.device) {
    manager.DetachProvider(KeyOf(*call.device));
  }
}

void ManagerModel::Print(std::ostream& out) const {
  if (destroyed) {
    out << "the manager is destroyed; it held, when it went:\n";
  }
  if (manager.devices.empty()) {
    out << "  no devices\n";
  }
  for (const auto& entry : manager.devices) {
    const vek_model::Device& device = entry.second;
    const auto shown = told.find(entry.first);
    const std::string provider = ProviderName(device);
    out << "  device " << DeviceText(DeviceOfKey(entry.first)) << ": provider "
        << (provider.empty() ? "none" : provider) << ", last told "
        << (shown != told.end() ? Num(shown->second) : std::string("nothing"))
        << ", cached state " << device.state << '\n';
    out << "    requests:";
    if (device.requests.empty()) {
      out << " none";
    }
    for (const auto& request : device.requests) {
      out << ' '
          << (request.first == SYSTEM_CLIENT_ID
                  ? std::string("system")
                  : "client " + Num(request.first))
          << " -> " << request.second;
    }
    out << '\n';
  }
  out << "  clients:";
  if (manager.clients.empty()) {
    out << " none";
  }
  for (const auto& client : manager.clients) {
    out << ' ' << client.first << "@" << DeviceText(DeviceOfKey(client.second));
  }
  // A system state of 0 that was set prints as 0, apart from one never set.
  out << "\n  system request: "
      << (manager.systemStateSet ? Num(manager.systemState)
                                 : std::string("never set"))
      << '\n';
}

}  // namespace vekpm
