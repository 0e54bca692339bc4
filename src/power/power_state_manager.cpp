// SPDX-License-Identifier: Apache-2.0
#include "power/power_state_manager.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vek {

namespace {

// One numbering for the whole module, never reset, so a manager built after
// an earlier one was destroyed never hands out the earlier one's ids. Read and
// advanced only under the live manager's lock; at most one manager is in use
// at a time, and handing the module from a dying manager to a new one passes
// through the module lock.
std::int32_t nextClientId = FIRST_CLIENT_ID;

// Enters `entry` as the innermost of a list of pending entries for as long
// as the scope lasts, however it ends.
template <class Entry>
class PendingScope {
 public:
  PendingScope(const Entry*& list, const Entry& pending)
      : innermost(list), entry(pending) {
    innermost = &entry;
  }
  ~PendingScope() { innermost = entry.outer; }
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;

 private:
  const Entry*& innermost;
  const Entry entry;
};

}  // namespace

PowerStateManager::PowerStateManager(DestroyHook hook)
    : systemState(0), systemStateSet(false), onDestroy(hook) {}

PowerStateManager::~PowerStateManager() {
  // The owner forgets us first: from here on nobody may reach us.
  if (onDestroy != nullptr) {
    onDestroy(this);
  }
  // No operation can run any more, so no lock is taken; no provider is told.
  // The members go in reverse order: the client table, then every device.
}

std::int32_t PowerStateManager::AllocateClientId() {
  // Handing out the largest id would move the counter past it: refuse
  // before anything is written, so no id is ever handed out twice.
  if (nextClientId == std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error("client ids exhausted");
  }
  return nextClientId++;
}

DeviceRecord* PowerStateManager::ResolveClient(std::int32_t clientId) {
  DeviceRecord* record = clientTable.Find(clientId);
  if (record != nullptr && pendingClients != nullptr &&
      IsPendingClient(clientId)) {
    return nullptr;
  }
  return record;
}

bool PowerStateManager::IsPendingClient(std::int32_t clientId) const {
  for (const PendingClient* pending = pendingClients; pending != nullptr;
       pending = pending->outer) {
    if (pending->id == clientId) {
      return true;
    }
  }
  return false;
}

DeviceRecord* PowerStateManager::FindDevice(DeviceKey key) {
  if (DeviceRecord* record = deviceTable.Find(key)) {
    return record;
  }
  for (const PendingDevice* pending = pendingDevices; pending != nullptr;
       pending = pending->outer) {
    if (pending->key == key) {
      return pending->record;
    }
  }
  return nullptr;
}

DeviceRecord& PowerStateManager::StoreDevice(
    DeviceKey key, std::unique_ptr<DeviceRecord> record) {
  // The table searches again: a callback run by the caller's work on the
  // record may have stored devices for other keys since the caller's
  // FindDevice, never this one (a call naming it finds the pending record
  // and fails).
  return deviceTable.Insert(key, std::move(record));
}

DeviceRecord& PowerStateManager::FindOrCreateDevice(DeviceKey key,
                                                    std::int32_t initialState) {
  if (DeviceRecord* record = FindDevice(key)) {
    return *record;
  }
  return StoreDevice(key, std::make_unique<DeviceRecord>(initialState));
}

void PowerStateManager::StoreClient(std::int32_t clientId,
                                    DeviceRecord& record) {
  // Ids are handed out one after the other and the entry is made before any
  // callback runs, so the new id follows the last one entered.
  clientTable.Append(clientId, record);
}

void PowerStateManager::ForgetClient(std::int32_t clientId) {
  clientTable.Forget(clientId);
}

template <class Visit>
void PowerStateManager::WalkDevices(Visit visit) {
  deviceTable.ForEach(visit);
}

Status PowerStateManager::RegisterWithState(std::int32_t keyHigh,
                                            std::int32_t keyLow,
                                            std::int32_t state,
                                            std::int32_t /*reserved1*/,
                                            std::int32_t /*reserved2*/,
                                            std::int32_t* clientId) {
  if (clientId == nullptr) {
    return STATUS_INVALID_ARGUMENT;
  }
  RecursiveLockGuard guard(managerLock);
  const DeviceKey key = MakeDeviceKey(keyHigh, keyLow);
  const std::int32_t id = AllocateClientId();
  // The client holds its id before the provider hears of the request.
  *clientId = id;
  DeviceRecord& record = FindOrCreateDevice(key, 0);
  // The client's entry is made before its request, so that running out of
  // memory for it cannot leave behind a request that no client id can ever
  // clear. The id resolves only once the provider has been told, the
  // registration's last step; a failed request removes the entry again.
  StoreClient(id, record);
  PendingScope<PendingClient> pending(pendingClients, {id, pendingClients});
  try {
    record.SetClientRequest(id, state);
  } catch (...) {
    ForgetClient(id);
    throw;
  }
  return STATUS_OK;
}

Status PowerStateManager::Register(std::int32_t keyHigh, std::int32_t keyLow,
                                   std::int32_t reserved1,
                                   std::int32_t reserved2,
                                   std::int32_t* clientId) {
  VEKPowerStateServiceClient& client = *this;
  return client.RegisterWithState(keyHigh, keyLow, 0, reserved1, reserved2,
                                  clientId);
}

VEK_FLATTEN Status PowerStateManager::ClearRequest(std::int32_t clientId) {
  RecursiveLockGuard guard(managerLock);
  DeviceRecord* record = ResolveClient(clientId);
  if (record == nullptr) {
    return STATUS_NOT_FOUND;
  }
  record->ClearClientRequest(clientId);
  return STATUS_OK;
}

VEK_FLATTEN Status PowerStateManager::SetRequest(std::int32_t clientId,
                                                 std::int32_t state) {
  RecursiveLockGuard guard(managerLock);
  DeviceRecord* record = ResolveClient(clientId);
  if (record == nullptr) {
    return STATUS_NOT_FOUND;
  }
  record->SetClientRequest(clientId, state);
  return STATUS_OK;
}

VEK_FLATTEN Status PowerStateManager::GetDeviceState(std::int32_t clientId,
                                                     std::int32_t* state) {
  if (state == nullptr) {
    return STATUS_INVALID_ARGUMENT;
  }
  RecursiveLockGuard guard(managerLock);
  DeviceRecord* record = ResolveClient(clientId);
  if (record == nullptr) {
    return STATUS_NOT_FOUND;
  }
  return record->ReadState(state);
}

Status PowerStateManager::AttachProvider(std::int32_t keyHigh,
                                         std::int32_t keyLow,
                                         PowerStateCallback* callback) {
  if (callback == nullptr) {
    return STATUS_INVALID_ARGUMENT;
  }
  RecursiveLockGuard guard(managerLock);
  const DeviceKey key = MakeDeviceKey(keyHigh, keyLow);
  DeviceRecord* record = FindDevice(key);
  if (record == nullptr) {
    // The provider hears the device's first state before the device is
    // stored; if that or the storing fails, the record is destroyed unstored.
    // Meanwhile the device is pending: a call naming it from that callback
    // fails on its lock like any call for the callback's own device, instead
    // of creating a second record for the key.
    auto fresh = std::make_unique<DeviceRecord>(systemState);
    {
      PendingScope<PendingDevice> pending(pendingDevices,
                                          {key, fresh.get(), pendingDevices});
      fresh->AttachCallback(*callback);
    }
    record = &StoreDevice(key, std::move(fresh));
  } else {
    record->AttachCallback(*callback);
  }
  if (systemStateSet) {
    record->SetClientRequest(SYSTEM_CLIENT_ID, systemState);
  }
  return STATUS_OK;
}

Status PowerStateManager::DetachProvider(std::int32_t keyHigh,
                                         std::int32_t keyLow) {
  RecursiveLockGuard guard(managerLock);
  DeviceRecord* record = FindDevice(MakeDeviceKey(keyHigh, keyLow));
  if (record == nullptr) {
    return STATUS_NOT_FOUND;
  }
  record->DetachCallback();
  return STATUS_OK;
}

VEK_FLATTEN std::int32_t PowerStateManager::GetOverallState() {
  RecursiveLockGuard guard(managerLock);
  std::int32_t overall = STATE_CEILING;
  WalkDevices([&overall](DeviceRecord& record) {
    // A provider that returns without writing leaves the ceiling here, which
    // cannot lower the result; no unwritten value is ever read.
    std::int32_t state = STATE_CEILING;
    record.ReadState(&state);
    overall = std::min(overall, state);
  });
  return overall;
}

VEK_FLATTEN Status PowerStateManager::SetSystemState(std::int32_t state) {
  RecursiveLockGuard guard(managerLock);
  systemStateSet = true;
  systemState = state;
  WalkDevices([state](DeviceRecord& record) {
    record.SetClientRequest(SYSTEM_CLIENT_ID, state);
  });
  return STATUS_OK;
}

#if defined(VEK_TESTING)
std::int32_t PowerStateManager::NextClientIdForTesting() {
  return nextClientId;
}

void PowerStateManager::SetNextClientIdForTesting(std::int32_t id) {
  nextClientId = id;
}

std::size_t PowerStateManager::DeviceCountForTesting() {
  RecursiveLockGuard guard(managerLock);
  return deviceTable.size();
}

std::size_t PowerStateManager::ClientCountForTesting() {
  RecursiveLockGuard guard(managerLock);
  return clientTable.size();
}

DeviceRecord* PowerStateManager::FindDeviceForTesting(std::int32_t keyHigh,
                                                      std::int32_t keyLow) {
  RecursiveLockGuard guard(managerLock);
  return FindDevice(MakeDeviceKey(keyHigh, keyLow));
}

#endif

}  // namespace vek
