// SPDX-License-Identifier: Apache-2.0
// What the trace layer adds to a call: the same calls made on the built
// module directly and through libvekpowermanager-trace in front of it, side
// by side in one run. The record goes to VEK_TRACE_FILE, by default the null
// device, so what is measured is the layer's forwarding and the formatting
// and writing of each event, not the disk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

using benchmark::State;
using vek_bench::TrivialProvider;

enum Path { kDirect, kTraced };

VEKSessionService::MakeInstanceFunction Entry(Path path) {
  static const auto direct = vek_bench::LoadEntry(VEK_MODULE_PATH);
  static const auto traced = [] {
    setenv("VEK_TRACE_MODULE", VEK_MODULE_PATH, 0);
    setenv("VEK_TRACE_FILE", "/dev/null", 0);
    return vek_bench::LoadEntry(VEK_TRACE_LAYER_PATH);
  }();
  return path == kDirect ? direct : traced;
}

// A client and a provider view of the manager, reached by one path, and a
// device with a trivial provider and one client.
class Device {
 public:
  explicit Device(Path path, std::int32_t keyLow = 0) {
    void* view = nullptr;
    Entry(path)(nullptr, nullptr, nullptr, nullptr, INTERFACE_CLIENT, &view);
    client = static_cast<VEKPowerStateServiceClient*>(view);
    Entry(path)(nullptr, nullptr, nullptr, nullptr, INTERFACE_PROVIDER, &view);
    provider = static_cast<VEKPowerStateServiceProvider*>(view);
    if (client == nullptr || provider == nullptr ||
        provider->AttachProvider(6, keyLow, &callback) != STATUS_OK ||
        client->RegisterWithState(6, keyLow, 1, 0, 0, &id) != STATUS_OK) {
      std::abort();
    }
  }
  ~Device() {
    provider->Release();
    client->Release();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  TrivialProvider callback;
  VEKPowerStateServiceClient* client = nullptr;
  VEKPowerStateServiceProvider* provider = nullptr;
  std::int32_t id = 0;
};

// A call and the provider's notification: four events through the layer.
void SetRequest(State& state) {
  Device device(static_cast<Path>(state.range(0)));
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.client->SetRequest(device.id, level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetRequest)->ArgName("traced")->Arg(kDirect)->Arg(kTraced);

// A call and the provider's QueryState.
void GetDeviceState(State& state) {
  Device device(static_cast<Path>(state.range(0)));
  std::int32_t read = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.client->GetDeviceState(device.id, &read));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetDeviceState)->ArgName("traced")->Arg(kDirect)->Arg(kTraced);

// Two calls without callbacks; through the layer, Release also takes the
// layer's lifetime lock.
void AddRefRelease(State& state) {
  Device device(static_cast<Path>(state.range(0)));
  auto* addRef =
      static_cast<VEKAddRef*>(device.client->LookupInterface(INTERFACE_ADDREF));
  for (auto _ : state) {
    benchmark::DoNotOptimize(addRef->AddRef());
    device.client->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddRefRelease)->ArgName("traced")->Arg(kDirect)->Arg(kTraced);

// T threads on devices of their own: the module serialises them on its
// manager lock, the layer's record adds its own lock around every event.
void SetRequestThreads(State& state) {
  Device device(static_cast<Path>(state.range(0)), state.thread_index());
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.client->SetRequest(device.id, level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetRequestThreads)
    ->ArgName("traced")
    ->Arg(kDirect)
    ->Arg(kTraced)
    ->ThreadRange(1, 4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
