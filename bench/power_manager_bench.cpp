// SPDX-License-Identifier: Apache-2.0
// What each call costs a host, measured on the built library: every
// benchmark obtains the shared manager through the descriptor table's
// creation entry and calls it through its views, with trivial providers, so
// that the module's own cost is what is measured. Each benchmark is followed
// by its floor (floor.h): the same unavoidable work written inline. A result
// reads as its ratio to the floor; items_per_second counts calls.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "floor.h"
#include "host.h"

// ---- Heap accounting -------------------------------------------------------
// Every allocation of the process, the loaded module's included (it takes
// operator new from the same dynamic libstdc++), is counted here, so the
// footprint benchmark can tell the bytes a device and a registration keep.
namespace {
std::atomic<std::int64_t> liveBlocks{0};
std::atomic<std::int64_t> liveBytes{0};

void* CountedAllocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  // The heap's real cost: the usable size and the chunk header.
  liveBytes.fetch_add(
      static_cast<std::int64_t>(malloc_usable_size(block) + sizeof(void*)),
      std::memory_order_relaxed);
  return block;
}
void CountedFree(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  liveBytes.fetch_sub(
      static_cast<std::int64_t>(malloc_usable_size(block) + sizeof(void*)),
      std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void operator delete(void* block) noexcept { CountedFree(block); }
void operator delete[](void* block) noexcept { CountedFree(block); }
void operator delete(void* block, std::size_t) noexcept { CountedFree(block); }
void operator delete[](void* block, std::size_t) noexcept {
  CountedFree(block);
}

namespace vek_bench {
namespace {

using benchmark::State;
using Clock = std::chrono::steady_clock;

// A floor manager behind a pointer the compiler cannot see through, so that
// every call on it is a real call through its table.
std::unique_ptr<floor::Manager> MakeFloor() {
  auto manager = std::make_unique<floor::Manager>();
  floor::Manager* raw = manager.get();
  benchmark::DoNotOptimize(raw);
  manager.release();
  return std::unique_ptr<floor::Manager>(raw);
}

constexpr std::uint64_t Key(std::int32_t keyHigh, std::int32_t keyLow) {
  return PackDeviceKey(keyHigh, keyLow);
}

// Registers a benchmark on the module under `name` and on the plain
// implementation under Plain_`name`, with the same arguments, so that the two
// run side by side in one run.
template <class Shape>
int Both(const char* name, void (*body)(State&, Target), Shape shape) {
  shape(benchmark::RegisterBenchmark(
      name, [body](State& state) { body(state, Target::kModule); }));
  shape(benchmark::RegisterBenchmark(
      (std::string("Plain_") + name).c_str(),
      [body](State& state) { body(state, Target::kPlain); }));
  return 0;
}
using Shape = benchmark::internal::Benchmark*;

// ---- SetRequest on a device holding 1, 8 or 64 requests --------------------
// The measured client sits in the middle of the table and alternates between
// two states below the others, so every call changes the arbitrated state.

void SetRequest(State& state, Target target) {
  const auto requests = static_cast<int>(state.range(0));
  Views views(target);
  TrivialProvider callback;
  views.provider->AttachProvider(1, 1, &callback);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < requests; ++i) {
    ids.push_back(views.Register(1, 1, 1));
  }
  const std::int32_t id = ids[ids.size() / 2];
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(views.client->SetRequest(id, level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
const int setRequest = Both("SetRequest", SetRequest, [](Shape b) {
  b->ArgName("requests")->Arg(1)->Arg(8)->Arg(64);
});

void Floor_SetRequest(State& state) {
  const auto requests = static_cast<int>(state.range(0));
  auto manager = MakeFloor();
  TrivialProvider callback;
  manager->AddDevice(Key(1, 1), &callback);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < requests; ++i) {
    ids.push_back(manager->RegisterWithState(Key(1, 1), 1));
  }
  const std::int32_t id = ids[ids.size() / 2];
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->SetRequest(id, level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Floor_SetRequest)->ArgName("requests")->Arg(1)->Arg(8)->Arg(64);

// ---- ClearRequest ----------------------------------------------------------
// On a device holding 8 requests; from the second call on there is nothing
// to remove, and the call still resolves the client, searches and scans the
// table and tells the provider.

void ClearRequest(State& state, Target target) {
  Views views(target);
  TrivialProvider callback;
  views.provider->AttachProvider(1, 1, &callback);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(views.Register(1, 1, 1));
  }
  const std::int32_t id = ids[ids.size() / 2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(views.client->ClearRequest(id));
  }
  state.SetItemsProcessed(state.iterations());
}
const int clearRequest = Both("ClearRequest", ClearRequest, [](Shape) {});

void Floor_ClearRequest(State& state) {
  auto manager = MakeFloor();
  TrivialProvider callback;
  manager->AddDevice(Key(1, 1), &callback);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(manager->RegisterWithState(Key(1, 1), 1));
  }
  const std::int32_t id = ids[ids.size() / 2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->ClearRequest(id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Floor_ClearRequest);

// ---- GetDeviceState without (0) and with (1) a provider --------------------

void GetDeviceState(State& state, Target target) {
  Views views(target);
  TrivialProvider callback;
  if (state.range(0) != 0) {
    views.provider->AttachProvider(1, 1, &callback);
  }
  const std::int32_t id = views.Register(1, 1, 0);
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(views.client->GetDeviceState(id, &level));
    benchmark::DoNotOptimize(level);
  }
  state.SetItemsProcessed(state.iterations());
}
const int getDeviceState = Both("GetDeviceState", GetDeviceState, [](Shape b) {
  b->ArgName("provider")->Arg(0)->Arg(1);
});

void Floor_GetDeviceState(State& state) {
  auto manager = MakeFloor();
  TrivialProvider callback;
  manager->AddDevice(Key(1, 1), state.range(0) != 0 ? &callback : nullptr);
  const std::int32_t id = manager->RegisterWithState(Key(1, 1), 0);
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->GetDeviceState(id, &level));
    benchmark::DoNotOptimize(level);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Floor_GetDeviceState)->ArgName("provider")->Arg(0)->Arg(1);

// ---- RegisterWithState into a manager holding N clients --------------------
// N clients spread over N/8 devices, each with a provider. One iteration
// times a batch of N/10 registrations (at least 10), round-robin over the
// devices, so the manager grows by a tenth at most; then, untimed, the
// manager is rebuilt with N clients.

struct RegisterShape {
  int clients;
  int devices;
  int batch;
};

RegisterShape ShapeFor(const State& state) {
  const auto clients = static_cast<int>(state.range(0));
  return {clients, clients / 8 > 0 ? clients / 8 : 1,
          clients / 10 > 10 ? clients / 10 : 10};
}

void RegisterWithState(State& state, Target target) {
  const RegisterShape shape = ShapeFor(state);
  std::vector<TrivialProvider> callbacks(
      static_cast<std::size_t>(shape.devices));
  std::unique_ptr<Views> views;
  const auto rebuild = [&] {
    views.reset();
    views = std::make_unique<Views>(target);
    for (int d = 0; d < shape.devices; ++d) {
      views->provider->AttachProvider(2, d,
                                      &callbacks[static_cast<std::size_t>(d)]);
    }
    for (int c = 0; c < shape.clients; ++c) {
      views->Register(2, c % shape.devices, 1);
    }
  };
  rebuild();
  for (auto _ : state) {
    VEKPowerStateServiceClient* client = views->client;
    std::int32_t id = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < shape.batch; ++i) {
      benchmark::DoNotOptimize(
          client->RegisterWithState(2, i % shape.devices, 0, 0, 0, &id));
    }
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    rebuild();
  }
  state.SetItemsProcessed(state.iterations() * shape.batch);
}
const int registerWithState =
    Both("RegisterWithState", RegisterWithState, [](Shape b) {
      b->ArgName("clients")
          ->Arg(100)
          ->Arg(1000)
          ->Arg(10000)
          ->Arg(100000)
          ->UseManualTime();
    });

void Floor_RegisterWithState(State& state) {
  const RegisterShape shape = ShapeFor(state);
  std::vector<TrivialProvider> callbacks(
      static_cast<std::size_t>(shape.devices));
  std::unique_ptr<floor::Manager> manager;
  const auto rebuild = [&] {
    manager.reset();
    manager = MakeFloor();
    for (int d = 0; d < shape.devices; ++d) {
      manager->AddDevice(Key(2, d), &callbacks[static_cast<std::size_t>(d)]);
    }
    for (int c = 0; c < shape.clients; ++c) {
      manager->RegisterWithState(Key(2, c % shape.devices), 1);
    }
  };
  rebuild();
  for (auto _ : state) {
    floor::Manager* raw = manager.get();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < shape.batch; ++i) {
      benchmark::DoNotOptimize(
          raw->RegisterWithState(Key(2, i % shape.devices), 0));
    }
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    rebuild();
  }
  state.SetItemsProcessed(state.iterations() * shape.batch);
}
BENCHMARK(Floor_RegisterWithState)
    ->ArgName("clients")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime();

// ---- GetOverallState and SetSystemState over N devices ---------------------
// Each device has its own provider and one client request. The counter
// `devices` is N, so the cost per device is the time per call over N.

struct Devices {
  Devices(int count, Target target)
      : views(target), callbacks(static_cast<std::size_t>(count)) {
    for (int d = 0; d < count; ++d) {
      views.provider->AttachProvider(3, d,
                                     &callbacks[static_cast<std::size_t>(d)]);
      views.Register(3, d, 0);
    }
  }
  Views views;
  std::vector<TrivialProvider> callbacks;
};

struct FloorDevices {
  explicit FloorDevices(int count)
      : manager(MakeFloor()), callbacks(static_cast<std::size_t>(count)) {
    for (int d = 0; d < count; ++d) {
      manager->AddDevice(Key(3, d), &callbacks[static_cast<std::size_t>(d)]);
      manager->RegisterWithState(Key(3, d), 0);
    }
  }
  std::unique_ptr<floor::Manager> manager;
  std::vector<TrivialProvider> callbacks;
};

void GetOverallState(State& state, Target target) {
  Devices devices(static_cast<int>(state.range(0)), target);
  for (auto _ : state) {
    benchmark::DoNotOptimize(devices.views.system->GetOverallState());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = static_cast<double>(state.range(0));
}
const int getOverallState = Both(
    "GetOverallState", GetOverallState,
    [](Shape b) { b->ArgName("devices")->Arg(10)->Arg(1000)->Arg(100000); });

void Floor_GetOverallState(State& state) {
  FloorDevices devices(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(devices.manager->GetOverallState());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = static_cast<double>(state.range(0));
}
BENCHMARK(Floor_GetOverallState)
    ->ArgName("devices")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);

void SetSystemState(State& state, Target target) {
  Devices devices(static_cast<int>(state.range(0)), target);
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(devices.views.system->SetSystemState(level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = static_cast<double>(state.range(0));
}
const int setSystemState = Both("SetSystemState", SetSystemState, [](Shape b) {
  b->ArgName("devices")->Arg(10)->Arg(1000)->Arg(100000);
});

void Floor_SetSystemState(State& state) {
  FloorDevices devices(static_cast<int>(state.range(0)));
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(devices.manager->SetSystemState(level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = static_cast<double>(state.range(0));
}
BENCHMARK(Floor_SetSystemState)
    ->ArgName("devices")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000);

// ---- Primitive floors --------------------------------------------------
// Each call's lock pairs and indirect calls alone (floor.h, Primitive).

std::unique_ptr<floor::Primitive> MakePrimitive(std::size_t devices,
                                                PowerStateCallback* callback) {
  auto* raw = new floor::Primitive(devices, callback);
  benchmark::DoNotOptimize(raw);
  return std::unique_ptr<floor::Primitive>(raw);
}

void Primitive_Change(State& state) {
  TrivialProvider callback;
  auto primitive = MakePrimitive(1, &callback);
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(primitive->Change(level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
// The floor of SetRequest and ClearRequest alike.
BENCHMARK(Primitive_Change);

void Primitive_Read(State& state) {
  TrivialProvider callback;
  auto primitive = MakePrimitive(1, &callback);
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(primitive->Read(&level));
    benchmark::DoNotOptimize(level);
  }
  state.SetItemsProcessed(state.iterations());
}
// The floor of GetDeviceState with a provider.
BENCHMARK(Primitive_Read);

void Primitive_Walk(State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool tell = state.range(1) != 0;
  TrivialProvider callback;
  auto primitive = MakePrimitive(count, &callback);
  for (auto _ : state) {
    benchmark::DoNotOptimize(primitive->Walk(tell));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = static_cast<double>(count);
}
// tell:0 is GetOverallState's floor, tell:1 SetSystemState's.
BENCHMARK(Primitive_Walk)
    ->ArgNames({"devices", "tell"})
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}});

// ---- The object model: AddRef + Release, LookupInterface, MakeInstance -----

floor::Object* MakeFloorObject() {
  auto* object = new floor::Object();
  benchmark::DoNotOptimize(object);
  return object;
}

void AddRefRelease(State& state, Target target) {
  Views views(target);
  for (auto _ : state) {
    benchmark::DoNotOptimize(views.addRef->AddRef());
    views.system->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
const int addRefRelease = Both("AddRefRelease", AddRefRelease, [](Shape) {});

void Floor_AddRefRelease(State& state) {
  floor::Object* object = MakeFloorObject();
  auto* counted =
      static_cast<floor::Counted*>(object->LookupInterface(INTERFACE_ADDREF));
  auto* third = static_cast<floor::Third*>(
      object->LookupInterface(INTERFACE_POWER_STATE));
  for (auto _ : state) {
    benchmark::DoNotOptimize(counted->AddRef());
    third->Release();
  }
  state.SetItemsProcessed(state.iterations());
  third->Release();
}
BENCHMARK(Floor_AddRefRelease);

// The system view's id: the last comparison but one of the chain.
void LookupInterface(State& state) {
  Views views;
  InterfaceId id = INTERFACE_POWER_STATE;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(views.provider->LookupInterface(id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupInterface);

void Floor_LookupInterface(State& state) {
  floor::Object* object = MakeFloorObject();
  auto* second =
      static_cast<floor::Second*>(object->LookupInterface(INTERFACE_PROVIDER));
  InterfaceId id = INTERFACE_POWER_STATE;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(second->LookupInterface(id));
  }
  state.SetItemsProcessed(state.iterations());
  second->Release();
}
BENCHMARK(Floor_LookupInterface);

// With the manager alive: one more reference on it, and back.
void MakeInstanceRelease(State& state) {
  Views views;
  const VEKSessionService::MakeInstanceFunction makeInstance =
      MakeInstanceEntry();
  for (auto _ : state) {
    void* view = nullptr;
    benchmark::DoNotOptimize(makeInstance(nullptr, nullptr, nullptr, nullptr,
                                          INTERFACE_PROVIDER, &view));
    static_cast<VEKBase*>(view)->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MakeInstanceRelease);

void Floor_MakeInstanceRelease(State& state) {
  VEKSessionService::MakeInstanceFunction makeInstance = &floor::MakeInstance;
  benchmark::DoNotOptimize(makeInstance);
  void* held = nullptr;
  makeInstance(nullptr, nullptr, nullptr, nullptr, INTERFACE_CLIENT, &held);
  for (auto _ : state) {
    void* view = nullptr;
    benchmark::DoNotOptimize(makeInstance(nullptr, nullptr, nullptr, nullptr,
                                          INTERFACE_PROVIDER, &view));
    static_cast<floor::Base*>(static_cast<floor::Second*>(view))->Release();
  }
  state.SetItemsProcessed(state.iterations());
  static_cast<floor::First*>(held)->Release();
  floor::sharedObject = nullptr;
}
BENCHMARK(Floor_MakeInstanceRelease);

// ---- SetRequest from 1, 2, 4 and 8 threads on separate devices -------------
// Every thread holds its own views, device, provider and client; all queue
// on the one managerLock. items_per_second is the aggregate throughput.

void SetRequestThreads(State& state) {
  Views views;
  TrivialProvider callback;
  const std::int32_t keyLow = state.thread_index();
  views.provider->AttachProvider(4, keyLow, &callback);
  const std::int32_t id = views.Register(4, keyLow, 1);
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(views.client->SetRequest(id, level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetRequestThreads)->ThreadRange(1, 8)->UseRealTime();

// Not a floor but a baseline: the inline work under one shared recursive
// mutex that sleeps at once when it is taken, as the manager lock did before
// it spun.
floor::Manager* sharedFloor = nullptr;
std::vector<TrivialProvider>* sharedFloorCallbacks = nullptr;
std::vector<std::int32_t> sharedFloorIds;

void SetUpSharedFloor(const State&) {
  sharedFloor = MakeFloor().release();
  sharedFloorCallbacks = new std::vector<TrivialProvider>(8);
  sharedFloorIds.clear();
  for (std::int32_t t = 0; t < 8; ++t) {
    sharedFloor->AddDevice(
        Key(4, t), &(*sharedFloorCallbacks)[static_cast<std::size_t>(t)]);
    sharedFloorIds.push_back(sharedFloor->RegisterWithState(Key(4, t), 1));
  }
}
void TearDownSharedFloor(const State&) {
  delete sharedFloor;
  delete sharedFloorCallbacks;
  sharedFloor = nullptr;
  sharedFloorCallbacks = nullptr;
}

void Floor_SetRequestThreads(State& state) {
  const std::int32_t id =
      sharedFloorIds[static_cast<std::size_t>(state.thread_index())];
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sharedFloor->SetRequest(id, level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Floor_SetRequestThreads)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(SetUpSharedFloor)
    ->Teardown(TearDownSharedFloor);

// ---- Footprint -------------------------------------------------------------
// Not a timing: the heap a device and a registration keep, as counters.
// 10^4 devices named by providers, each given the system request; then 10^5
// registrations spread over them.

void Footprint(State& state, Target target) {
  constexpr int kDevices = 10000;
  constexpr int kRegistrations = 100000;
  for (auto _ : state) {
    std::vector<TrivialProvider> callbacks(kDevices);
    Views views(target);
    const std::int64_t empty = liveBytes.load();
    const std::int64_t emptyBlocks = liveBlocks.load();
    for (int d = 0; d < kDevices; ++d) {
      views.provider->AttachProvider(5, d,
                                     &callbacks[static_cast<std::size_t>(d)]);
    }
    views.system->SetSystemState(0);
    const std::int64_t withDevices = liveBytes.load();
    const std::int64_t deviceBlocks = liveBlocks.load();
    for (int r = 0; r < kRegistrations; ++r) {
      views.Register(5, r % kDevices, 0);
    }
    const std::int64_t withClients = liveBytes.load();
    state.counters["bytes_per_device"] =
        static_cast<double>(withDevices - empty) / kDevices;
    state.counters["blocks_per_device"] =
        static_cast<double>(deviceBlocks - emptyBlocks) / kDevices;
    state.counters["bytes_per_registration"] =
        static_cast<double>(withClients - withDevices) / kRegistrations;
  }
}
const int footprint = Both("Footprint", Footprint, [](Shape b) {
  b->Iterations(1)->Unit(benchmark::kMillisecond);
});

}  // namespace
}  // namespace vek_bench

BENCHMARK_MAIN();
