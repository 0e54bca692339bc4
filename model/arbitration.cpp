// SPDX-License-Identifier: Apache-2.0
#include "arbitration.h"

#include <algorithm>

namespace vek_model {

Left Manager::Recompute(std::uint64_t key, Device& device) {
  if (!device.requests.empty()) {
    device.state = STATE_CEILING;
    for (const auto& request : device.requests) {
      device.state = std::min(device.state, request.second);
    }
  }
  return device.provider == kNoProvider ? Left::kReturned
                                        : providers.Told(*this, key, device);
}

const std::uint64_t* Manager::Resolve(std::int32_t id) const {
  const auto client = clients.find(id);
  return client == clients.end() ? nullptr : &client->second;
}

Outcome Manager::Register(std::uint64_t key, std::int32_t state,
                          std::int32_t id) {
  Outcome outcome;
  outcome.value = id;
  Device& device = devices[key];
  device.requests[id] = state;
  outcome.left = Recompute(key, device);
  if (outcome.left == Left::kReturned) {
    clients[id] = key;
  }
  return outcome;
}

Outcome Manager::SetRequest(std::int32_t id, std::int32_t state) {
  return ChangeRequest(
      id, [id, state](Device& device) { device.requests[id] = state; });
}

Outcome Manager::ClearRequest(std::int32_t id) {
  return ChangeRequest(id, [id](Device& device) { device.requests.erase(id); });
}

Left Manager::Read(const Device& device, std::int32_t& value, Status& status) {
  if (device.provider == kNoProvider) {
    value = device.state;
    status = STATUS_NO_PROVIDER;
    return Left::kReturned;
  }
  return providers.Asked(device, value, status);
}

Outcome Manager::ChangeRequest(std::int32_t id,
                               const std::function<void(Device&)>& change) {
  Outcome outcome;
  const std::uint64_t* key = Resolve(id);
  if (key == nullptr) {
    outcome.status = STATUS_NOT_FOUND;
    return outcome;
  }
  Device& device = devices[*key];
  change(device);
  outcome.left = Recompute(*key, device);
  return outcome;
}

Outcome Manager::GetDeviceState(std::int32_t id) {
  Outcome outcome;
  const std::uint64_t* key = Resolve(id);
  if (key == nullptr) {
    outcome.status = STATUS_NOT_FOUND;
    return outcome;
  }
  outcome.left = Read(devices[*key], outcome.value, outcome.status);
  return outcome;
}

Outcome Manager::AttachProvider(std::uint64_t key, std::int64_t provider) {
  Outcome outcome;
  auto found = devices.find(key);
  if (found == devices.end()) {
    // A new device starts at the system state and is told it before it is
    // stored: one whose first notification throws is not kept.
    Device fresh;
    fresh.state = systemState;
    fresh.provider = provider;
    outcome.left = Recompute(key, fresh);
    if (outcome.left != Left::kReturned) {
      return outcome;
    }
    found = devices.emplace(key, fresh).first;
  } else {
    found->second.provider = provider;
    outcome.left = Recompute(key, found->second);
    if (outcome.left != Left::kReturned) {
      return outcome;
    }
  }
  if (systemStateSet) {
    found->second.requests[SYSTEM_CLIENT_ID] = systemState;
    outcome.left = Recompute(key, found->second);
  }
  return outcome;
}

Outcome Manager::DetachProvider(std::uint64_t key) {
  Outcome outcome;
  const auto found = devices.find(key);
  if (found == devices.end()) {
    outcome.status = STATUS_NOT_FOUND;
    return outcome;
  }
  found->second.provider = kNoProvider;
  return outcome;
}

Outcome Manager::SetSystemState(std::int32_t state) {
  Outcome outcome;
  systemStateSet = true;
  systemState = state;
  // In key order; a throw stops the walk where it happens.
  for (auto& device : devices) {
    device.second.requests[SYSTEM_CLIENT_ID] = state;
    outcome.left = Recompute(device.first, device.second);
    if (outcome.left != Left::kReturned) {
      return outcome;
    }
  }
  return outcome;
}

Outcome Manager::GetOverallState() {
  Outcome outcome;
  outcome.value = STATE_CEILING;
  for (const auto& device : devices) {
    std::int32_t value = STATE_CEILING;
    Status ignored = STATUS_OK;
    if (Read(device.second, value, ignored) != Left::kReturned) {
      outcome.left = Left::kProviderFailure;
      outcome.value = kUnwritten;
      return outcome;
    }
    outcome.value = std::min(outcome.value, value);
  }
  return outcome;
}

}  // namespace vek_model
