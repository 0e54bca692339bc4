// SPDX-License-Identifier: Apache-2.0
// The floors, written inline in the benchmark. The primitive floor of each
// operation is the work it cannot avoid: one call through a view's table, an
// uncontended pair of each lock it takes (lock words, taken with a
// compare-and-swap and released with an exchange, as the module's are) and
// one virtual call into the provider. The design floor is the former design:
// pthread mutexes, binary searches of sorted arrays and a full rescan. Each
// result of the module divided by a floor is the factor it spends above it.
#ifndef VEK_BENCH_FLOOR_H_
#define VEK_BENCH_FLOOR_H_

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vek/interfaces.h"

// Each operation stays one real call, as a call through a view is, even
// where the compiler could guess its target.
#define VEK_BENCH_CALL __attribute__((noinline))

namespace vek_bench {
namespace floor {

class Mutex {
 public:
  explicit Mutex(int type) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, type);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~Mutex() { pthread_mutex_destroy(&mutex); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() { pthread_mutex_lock(&mutex); }
  void Unlock() { pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex;
};

// The cheapest lock pair there is, for the primitive floor: one compare-
// and-swap to take a word, one exchange to release it, as the module's
// locks do uncontended. The floors run on one thread; a taker that finds
// the word held only yields until it is free.
class Word {
 public:
  void Lock() {
    std::uint32_t free = 0;
    while (!word.compare_exchange_weak(free, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      free = 0;
      std::this_thread::yield();
    }
  }
  void Unlock() { word.exchange(0, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> word{0};
};

struct Request {
  std::int32_t clientId;
  std::int32_t state;
};

struct Record {
  std::vector<Request> requests;
  std::int32_t effectiveState = 0;
  PowerStateCallback* callback = nullptr;
  Mutex lock{PTHREAD_MUTEX_ERRORCHECK};

  std::vector<Request>::iterator Find(std::int32_t clientId) {
    return std::lower_bound(requests.begin(), requests.end(), clientId,
                            [](const Request& request, std::int32_t id) {
                              return request.clientId < id;
                            });
  }
  void Recompute() {
    std::int32_t v = effectiveState;
    if (!requests.empty()) {
      v = STATE_CEILING;
      for (const Request& request : requests) {
        v = std::min(v, request.state);
      }
    }
    effectiveState = v;
    if (callback != nullptr) {
      callback->OnStateChanged(v);
    }
  }
};

// The manager's operations with nothing but the unavoidable work. Virtual,
// and reached through a pointer the compiler cannot see through, so that each
// call costs what a call through a view costs.
class Manager {
 public:
  virtual ~Manager() = default;

  // Set-up, not measured: a device per key, in ascending key order.
  Record& AddDevice(std::uint64_t key, PowerStateCallback* callback) {
    deviceKeys.push_back(key);
    records.push_back(std::make_unique<Record>());
    records.back()->callback = callback;
    return *records.back();
  }

  VEK_BENCH_CALL virtual std::int32_t RegisterWithState(std::uint64_t key,
                                                        std::int32_t state) {
    managerLock.Lock();
    const std::int32_t id = nextClientId++;
    Record& record = *FindDevice(key);
    record.lock.Lock();
    record.requests.insert(record.Find(id), Request{id, state});
    record.Recompute();
    record.lock.Unlock();
    clientIds.push_back(id);
    clientKeys.push_back(key);
    managerLock.Unlock();
    return id;
  }

  VEK_BENCH_CALL virtual Status SetRequest(std::int32_t clientId,
                                           std::int32_t state) {
    managerLock.Lock();
    Record& record = *ResolveClient(clientId);
    record.lock.Lock();
    const auto at = record.Find(clientId);
    if (at != record.requests.end() && at->clientId == clientId) {
      at->state = state;
    } else {
      record.requests.insert(at, Request{clientId, state});
    }
    record.Recompute();
    record.lock.Unlock();
    managerLock.Unlock();
    return STATUS_OK;
  }

  VEK_BENCH_CALL virtual Status ClearRequest(std::int32_t clientId) {
    managerLock.Lock();
    Record& record = *ResolveClient(clientId);
    record.lock.Lock();
    const auto at = record.Find(clientId);
    if (at != record.requests.end() && at->clientId == clientId) {
      record.requests.erase(at);
    }
    record.Recompute();
    record.lock.Unlock();
    managerLock.Unlock();
    return STATUS_OK;
  }

  VEK_BENCH_CALL virtual Status GetDeviceState(std::int32_t clientId,
                                               std::int32_t* state) {
    managerLock.Lock();
    Record& record = *ResolveClient(clientId);
    record.lock.Lock();
    Status result = STATUS_NO_PROVIDER;
    if (record.callback != nullptr) {
      result = record.callback->QueryState(state);
    } else {
      *state = record.effectiveState;
    }
    record.lock.Unlock();
    managerLock.Unlock();
    return result;
  }

  VEK_BENCH_CALL virtual std::int32_t GetOverallState() {
    managerLock.Lock();
    std::int32_t overall = STATE_CEILING;
    for (const auto& record : records) {
      record->lock.Lock();
      std::int32_t state = record->effectiveState;
      if (record->callback != nullptr) {
        record->callback->QueryState(&state);
      }
      record->lock.Unlock();
      overall = std::min(overall, state);
    }
    managerLock.Unlock();
    return overall;
  }

  VEK_BENCH_CALL virtual Status SetSystemState(std::int32_t state) {
    managerLock.Lock();
    for (const auto& record : records) {
      record->lock.Lock();
      const auto at = record->Find(SYSTEM_CLIENT_ID);
      if (at != record->requests.end() && at->clientId == SYSTEM_CLIENT_ID) {
        at->state = state;
      } else {
        record->requests.insert(at, Request{SYSTEM_CLIENT_ID, state});
      }
      record->Recompute();
      record->lock.Unlock();
    }
    managerLock.Unlock();
    return STATUS_OK;
  }

  std::int32_t nextClientId = FIRST_CLIENT_ID;

 private:
  Record* FindDevice(std::uint64_t key) {
    const auto at = std::lower_bound(deviceKeys.begin(), deviceKeys.end(), key);
    return records[static_cast<std::size_t>(at - deviceKeys.begin())].get();
  }
  Record* ResolveClient(std::int32_t clientId) {
    const auto at =
        std::lower_bound(clientIds.begin(), clientIds.end(), clientId);
    return FindDevice(
        clientKeys[static_cast<std::size_t>(at - clientIds.begin())]);
  }

  Mutex managerLock{PTHREAD_MUTEX_RECURSIVE};
  std::vector<std::uint64_t> deviceKeys;
  std::vector<std::unique_ptr<Record>> records;
  std::vector<std::int32_t> clientIds;
  std::vector<std::uint64_t> clientKeys;
};

// The primitive floor of a call: what no implementation of it can skip,
// and nothing else. The host's call through a view's table, an uncontended
// pair of each lock the call takes (a lock word for the manager, whose
// recursion the module counts itself, and one per device, each taken with
// a compare-and-swap and released with an exchange) and the call into the
// provider; no table, no search, no arbitration. The walks take the device
// locks and call the providers of `count` devices laid out in one array.
struct PrimitiveDevice {
  Word lock;
  PowerStateCallback* callback = nullptr;
};

class Primitive {
 public:
  Primitive(std::size_t count, PowerStateCallback* callback)
      : devices(new PrimitiveDevice[count]), deviceCount(count) {
    for (std::size_t d = 0; d < count; ++d) {
      devices[d].callback = callback;
    }
  }
  virtual ~Primitive() = default;

  // SetRequest, ClearRequest: both locks, the provider told.
  VEK_BENCH_CALL virtual Status Change(std::int32_t state) {
    managerLock.Lock();
    devices[0].lock.Lock();
    devices[0].callback->OnStateChanged(state);
    devices[0].lock.Unlock();
    managerLock.Unlock();
    return STATUS_OK;
  }
  // GetDeviceState with a provider: both locks, the provider asked.
  VEK_BENCH_CALL virtual Status Read(std::int32_t* state) {
    managerLock.Lock();
    devices[0].lock.Lock();
    const Status status = devices[0].callback->QueryState(state);
    devices[0].lock.Unlock();
    managerLock.Unlock();
    return status;
  }
  // GetOverallState (asking) and SetSystemState (telling).
  VEK_BENCH_CALL virtual std::int32_t Walk(bool tell) {
    managerLock.Lock();
    std::int32_t overall = STATE_CEILING;
    for (std::size_t d = 0; d < deviceCount; ++d) {
      devices[d].lock.Lock();
      if (tell) {
        devices[d].callback->OnStateChanged(0);
      } else {
        std::int32_t state = 0;
        devices[d].callback->QueryState(&state);
        overall = std::min(overall, state);
      }
      devices[d].lock.Unlock();
    }
    managerLock.Unlock();
    return overall;
  }

 private:
  Word managerLock;
  std::unique_ptr<PrimitiveDevice[]> devices;
  std::size_t deviceCount;
};

// The object model's floor: three views over one object with one count.
class Base {
 public:
  virtual void* LookupInterface(InterfaceId id) = 0;
  virtual void Release() = 0;

 protected:
  ~Base() = default;
};
class Counted {
 public:
  virtual std::int32_t AddRef() = 0;

 protected:
  ~Counted() = default;
};
class First : public Base {};
class Second : public Base {};
class Third : public Base {};

class Object final : public First, public Second, public Third, public Counted {
 public:
  VEK_BENCH_CALL void* LookupInterface(InterfaceId id) override {
    if (id == INTERFACE_ADDREF) {
      return static_cast<Counted*>(this);
    }
    if (id == INTERFACE_CLIENT || id == INTERFACE_CLIENT_ALIAS ||
        id == INTERFACE_BASE) {
      return static_cast<First*>(this);
    }
    if (id == INTERFACE_PROVIDER) {
      return static_cast<Second*>(this);
    }
    if (id == INTERFACE_POWER_STATE) {
      return static_cast<Third*>(this);
    }
    return nullptr;
  }
  // Never reaches 0 in the benchmarks: the fixture keeps one reference.
  VEK_BENCH_CALL void Release() override {
    if (refCount.fetch_sub(1) == 1) {
      delete this;
    }
  }
  VEK_BENCH_CALL std::int32_t AddRef() override {
    return refCount.fetch_add(1) + 1;
  }

  // The creation entry's work for an object that exists: the module lock,
  // one conditional increment and the lookup of the view.
  bool AddRefUnlessZero() {
    std::int32_t count = refCount.load();
    while (count != 0) {
      if (refCount.compare_exchange_weak(count, count + 1)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::atomic<std::int32_t> refCount{1};
};

inline std::mutex factoryLock;
inline Object* sharedObject = nullptr;

VEK_BENCH_CALL inline Status MakeInstance(void*, void*, void*, void*,
                                          InterfaceId id, void** instance) {
  if (id != INTERFACE_CLIENT && id != INTERFACE_PROVIDER &&
      id != INTERFACE_POWER_STATE) {
    *instance = nullptr;
    return STATUS_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> guard(factoryLock);
  if (sharedObject == nullptr || !sharedObject->AddRefUnlessZero()) {
    sharedObject = new Object();
  }
  *instance = sharedObject->LookupInterface(id);
  return STATUS_OK;
}

}  // namespace floor
}  // namespace vek_bench

#endif  // VEK_BENCH_FLOOR_H_
