// SPDX-License-Identifier: Apache-2.0
#include "power/device_record.h"

#include <algorithm>

namespace vek {

namespace {

bool IdLess(const RequestTable::Entry& entry, std::int32_t clientId) {
  return entry.clientId < clientId;
}

}  // namespace

void RequestTable::Set(std::int32_t clientId, std::int32_t state) {
  auto at = std::lower_bound(entries.begin(), entries.end(), clientId, IdLess);
  if (at != entries.end() && at->clientId == clientId) {
    at->state = state;
    return;
  }
  // Entry is trivially copyable, so a reallocation that fails leaves the
  // vector as it was.
  entries.insert(at, Entry{clientId, state});
}

void RequestTable::Clear(std::int32_t clientId) {
  auto at = std::lower_bound(entries.begin(), entries.end(), clientId, IdLess);
  if (at != entries.end() && at->clientId == clientId) {
    entries.erase(at);
  }
}

DeviceRecord::DeviceRecord(std::int32_t initialState)
    : effectiveState(initialState), callback(nullptr) {}

Status DeviceRecord::SetClientRequest(std::int32_t clientId,
                                      std::int32_t state) {
  DeviceMutexGuard guard(deviceLock);
  requests.Set(clientId, state);
  Recompute();
  return STATUS_OK;
}

Status DeviceRecord::ClearClientRequest(std::int32_t clientId) {
  DeviceMutexGuard guard(deviceLock);
  requests.Clear(clientId);
  Recompute();
  return STATUS_OK;
}

Status DeviceRecord::AttachCallback(PowerStateCallback& newCallback) {
  DeviceMutexGuard guard(deviceLock);
  callback = &newCallback;
  Recompute();
  return STATUS_OK;
}

void DeviceRecord::DetachCallback() {
  DeviceMutexGuard guard(deviceLock);
  callback = nullptr;
  Recompute();
}

Status DeviceRecord::ReadState(std::int32_t* state) {
  DeviceMutexGuard guard(deviceLock);
  if (callback != nullptr) {
    return callback->QueryState(state);
  }
  *state = effectiveState;
  return STATUS_NO_PROVIDER;
}

void DeviceRecord::Recompute() {
  std::int32_t v = effectiveState;
  if (!requests.empty()) {
    v = STATE_CEILING;
    for (const RequestTable::Entry& entry : requests) {
      v = std::min(v, entry.state);
    }
  }
  effectiveState = v;
  if (callback != nullptr) {
    callback->OnStateChanged(v);
  }
}

std::int32_t DeviceRecord::EffectiveStateForTesting() {
  DeviceMutexGuard guard(deviceLock);
  return effectiveState;
}

std::size_t DeviceRecord::RequestCountForTesting() {
  DeviceMutexGuard guard(deviceLock);
  return requests.size();
}

bool DeviceRecord::HasRequestForTesting(std::int32_t clientId,
                                        std::int32_t* state) {
  DeviceMutexGuard guard(deviceLock);
  for (const RequestTable::Entry& entry : requests) {
    if (entry.clientId == clientId) {
      *state = entry.state;
      return true;
    }
  }
  return false;
}

}  // namespace vek
