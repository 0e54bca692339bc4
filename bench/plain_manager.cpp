// SPDX-License-Identifier: Apache-2.0
#include "plain_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "vek/object.h"

namespace vek_bench {
namespace plain {
namespace {

// Arbitrates power states: a device takes the lowest of its clients' requests and passes it to its
// callback. MakeInstance hands out views of one reference-counted Manager, whose maps lead from
// client id to device key to Device. Operations on devices take the manager's lock first, then one
// device's, and callbacks run with both held. A callback may therefore not call back about its own
// device, whose mutex is not recursive. The last Release deletes the Manager, and its destructor
// clears the shared pointer under factoryLock.
struct Device {
  explicit Device(std::int32_t initial) : state(initial) {}
  void Recompute() {
    // An empty table keeps the last state. With STATE_CEILING above them, requests of 1 and -1
    // give -1; removing the -1 gives 1, and removing the 1 as well leaves 1.
    if (!requests.empty()) {
      state = STATE_CEILING;
      for (const auto& request : requests) {
        state = std::min(state, request.second);
      }
    }
    // Told on every recompute, even when the state is unchanged.
    if (callback != nullptr) {
      callback->OnStateChanged(state);
    }
  }
  // Takes the device lock itself, so the caller must not hold it.
  void Set(std::int32_t clientId, std::int32_t value) {
    std::lock_guard<std::mutex> guard(lock);
    requests[clientId] = value;
    Recompute();
  }

  std::mutex lock;
  std::map<std::int32_t, std::int32_t> requests;
  std::int32_t state;
  PowerStateCallback* callback = nullptr;
};

// The obvious reference count: one atomic add or subtract, and no limit.
template <class T>
class PlainAddRefImpl : public T, public VEKAddRef {
 public:
  void* LookupInterface(InterfaceId id) override {
    if (id == VEKAddRef::IID) {
      return static_cast<VEKAddRef*>(this);
    }
    return T::LookupInterface(id);
  }
  std::int32_t AddRef() override { return refCount.fetch_add(1) + 1; }
  void Release() override {
    // fetch_sub returns the count before the subtraction, so 1 means this call dropped the last
    // reference.
    if (refCount.fetch_sub(1) == 1) {
      delete this;
    }
  }
  // Refuses to revive an object whose count has reached 0, since its deletion has already begun. A
  // failed exchange reloads count, so the loop tests the fresh value for 0 again.
  bool AddRefUnlessZero() {
    std::int32_t count = refCount.load();
    while (count != 0) {
      if (refCount.compare_exchange_weak(count, count + 1)) {
        return true;
      }
    }
    return false;
  }

 protected:
  ~PlainAddRefImpl() override = default;

 private:
  std::atomic<std::int32_t> refCount{1};
};

class Manager;
std::mutex factoryLock;
// Guarded by factoryLock. It holds no reference of its own, so it does not keep the manager alive.
Manager* shared = nullptr;

class Manager final
    : public PlainAddRefImpl<
          VEKBaseImpl3<VEKPowerStateServiceClient, VEKPowerStateServiceProvider,
                       VEKPowerState>> {
 public:
  Status RegisterWithState(std::int32_t keyHigh, std::int32_t keyLow,
                           std::int32_t state, std::int32_t, std::int32_t,
                           std::int32_t* clientId) override {
    if (clientId == nullptr) {
      return STATUS_INVALID_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    const std::uint64_t key = Key(keyHigh, keyLow);
    const std::int32_t id = nextId++;
    *clientId = id;
    auto& slot = devices[key];
    if (!slot) {
      slot = std::make_unique<Device>(0);
    }
    // Recorded before Set, which calls the provider: the id already resolves by then.
    clients[id] = key;
    slot->Set(id, state);
    return STATUS_OK;
  }
  Status Register(std::int32_t keyHigh, std::int32_t keyLow, std::int32_t a,
                  std::int32_t b, std::int32_t* clientId) override {
    return RegisterWithState(keyHigh, keyLow, 0, a, b, clientId);
  }
  Status ClearRequest(std::int32_t clientId) override {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Device* device = Resolve(clientId);
    if (device == nullptr) {
      return STATUS_NOT_FOUND;
    }
    std::lock_guard<std::mutex> deviceGuard(device->lock);
    // Only the request goes; the client id stays valid, so a later SetRequest can insert it again.
    // Erasing an absent request does nothing.
    device->requests.erase(clientId);
    device->Recompute();
    return STATUS_OK;
  }
  Status SetRequest(std::int32_t clientId, std::int32_t state) override {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Device* device = Resolve(clientId);
    if (device == nullptr) {
      return STATUS_NOT_FOUND;
    }
    device->Set(clientId, state);
    return STATUS_OK;
  }
  Status GetDeviceState(std::int32_t clientId, std::int32_t* state) override {
    if (state == nullptr) {
      return STATUS_INVALID_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    Device* device = Resolve(clientId);
    if (device == nullptr) {
      return STATUS_NOT_FOUND;
    }
    std::lock_guard<std::mutex> deviceGuard(device->lock);
    // A provider's answer and status are passed on as they are. Without one the stored state is
    // still written, alongside STATUS_NO_PROVIDER.
    if (device->callback != nullptr) {
      return device->callback->QueryState(state);
    }
    *state = device->state;
    return STATUS_NO_PROVIDER;
  }
  Status AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                        PowerStateCallback* callback) override {
    if (callback == nullptr) {
      return STATUS_INVALID_ARGUMENT;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto& slot = devices[Key(keyHigh, keyLow)];
    if (!slot) {
      slot = std::make_unique<Device>(systemState);
    }
    {
      // This scope releases the device lock before Set below takes it again; the callback is
      // stored first so that Recompute reaches it.
      std::lock_guard<std::mutex> deviceGuard(slot->lock);
      slot->callback = callback;
      slot->Recompute();
    }
    // A device that appears after SetSystemState still gets the system's request, which then
    // competes with those of its clients.
    if (systemStateSet) {
      slot->Set(SYSTEM_CLIENT_ID, systemState);
    }
    return STATUS_OK;
  }
  Status DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) override {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const auto found = devices.find(Key(keyHigh, keyLow));
    if (found == devices.end()) {
      return STATUS_NOT_FOUND;
    }
    std::lock_guard<std::mutex> deviceGuard(found->second->lock);
    // Requests and state stay, so a provider attached later is told the current result.
    found->second->callback = nullptr;
    return STATUS_OK;
  }
  std::int32_t GetOverallState() override {
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::int32_t overall = STATE_CEILING;
    for (auto& entry : devices) {
      Device& device = *entry.second;
      std::lock_guard<std::mutex> deviceGuard(device.lock);
      // Starts from the stored state, which counts if there is no provider or it writes nothing.
      // With no devices the result is STATE_CEILING.
      std::int32_t state = device.state;
      if (device.callback != nullptr) {
        device.callback->QueryState(&state);
      }
      overall = std::min(overall, state);
    }
    return overall;
  }
  Status SetSystemState(std::int32_t state) override {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Remembered for devices attached later; the flag tells a system state of 0 from none set.
    systemStateSet = true;
    systemState = state;
    for (auto& entry : devices) {
      entry.second->Set(SYSTEM_CLIENT_ID, state);
    }
    return STATUS_OK;
  }

 private:
  ~Manager() override {
    std::lock_guard<std::mutex> guard(factoryLock);
    // Between the count reaching 0 and this lock, MakeInstance may have put a new manager in
    // shared, which must not be cleared.
    if (shared == this) {
      shared = nullptr;
    }
  }
  static std::uint64_t Key(std::int32_t keyHigh, std::int32_t keyLow) {
    return PackDeviceKey(keyHigh, keyLow);
  }
  // Needs the manager lock. The device lookup goes unchecked because registration creates the
  // device and no entry is ever erased from devices.
  Device* Resolve(std::int32_t clientId) {
    const auto client = clients.find(clientId);
    return client == clients.end() ? nullptr
                                   : devices.find(client->second)->second.get();
  }

  std::recursive_mutex lock;
  std::map<std::uint64_t, std::unique_ptr<Device>> devices;
  std::map<std::int32_t, std::uint64_t> clients;
  std::int32_t nextId = FIRST_CLIENT_ID;
  std::int32_t systemState = 0;
  bool systemStateSet = false;
};

}  // namespace

Status MakeInstance(void*, void*, void*, void*, InterfaceId id,
                    void** instance) {
  // Checked first, so a refused id neither creates a manager nor takes a reference.
  if (id != INTERFACE_CLIENT && id != INTERFACE_PROVIDER &&
      id != INTERFACE_POWER_STATE) {
    *instance = nullptr;
    return STATUS_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> guard(factoryLock);
  // Either branch yields one reference for the caller: an increment on the living manager, or the
  // initial count of 1 on a new one.
  if (shared == nullptr || !shared->AddRefUnlessZero()) {
    shared = new Manager();
  }
  *instance = shared->LookupInterface(id);
  return STATUS_OK;
}

}  // namespace plain
}  // namespace vek_bench
