// SPDX-License-Identifier: Apache-2.0
// The per-device record: every request made for one device, the arbitration
// rule that turns them into the device's effective state, and the provider's
// callback that is told each result.
#ifndef VEK_SRC_POWER_DEVICE_RECORD_H_
#define VEK_SRC_POWER_DEVICE_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "platform/annotations.h"
#include "platform/locks.h"
#include "power/request_table.h"
#include "vek/interfaces.h"

namespace vek {

// A device's record. It knows nothing of device keys, client numbering or the
// manager lock; every operation below takes the record's own deviceLock first
// and releases it last, also when an exception leaves, and holds it across
// the call into the provider's callback. Callers hold the manager lock, which
// always comes before a deviceLock. A callback must therefore not call back
// into the manager for this record's device: that relock fails with
// std::system_error (resource_deadlock_would_occur).
class DeviceRecord {
 public:
  // An empty table, no callback, and `initialState` as the effective state
  // until the first recompute. Tells nobody. Throws std::system_error if the
  // lock cannot be created.
  explicit DeviceRecord(std::int32_t initialState);
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;

  // Inserts or overwrites clientId's request, recomputes and tells the
  // callback. Allocates only for a new entry; on std::bad_alloc nothing has
  // changed and nobody was told. Always STATUS_OK.
  Status SetClientRequest(std::int32_t clientId, std::int32_t state);
  // Removes clientId's request if there is one, recomputes and tells the
  // callback, also when there was nothing to remove. Always STATUS_OK.
  Status ClearClientRequest(std::int32_t clientId);
  // Replaces the callback without telling the old one, recomputes and tells
  // the new one the current state before returning. Always STATUS_OK.
  Status AttachCallback(PowerStateCallback& newCallback);
  // Removes the callback; nobody is told, requests and state stay.
  void DetachCallback();
  // With a callback: its QueryState answers through `state` and its status
  // is returned unchanged. Without: writes the effective state and returns
  // STATUS_NO_PROVIDER. `state` must be valid.
  Status ReadState(std::int32_t* state);

#if defined(VEK_TESTING)
  // Test builds only: what a test may observe without a callback.
  std::int32_t EffectiveStateForTesting();
  std::size_t RequestCountForTesting();
  bool HasRequestForTesting(std::int32_t clientId, std::int32_t* state);
#endif

 private:
  // The arbitration rule: the smallest of STATE_CEILING and every request,
  // or the stored state while the table is empty. Stores the result before
  // telling the callback, and tells it on every call.
  void Recompute() VEK_REQUIRES(deviceLock);

  RequestTable requests VEK_GUARDED_BY(deviceLock);
  std::int32_t effectiveState VEK_GUARDED_BY(deviceLock);
  // Called only with deviceLock held, like every access to the pointer.
  PowerStateCallback* callback VEK_GUARDED_BY(deviceLock)
      VEK_PT_GUARDED_BY(deviceLock);
  DeviceMutex deviceLock;
};

}  // namespace vek

#endif  // VEK_SRC_POWER_DEVICE_RECORD_H_
