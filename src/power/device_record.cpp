// SPDX-License-Identifier: Apache-2.0
#include "power/device_record.h"

namespace vek {

// Turns one device's requests into a single state and reports it to the attached provider. The
// mutating calls change the request table or the callback pointer under deviceLock, then run
// Recompute before releasing it; ReadState only reads.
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
  // The pointer is already null, so this reaches no provider, and with unchanged requests the
  // state comes out the same.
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
  // An empty table keeps the last result: with requests 2 and 5, both below the ceiling, the state
  // is 2; clearing 2 gives 5, and clearing 5 leaves 5.
  const std::int32_t v = requests.empty() ? effectiveState : requests.Minimum();
  effectiveState = v;
  if (callback != nullptr) {
    // If this throws, the request change and the new state stay stored.
    callback->OnStateChanged(v);
  }
}

#if defined(VEK_TESTING)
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
  return requests.Find(clientId, state);
}
#endif

}  // namespace vek
