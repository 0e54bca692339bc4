// SPDX-License-Identifier: Apache-2.0
// The module's one concrete class: the shared manager behind the client,
// provider and system views.
#ifndef VEK_SRC_POWER_POWER_STATE_MANAGER_H_
#define VEK_SRC_POWER_POWER_STATE_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform.h"
#include "power/client_table.h"
#include "power/device_record.h"
#include "power/device_table.h"
#include "vek/interfaces.h"
#include "vek/object.h"

namespace vek {

class PowerStateManager final
    : public VEKAddRefImpl<
          VEKBaseImpl3<VEKPowerStateServiceClient, VEKPowerStateServiceProvider,
                       VEKPowerState>> {
 public:
  // Reference count 1, empty tables, system state 0 and not set. Reads and
  // changes no client numbering.
  PowerStateManager();

  // Client view.
  Status RegisterWithState(std::int32_t keyHigh, std::int32_t keyLow,
                           std::int32_t state, std::int32_t reserved1,
                           std::int32_t reserved2,
                           std::int32_t* clientId) override;
  Status Register(std::int32_t keyHigh, std::int32_t keyLow,
                  std::int32_t reserved1, std::int32_t reserved2,
                  std::int32_t* clientId) override;
  Status ClearRequest(std::int32_t clientId) override;
  Status SetRequest(std::int32_t clientId, std::int32_t state) override;
  Status GetDeviceState(std::int32_t clientId, std::int32_t* state) override;

  // Provider view.
  Status AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                        PowerStateCallback* callback) override;
  Status DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) override;

  // System view.
  std::int32_t GetOverallState() override;
  Status SetSystemState(std::int32_t state) override;

  static DeviceKey MakeDeviceKey(std::int32_t keyHigh, std::int32_t keyLow) {
    return PackDeviceKey(keyHigh, keyLow);
  }

  // For tests: the module-wide client numbering, and a look inside.
  static std::int32_t NextClientIdForTesting();
  static void SetNextClientIdForTesting(std::int32_t id);
  std::size_t DeviceCountForTesting();
  std::size_t ClientCountForTesting();
  // The record stored under the key, or null.
  DeviceRecord* FindDeviceForTesting(std::int32_t keyHigh, std::int32_t keyLow);

 private:
  // Destroyed only by the last Release. Calls no provider.
  ~PowerStateManager() override;

  // Each expects managerLock held by the caller; none takes a lock or
  // inserts an entry its caller did not ask for.
  std::int32_t AllocateClientId() VEK_REQUIRES(managerLock);
  DeviceRecord* ResolveClient(std::int32_t clientId) VEK_REQUIRES(managerLock);
  // The stored record, or the record of a device whose attach is telling its
  // provider the first state, or null.
  DeviceRecord* FindDevice(DeviceKey key) VEK_REQUIRES(managerLock);
  // Enters a record for a key the table does not hold. If the entry cannot be
  // made, the table is unchanged and the record destroyed.
  DeviceRecord& StoreDevice(DeviceKey key, std::unique_ptr<DeviceRecord> record)
      VEK_REQUIRES(managerLock);
  DeviceRecord& FindOrCreateDevice(DeviceKey key, std::int32_t initialState)
      VEK_REQUIRES(managerLock);
  // Enters the id after the last one handed out, with its device's record.
  // If the entry cannot be made, the table is unchanged.
  void StoreClient(std::int32_t clientId, DeviceRecord& record)
      VEK_REQUIRES(managerLock);
  // Removes the entry StoreClient made for a registration that failed.
  // Allocates nothing.
  void ForgetClient(std::int32_t clientId) VEK_REQUIRES(managerLock);
  // The walk of SetSystemState and GetOverallState: calls `visit` with every
  // record in ascending key order. A callback run by a visit may store
  // devices for other keys; the walk then goes on after the visited key, so
  // it reaches every new key above it too.
  template <class Visit>
  void WalkDevices(Visit visit) VEK_REQUIRES(managerLock);

  // Keeps managerLock, which every operation writes, off the cache line of
  // the views' table pointers and the reference count, which every call
  // through a view reads: otherwise threads queueing on the lock would also
  // take that line from each other on every call.
  [[maybe_unused]] char lockPadding[64] = {};
  // Guards everything below and the module-wide client numbering. It is
  // taken first by every client, provider and system operation and held until
  // it returns, callbacks included; a record's deviceLock is only ever taken
  // after it. Recursive, because a provider callback runs with it held and may
  // call back for other devices on the same thread.
  RecursiveLock managerLock;
  // Devices in key order, in a tree; clients by offset from the first id,
  // each holding its device's record, which never moves.
  DeviceTable deviceTable VEK_GUARDED_BY(managerLock);
  std::int32_t systemState VEK_GUARDED_BY(managerLock);
  bool systemStateSet VEK_GUARDED_BY(managerLock);
  ClientTable clientTable VEK_GUARDED_BY(managerLock);
  // The devices that AttachProvider is creating and not yet stored, because
  // their providers are still hearing the first state: innermost first, as
  // such a notification may attach to another new device. FindDevice finds
  // them too, so a call naming one from there meets its held deviceLock.
  struct PendingDevice {
    DeviceKey key;
    DeviceRecord* record;
    const PendingDevice* outer;
  };
  const PendingDevice* pendingDevices VEK_GUARDED_BY(managerLock) = nullptr;
};

}  // namespace vek

#endif  // VEK_SRC_POWER_POWER_STATE_MANAGER_H_
