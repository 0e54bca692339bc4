// SPDX-License-Identifier: Apache-2.0
// How the cost of a call grows with the devices and clients a manager
// holds, and how calls from many threads share it: each benchmark runs on
// the module and, as Plain_…, on the plain implementation (plain_manager.h),
// both through the same views. Sizes go up to VEK_BENCH_MAX_N devices
// (default 1000000); contention runs last VEK_BENCH_CONTENTION_MS each
// (default 200).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

namespace vek_bench {
namespace {

using benchmark::State;
using Clock = std::chrono::steady_clock;
using Shape = benchmark::internal::Benchmark*;

long EnvOr(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtol(text, nullptr, 10);
}

long MaxDevices() {
  static const long max = EnvOr("VEK_BENCH_MAX_N", 1000000);
  return max;
}

template <class Body>
int Both(const std::string& name, Body body, void (*shape)(Shape)) {
  shape(benchmark::RegisterBenchmark(
      name.c_str(), [body](State& state) { body(state, Target::kModule); }));
  shape(benchmark::RegisterBenchmark(
      ("Plain_" + name).c_str(),
      [body](State& state) { body(state, Target::kPlain); }));
  return 0;
}

// ---- New devices, at N devices present -------------------------------------
// A manager holding N devices is built (untimed), then a batch of kBatch
// calls is timed that each name a new device, keys continuing the same
// order: ascending, descending, or random 64-bit keys.

constexpr int kBatch = 1000;
enum Order { kAscending, kDescending, kRandom };

struct KeySource {
  KeySource(Order keyOrder, long count) : order(keyOrder), total(count) {}
  // The i-th key named, as (keyHigh, keyLow).
  std::pair<std::int32_t, std::int32_t> operator()(long i) {
    std::uint64_t key = 0;
    switch (order) {
      case kAscending:
        key = 0x700000000ull + static_cast<std::uint64_t>(i);
        break;
      case kDescending:
        key = 0x700000000ull + static_cast<std::uint64_t>(total - i);
        break;
      case kRandom:
        key = random();
        break;
    }
    return {static_cast<std::int32_t>(key >> 32),
            static_cast<std::int32_t>(key & 0xFFFFFFFFu)};
  }
  Order order;
  long total;
  std::mt19937_64 random{11};
};

void NewDevices(State& state, Target target, bool attach) {
  const long present = state.range(0);
  const auto order = static_cast<Order>(state.range(1));
  // Small managers are built and measured several times per iteration, so
  // that every size times some 10^5 calls in all.
  const long builds = std::max(1L, 100000 / (present + kBatch));
  TrivialProvider callback;
  for (auto _ : state) {
    double seconds = 0;
    for (long build = 0; build < builds; ++build) {
      Views views(target);
      KeySource keys(order, present + kBatch);
      const auto name = [&](long i) {
        const auto key = keys(i);
        if (attach) {
          views.provider->AttachProvider(key.first, key.second, &callback);
        } else {
          std::int32_t id = 0;
          views.client->RegisterWithState(key.first, key.second, 0, 0, 0, &id);
        }
      };
      for (long i = 0; i < present; ++i) {
        name(i);
      }
      const Clock::time_point start = Clock::now();
      for (long i = present; i < present + kBatch; ++i) {
        name(i);
      }
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * builds * kBatch);
}

void GrowthSizes(Shape b) {
  b->ArgNames({"devices", "order"});
  for (long n : {1000L, 10000L, 100000L, 300000L, 1000000L}) {
    if (n <= MaxDevices()) {
      for (int order : {kAscending, kDescending, kRandom}) {
        b->Args({n, order});
      }
    }
  }
  b->UseManualTime()->Iterations(1);
}

void RandomGrowthSizes(Shape b) {
  b->ArgNames({"devices", "order"});
  for (long n : {1000L, 10000L, 100000L, 300000L, 1000000L}) {
    if (n <= MaxDevices()) {
      b->Args({n, kRandom});
    }
  }
  b->UseManualTime()->Iterations(1);
}

const int registerNew = Both(
    "RegisterNewDevice",
    [](State& state, Target target) { NewDevices(state, target, false); },
    GrowthSizes);
const int attachNew = Both(
    "AttachNewDevice",
    [](State& state, Target target) { NewDevices(state, target, true); },
    RandomGrowthSizes);

// ---- C clients on one device, every one holding a different state ----------
// The lowest request is raised above the ceiling and lowered back (or
// cleared and set again) on every pair of calls, so each call moves the
// minimum to another client's request.

void LowestOfClients(State& state, Target target, bool clear) {
  const auto clients = static_cast<int>(state.range(0));
  Views views(target);
  TrivialProvider callback;
  views.provider->AttachProvider(8, 8, &callback);
  std::int32_t lowest = 0;
  for (int c = 0; c < clients; ++c) {
    // Distinct states, the lowest registered in the middle.
    const int rank = (c * 7919) % clients;
    const std::int32_t id = views.Register(8, 8, -rank - 1);
    if (rank == clients - 1) {
      lowest = id;
    }
  }
  bool raised = false;
  for (auto _ : state) {
    if (raised) {
      benchmark::DoNotOptimize(views.client->SetRequest(lowest, -clients));
    } else if (clear) {
      benchmark::DoNotOptimize(views.client->ClearRequest(lowest));
    } else {
      benchmark::DoNotOptimize(views.client->SetRequest(lowest, 5));
    }
    raised = !raised;
  }
  state.SetItemsProcessed(state.iterations());
}

void ClientCounts(Shape b) {
  b->ArgName("clients")->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
}

const int raiseLowest = Both(
    "RaiseLowestRequest",
    [](State& state, Target target) { LowestOfClients(state, target, false); },
    ClientCounts);
const int clearLowest = Both(
    "ClearLowestRequest",
    [](State& state, Target target) { LowestOfClients(state, target, true); },
    ClientCounts);

// ---- Walks over N devices --------------------------------------------------

void Walk(State& state, Target target, bool system) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Views views(target);
  std::vector<TrivialProvider> callbacks(count);
  for (std::size_t d = 0; d < count; ++d) {
    const auto low = static_cast<std::int32_t>(d * 2654435761u);
    views.provider->AttachProvider(9, low, &callbacks[d]);
    views.Register(9, low, 0);
  }
  std::int32_t level = 0;
  for (auto _ : state) {
    if (system) {
      benchmark::DoNotOptimize(views.system->SetSystemState(level));
      level ^= -1;
    } else {
      benchmark::DoNotOptimize(views.system->GetOverallState());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["devices"] = static_cast<double>(count);
}

void WalkSizes(Shape b) {
  b->ArgName("devices");
  for (long n : {1000L, 10000L, 100000L, 1000000L}) {
    if (n <= MaxDevices()) {
      b->Arg(n);
    }
  }
}

const int walkOverall = Both(
    "WalkOverallState",
    [](State& state, Target target) { Walk(state, target, false); }, WalkSizes);
const int walkSystem = Both(
    "WalkSystemState",
    [](State& state, Target target) { Walk(state, target, true); }, WalkSizes);

// ---- Contention ------------------------------------------------------------
// T threads call SetRequest for a fixed time, each with its own client, on
// one shared device or each on a device of its own. items_per_second is the
// aggregate throughput; `fairness` the calls of the slowest thread over
// those of the fastest.

void Contention(State& state, Target target, bool shared) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto duration =
      std::chrono::milliseconds(EnvOr("VEK_BENCH_CONTENTION_MS", 200));
  std::vector<TrivialProvider> callbacks(threads);
  double fairness = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    Views views(target);
    std::vector<std::int32_t> ids;
    for (std::size_t t = 0; t < threads; ++t) {
      const auto low = static_cast<std::int32_t>(shared ? 0 : t);
      if (!shared || t == 0) {
        views.provider->AttachProvider(10, low, &callbacks[t]);
      }
      ids.push_back(views.Register(10, low, 1));
    }
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::int64_t> calls(threads * 16, 0);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        while (!go.load(std::memory_order_acquire)) {
        }
        std::int64_t done = 0;
        std::int32_t level = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          views.client->SetRequest(ids[t], level);
          level ^= -1;
          ++done;
        }
        calls[t * 16] = done;
      });
    }
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(duration);
    stop.store(true);
    for (std::thread& worker : workers) {
      worker.join();
    }
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    std::int64_t least = calls[0];
    std::int64_t most = calls[0];
    for (std::size_t t = 0; t < threads; ++t) {
      least = std::min(least, calls[t * 16]);
      most = std::max(most, calls[t * 16]);
      total += calls[t * 16];
    }
    fairness =
        most == 0 ? 0 : static_cast<double>(least) / static_cast<double>(most);
  }
  state.SetItemsProcessed(total);
  state.counters["fairness"] = fairness;
}

void ThreadCounts(Shape b) {
  b->ArgName("threads")->Arg(2)->Arg(4)->Arg(8)->Arg(14);
  b->UseManualTime()->Iterations(1);
}

const int sharedDevice = Both(
    "ContentionSharedDevice",
    [](State& state, Target target) { Contention(state, target, true); },
    ThreadCounts);
const int ownDevices = Both(
    "ContentionOwnDevices",
    [](State& state, Target target) { Contention(state, target, false); },
    ThreadCounts);

}  // namespace
}  // namespace vek_bench
