// SPDX-License-Identifier: Apache-2.0
// The contention grid: T threads call SetRequest, each with its own client,
// on one shared device or on a device each, with G ns of calibrated busy
// host work between calls. Every cell runs the module, the plain
// implementation and four floors of the same shape (contention_floor.h), in
// a rotating order, side by side in one process. VEK_BEFORE_MODULE and
// VEK_VARIANT_MODULE name other builds of the module to run beside this one
// as "before" and "variant".
//
// Prints one tab-separated line a cell and target: threads, devices (shared
// or own), G, target, million calls a second, fairness (the slowest thread's
// calls over the fastest's). scripts/contention-grid.sh runs it in several
// processes and prints the medians as a table.
//
// VEK_CONTENTION_MS (default 5) is the length of each run,
// VEK_CONTENTION_ROUNDS (default 1) how often the whole grid repeats.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contention_floor.h"
#include "host.h"

namespace vek_bench {
namespace {

using Clock = std::chrono::steady_clock;

long EnvOr(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtol(text, nullptr, 10);
}

// Host work the compiler cannot drop or fold: a chain of dependent
// multiply-adds, about one multiply's latency an iteration.
__attribute__((noinline)) void BusyWork(long iterations) {
  std::uint64_t x = 1;
  for (long i = 0; i < iterations; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    asm volatile("" : "+r"(x));
  }
}

// Nanoseconds an iteration of BusyWork takes: the fastest of five timings.
double NanosecondsPerIteration() {
  constexpr long kIterations = 20000000;
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point start = Clock::now();
    BusyWork(kIterations);
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    best = std::min(best, took.count() / kIterations);
  }
  return best;
}

struct Cell {
  std::size_t threads;
  bool shared;
  long gapNs;
};

struct Result {
  double millionsPerSecond;
  double fairness;
};

// Runs `call(thread, state)` on every thread, with `gap` iterations of busy
// work after each call, for `duration`.
Result Drive(const Cell& cell, long gap, std::chrono::milliseconds duration,
             const std::function<void(std::size_t, std::int32_t)>& call) {
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::int64_t> calls(cell.threads * 16, 0);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < cell.threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) {
      }
      std::int64_t done = 0;
      std::int32_t level = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        call(t, level);
        level ^= -1;
        ++done;
        BusyWork(gap);
      }
      calls[t * 16] = done;
    });
  }
  while (ready.load() < cell.threads) {
    std::this_thread::yield();
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(duration);
  stop.store(true);
  for (std::thread& worker : workers) {
    worker.join();
  }
  const std::chrono::duration<double, std::micro> took = Clock::now() - start;
  std::int64_t total = 0;
  std::int64_t least = calls[0];
  std::int64_t most = calls[0];
  for (std::size_t t = 0; t < cell.threads; ++t) {
    total += calls[t * 16];
    least = std::min(least, calls[t * 16]);
    most = std::max(most, calls[t * 16]);
  }
  return {
      static_cast<double>(total) / took.count(),
      most == 0 ? 0.0 : static_cast<double>(least) / static_cast<double>(most)};
}

// A manager reached through a creation entry, as a host reaches it.
Result RunManager(VEKSessionService::MakeInstanceFunction entry,
                  const Cell& cell, long gap,
                  std::chrono::milliseconds duration) {
  Views views(entry);
  std::vector<TrivialProvider> callbacks(cell.threads);
  std::vector<std::int32_t> ids;
  for (std::size_t t = 0; t < cell.threads; ++t) {
    const auto low = static_cast<std::int32_t>(cell.shared ? 0 : t);
    if (!cell.shared || t == 0) {
      views.provider->AttachProvider(10, low, &callbacks[t]);
    }
    ids.push_back(views.Register(10, low, 1));
  }
  VEKPowerStateServiceClient* const client = views.client;
  return Drive(cell, gap, duration, [&](std::size_t t, std::int32_t level) {
    client->SetRequest(ids[t], level);
  });
}

template <class Outer>
Result RunFloor(const Cell& cell, long gap,
                std::chrono::milliseconds duration) {
  std::vector<TrivialProvider> callbacks(cell.threads);
  std::vector<PowerStateCallback*> pointers;
  for (TrivialProvider& callback : callbacks) {
    pointers.push_back(&callback);
  }
  contention::Floor<Outer> floor(cell.threads, pointers.data());
  // Through a pointer the compiler cannot see through, as a view is.
  contention::Calls* volatile escaped = &floor;
  contention::Calls* const calls = escaped;
  return Drive(cell, gap, duration, [&](std::size_t t, std::int32_t level) {
    calls->SetRequest(cell.shared ? 0 : t, level);
  });
}

struct Contender {
  const char* name;
  std::function<Result(const Cell&, long, std::chrono::milliseconds)> run;
};

std::vector<Contender> Contenders() {
  std::vector<Contender> targets;
  using Entry = VEKSessionService::MakeInstanceFunction;
  auto manager = [](Entry entry) {
    return [entry](const Cell& cell, long gap, std::chrono::milliseconds d) {
      return RunManager(entry, cell, gap, d);
    };
  };
  targets.push_back({"module", manager(MakeInstanceEntry())});
  const char* const others[][2] = {{"before", "VEK_BEFORE_MODULE"},
                                   {"variant", "VEK_VARIANT_MODULE"}};
  for (const auto& other : others) {
    if (const char* path = std::getenv(other[1])) {
      targets.push_back({other[0], manager(LoadEntry(path))});
    }
  }
  targets.push_back({"plain", manager(&plain::MakeInstance)});
  targets.push_back({"std::mutex", &RunFloor<std::mutex>});
  targets.push_back({"adaptive", &RunFloor<contention::AdaptiveMutex>});
  targets.push_back({"word", &RunFloor<contention::Word>});
  targets.push_back({"spin+futex", &RunFloor<contention::SpinThenFutex>});
  return targets;
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const std::size_t threads : {1, 2, 4, 8}) {
    for (const bool shared : {false, true}) {
      if (threads == 1 && shared) {
        continue;  // one thread on its own device is the same cell
      }
      for (const long gap : {0, 50, 200, 1000}) {
        cells.push_back({threads, shared, gap});
      }
    }
  }
  return cells;
}

}  // namespace
}  // namespace vek_bench

int main() {
  using namespace vek_bench;
  const std::chrono::milliseconds duration(EnvOr("VEK_CONTENTION_MS", 5));
  const long rounds = EnvOr("VEK_CONTENTION_ROUNDS", 1);
  const double perIteration = NanosecondsPerIteration();
  std::fprintf(stderr, "busy work: %.3f ns an iteration\n", perIteration);
  const std::vector<Contender> targets = Contenders();
  const std::vector<Cell> cells = Cells();
  // VEK_CONTENTION_THREADS, if set, runs only the cells of that many threads.
  const long onlyThreads = EnvOr("VEK_CONTENTION_THREADS", 0);
  // A different first target in every process, as well as every cell.
  std::size_t turn =
      static_cast<std::size_t>(Clock::now().time_since_epoch().count() % 1000);
  for (long round = 0; round < rounds; ++round) {
    for (const Cell& cell : cells) {
      if (onlyThreads != 0 &&
          cell.threads != static_cast<std::size_t>(onlyThreads)) {
        continue;
      }
      const auto gap = static_cast<long>(
          static_cast<double>(cell.gapNs) / perIteration + 0.5);
      // A different target first each cell, so that none always follows
      // the same one.
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const Contender& target = targets[(turn + i) % targets.size()];
        const Result result = target.run(cell, gap, duration);
        std::printf("%zu\t%s\t%ld\t%s\t%.4f\t%.4f\n", cell.threads,
                    cell.shared ? "shared" : "own", cell.gapNs, target.name,
                    result.millionsPerSecond, result.fairness);
      }
      ++turn;
      std::fflush(stdout);
    }
  }
  return 0;
}
