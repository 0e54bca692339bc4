// SPDX-License-Identifier: Apache-2.0
// The layer's objects for one real manager: four views that forward every
// operation to the real ones and record it, and a forwarding callback per
// attach that tells the host's callback what the module tells it.
//
// Nothing here allocates between a call's forwarding and its return, and
// nothing that can fail runs inside the module's notifications: what a call
// needs is reserved before it is forwarded, or the call goes through
// unchanged and its events are counted as lost.
#ifndef VEK_TRACE_TRACED_MANAGER_H_
#define VEK_TRACE_TRACED_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "layer.h"
#include "recorder.h"
#include "vek/interfaces.h"

namespace vek_trace {

class TracedManager;

// What the layer knows of one device's provider: the forwarding callback
// last attached, and how many first calls it has seen. The count only
// grows (entries stay), so a detach can tell whether an attach ran beside
// it even where a freed callback's memory was reused for a new one.
class Forwarder;
struct Attached {
  Forwarder* current = nullptr;
  std::uint64_t firstCalls = 0;
};

class Forwarder final : public PowerStateCallback {
 public:
  Forwarder(TracedManager& owner, PowerStateCallback& host, std::uint64_t key);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void OnStateChanged(std::int32_t state) override;
  Status QueryState(std::int32_t* state) override;

  const std::uint64_t device;
  // Whether the module has called it yet: the first call comes from its own
  // attach, under the device's lock.
  std::atomic<bool> called{false};
  // Under the manager's `books`: the device's entry and the list of every
  // forwarding callback the module may still call.
  Attached* slot = nullptr;
  Forwarder* previous = nullptr;
  Forwarder* next = nullptr;

 private:
  TracedManager& manager;
  PowerStateCallback& target;
  const FixedFields fixed;
};

class ClientView final : public VEKPowerStateServiceClient {
 public:
  explicit ClientView(TracedManager& owner) : manager(owner) {}
  void* LookupInterface(InterfaceId id) override;
  void Release() override;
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

 private:
  TracedManager& manager;
};

class ProviderView final : public VEKPowerStateServiceProvider {
 public:
  explicit ProviderView(TracedManager& owner) : manager(owner) {}
  void* LookupInterface(InterfaceId id) override;
  void Release() override;
  Status AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                        PowerStateCallback* callback) override;
  Status DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) override;

 private:
  TracedManager& manager;
};

class SystemView final : public VEKPowerState {
 public:
  explicit SystemView(TracedManager& owner) : manager(owner) {}
  void* LookupInterface(InterfaceId id) override;
  void Release() override;
  std::int32_t GetOverallState() override;
  Status SetSystemState(std::int32_t state) override;

 private:
  TracedManager& manager;
};

class AddRefView final : public VEKAddRef {
 public:
  explicit AddRefView(TracedManager& owner) : manager(owner) {}
  std::int32_t AddRef() override;

 private:
  TracedManager& manager;
};

class TracedManager {
 public:
  // Made before the real creation entry runs, bound to the real manager
  // after it answered.
  TracedManager(Layer& owner, std::uint32_t ordinal)
      : layer(owner),
        record(owner.record),
        number(ordinal),
        client(*this),
        provider(*this),
        system(*this),
        addRef(*this) {}
  ~TracedManager();
  TracedManager(const TracedManager&) = delete;
  TracedManager& operator=(const TracedManager&) = delete;

  // Takes the real views from any one of them (LookupInterface allocates
  // nothing and cannot fail).
  void Bind(VEKBase& anyRealView);
  bool Serves(const void* realClientView) const {
    return realClientView == static_cast<VEKBase*>(realClient);
  }

  // The layer's view answering the real one, null for null; a pointer the
  // layer does not know goes back unchanged.
  void* ViewFor(void* real);
  // Which of the layer's views `view` is.
  View KindOf(const void* view) const;
  VEKBase* RealView(View kind) const;
  // The event body of a call through `kind`.
  Body Call(View kind) const {
    Body body;
    body.manager = number;
    body.view = kind;
    return body;
  }

  void* LookupInterface(View kind, InterfaceId id);
  void AddReference() { references.fetch_add(1); }
  std::int32_t AddRef();
  // Gives one reference back; the one that takes the count to 0 destroys
  // the real manager and this object with it.
  void Release(View kind);

  // A forwarding callback for `host` on `device`, with the device's entry
  // made; null when either cannot be allocated.
  Forwarder* NewForwarder(PowerStateCallback& host, std::uint64_t device);
  // The bookkeeping of forwarding callbacks, at their first call, after a
  // failed attach and after a detach.
  void FirstCalled(Forwarder& forwarder);
  void NotAttached(Forwarder& forwarder);
  std::uint64_t FirstCallsOf(std::uint64_t device);
  void Detached(std::uint64_t device, std::uint64_t firstCallsBefore);

  Layer& layer;
  Recorder& record;
  const std::uint32_t number;
  ClientView client;
  ProviderView provider;
  SystemView system;
  AddRefView addRef;
  VEKPowerStateServiceClient* realClient = nullptr;
  VEKPowerStateServiceProvider* realProvider = nullptr;
  VEKPowerState* realSystem = nullptr;
  VEKAddRef* realAddRef = nullptr;
  // The references held through the layer's views, which are all there
  // are: the real manager is reached through no other.
  std::atomic<std::int32_t> references{0};

 private:
  void Free(Forwarder* forwarder);

  // A leaf: taken inside the module's notifications (with its locks held),
  // and nothing is called while it is held.
  std::mutex books;
  std::unordered_map<std::uint64_t, Attached> attached;
  Forwarder* forwarders = nullptr;
};

}  // namespace vek_trace

#endif  // VEK_TRACE_TRACED_MANAGER_H_
