// SPDX-License-Identifier: Apache-2.0
// What the trace layer adds to a call: the same calls made on the built
// module directly, through libvekpowermanager-trace recording, and through
// a second copy of the layer whose record is off, side by side in one run.
// Beside them, the primitive floor of a traced call (the direct call and
// four small events with a cycle-counter read, in a per-thread buffer,
// kept or appended to a file) and the obvious tracer (a text line a event,
// formatted and written under a mutex).
//
// Each benchmark and each path has a manager of its own: a copy of the
// module for each, and of the layer for each traced one. So the direct
// calls do not run on a manager that other benchmarks filled with devices.
//
// The record goes to a folder in /dev/shm (the temporary folder where there
// is none), removed at the end: what is measured is the layer and the page
// cache, not the disk's writing speed. It grows by about 35 bytes a call,
// so the recorded benchmarks run a fixed number of calls:
// VEK_TRACE_BENCH_CALLS (default 100000), enough for threads to overlap.
// Attach and detach run on 10^3 .. VEK_TRACE_BENCH_MAX_DEVICES devices
// (default 10^5).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host.h"
#include "module_library.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

namespace fs = std::filesystem;
using benchmark::State;
using vek_bench::TrivialProvider;

long FromEnvironment(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : otherwise;
}

const long kCalls = FromEnvironment("VEK_TRACE_BENCH_CALLS", 100000);
const long kMaxDevices = FromEnvironment("VEK_TRACE_BENCH_MAX_DEVICES", 100000);

const fs::path& Scratch() {
  static const fs::path folder = [] {
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error)
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    fs::path made = base / ("vek-trace-bench-" + std::to_string(getpid()));
    fs::create_directories(made);
    return made;
  }();
  return folder;
}

// The creation entry of the library at `path`, loaded for the whole run.
VEKSessionService::MakeInstanceFunction EntryOf(const std::string& path) {
  return vek_bench::LoadEntry(path.c_str());
}

enum Path { kDirect, kTraced, kRecordOff };

// The creation entry of `path` for the benchmark `family`: a module of its
// own, behind a layer of its own where it is traced. The layer reads its
// settings at its first MakeInstance, made here: the record of the copy
// whose record is off goes to an unwritable path.
VEKSessionService::MakeInstanceFunction Entry(Path path,
                                              const std::string& family) {
  static std::mutex lock;
  static std::map<std::string, VEKSessionService::MakeInstanceFunction> made;
  std::lock_guard<std::mutex> guard(lock);
  const std::string name = family + "-" + std::to_string(path);
  auto& entry = made[name];
  if (entry != nullptr) {
    return entry;
  }
  const fs::path module = Scratch() / ("module-" + name + ".so");
  fs::copy_file(VEK_MODULE_PATH, module);
  if (path == kDirect) {
    return entry = EntryOf(module.string());
  }
  const fs::path layer = Scratch() / ("layer-" + name + ".so");
  fs::copy_file(VEK_TRACE_LAYER_PATH, layer);
  setenv("VEK_TRACE_MODULE", module.c_str(), 1);
  const fs::path record = path == kTraced
                              ? Scratch() / ("record-" + name + ".vektrace")
                              : Scratch() / "none" / "record";
  setenv("VEK_TRACE_FILE", record.c_str(), 1);
  entry = EntryOf(layer.string());
  void* view = nullptr;
  entry(nullptr, nullptr, nullptr, nullptr, INTERFACE_CLIENT, &view);
  static_cast<VEKBase*>(view)->Release();
  return entry;
}

// A client and a provider view of the manager, reached by one path, and a
// device with a trivial provider and one client.
class Device {
 public:
  // `driver` in place of the trivial provider, when given.
  Device(const std::string& family, Path path, std::int32_t keyLow = 0,
         PowerStateCallback* driver = nullptr) {
    const auto entry = Entry(path, family);
    void* view = nullptr;
    entry(nullptr, nullptr, nullptr, nullptr, INTERFACE_CLIENT, &view);
    client = static_cast<VEKPowerStateServiceClient*>(view);
    entry(nullptr, nullptr, nullptr, nullptr, INTERFACE_PROVIDER, &view);
    provider = static_cast<VEKPowerStateServiceProvider*>(view);
    if (client == nullptr || provider == nullptr ||
        provider->AttachProvider(
            6, keyLow, driver != nullptr ? driver : &callback) != STATUS_OK ||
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

void Paths(benchmark::internal::Benchmark* b) {
  b->ArgName("path")->Arg(kDirect)->Arg(kTraced)->Arg(kRecordOff);
  b->Iterations(kCalls);
}

// ---- The floors: four events as small as the layer's -------------------

std::int64_t FloorTicks() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<std::int64_t>(__rdtsc());
#else
  return std::chrono::steady_clock::now().time_since_epoch().count();
#endif
}

// A thread's buffer of events: 16 bytes each (a time and a word of
// fields), as many as the layer's window holds.
struct FloorBuffer {
  static constexpr unsigned kEvents = 1024;
  struct Event {
    std::int64_t time;
    std::int32_t words[2];
  } events[kEvents];
  unsigned next = 0;
};
thread_local FloorBuffer floorBuffer;

// The events appended to one file, each full buffer by one write call.
class AppendFloor {
 public:
  AppendFloor() {
    const std::string path = (Scratch() / "append-floor").string();
    descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    unlink(path.c_str());
  }
  ~AppendFloor() { close(descriptor); }
  void Write(const void* data, std::size_t size) {
    const auto at = static_cast<off_t>(end.fetch_add(size));
    if (pwrite(descriptor, data, size, at) != static_cast<ssize_t>(size)) {
      std::abort();
    }
  }

 private:
  int descriptor = -1;
  std::atomic<std::uint64_t> end{0};
};

// Four events; with `file`, each full buffer is appended to it, as a record
// that keeps every event must.
__attribute__((noinline)) void FloorEvents(AppendFloor* file,
                                           std::int32_t value) {
  FloorBuffer& buffer = floorBuffer;
  for (int i = 0; i < 4; ++i) {
    FloorBuffer::Event& event = buffer.events[buffer.next++];
    event.time = FloorTicks();
    event.words[0] = value;
    event.words[1] = i;
    if (buffer.next == FloorBuffer::kEvents) {
      if (file != nullptr) {
        file->Write(buffer.events, sizeof buffer.events);
      }
      buffer.next = 0;
    }
  }
  benchmark::ClobberMemory();
}

// A direct SetRequest and four events, with `file` appended to.
void FloorCalls(State& state, AppendFloor* file) {
  Device device(file != nullptr ? "append-floor" : "floor", kDirect,
                state.thread_index());
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.client->SetRequest(device.id, level));
    FloorEvents(file, level);
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}

// The events in a buffer used over and over.
void SetRequestFloor(State& state) { FloorCalls(state, nullptr); }
BENCHMARK(SetRequestFloor)
    ->Iterations(kCalls)
    ->ThreadRange(1, 4)
    ->UseRealTime();

// The floor of a complete record: each full buffer appended to a file by
// one write call. What the system charges to copy the bytes into new file
// pages is part of any complete record.
void SetRequestAppendFloor(State& state) {
  static AppendFloor file;
  FloorCalls(state, &file);
}
BENCHMARK(SetRequestAppendFloor)
    ->Iterations(kCalls)
    ->ThreadRange(1, 4)
    ->UseRealTime();

// The obvious tracer: a text line an event, formatted with the monotonic
// clock's time and written to a buffered file under one mutex.
class TextTracer {
 public:
  TextTracer() {
    const std::string path = (Scratch() / "text-tracer").string();
    out = std::fopen(path.c_str(), "w");
    unlink(path.c_str());
  }
  ~TextTracer() { std::fclose(out); }
  void Line(const char* kind, std::int32_t value) {
    char line[160];
    const int size = std::snprintf(
        line, sizeof line,
        "{\"kind\":\"%s\",\"time_ns\":%lld,\"op\":\"SetRequest\","
        "\"state\":%d}\n",
        kind,
        static_cast<long long>(
            std::chrono::steady_clock::now().time_since_epoch().count()),
        value);
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line, 1, static_cast<std::size_t>(size), out);
  }

 private:
  std::mutex lock;
  std::FILE* out = nullptr;
};

// The provider's side of the obvious tracer: its notification's lines are
// written inside the notification, as a tracer of the callback must.
class TextTracedProvider final : public PowerStateCallback {
 public:
  explicit TextTracedProvider(TextTracer& into) : tracer(into) {}
  void OnStateChanged(std::int32_t state) override {
    tracer.Line("callback", state);
    inner.OnStateChanged(state);
    tracer.Line("result", 0);
  }
  Status QueryState(std::int32_t* state) override {
    return inner.QueryState(state);
  }

 private:
  TextTracer& tracer;
  TrivialProvider inner;
};

void SetRequestTextTracer(State& state) {
  static TextTracer tracer;
  TextTracedProvider driver(tracer);
  Device device("text-tracer", kDirect, state.thread_index(), &driver);
  std::int32_t level = 0;
  for (auto _ : state) {
    tracer.Line("call", level);
    benchmark::DoNotOptimize(device.client->SetRequest(device.id, level));
    tracer.Line("result", 0);
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetRequestTextTracer)
    ->Iterations(kCalls / 10)
    ->ThreadRange(1, 4)
    ->UseRealTime();

// A call and the provider's notification: four events through the layer.
void SetRequest(State& state) {
  Device device("set", static_cast<Path>(state.range(0)));
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.client->SetRequest(device.id, level));
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetRequest)->Apply(Paths);

// Calls in bursts of 32 with a pause of 30 us between them, as a host that
// calls now and then: only the calls are timed. A record that writes its
// full windows in the background keeps up here even where it cannot with
// calls back to back.
void SetRequestBursts(State& state) {
  Device device("bursts", static_cast<Path>(state.range(0)));
  std::int32_t level = 0;
  constexpr int kBurst = 32;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
      benchmark::DoNotOptimize(device.client->SetRequest(device.id, level));
      level ^= -1;
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count() /
                           kBurst);
    while (std::chrono::steady_clock::now() - stop <
           std::chrono::microseconds(30)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetRequestBursts)
    ->ArgName("path")
    ->Arg(kDirect)
    ->Arg(kTraced)
    ->Arg(kRecordOff)
    ->Iterations(kCalls / 32)
    ->UseManualTime();

// A call and the provider's QueryState.
void GetDeviceState(State& state) {
  Device device("get", static_cast<Path>(state.range(0)));
  std::int32_t read = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.client->GetDeviceState(device.id, &read));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetDeviceState)->Apply(Paths);

// Two calls without callbacks; through the layer, Release also takes the
// layer's lifetime lock.
void AddRefRelease(State& state) {
  Device device("addref", static_cast<Path>(state.range(0)));
  auto* addRef =
      static_cast<VEKAddRef*>(device.client->LookupInterface(INTERFACE_ADDREF));
  for (auto _ : state) {
    benchmark::DoNotOptimize(addRef->AddRef());
    device.client->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddRefRelease)->Apply(Paths);

// T threads on devices of their own: the module serialises them on its
// manager lock, and its notifications run under that lock; the layer adds
// no lock and nothing the threads share. With a gap, each thread does that
// many steps of work of its own between calls, as a host does (200 steps
// take about 50 ns here): the module's lock keeps less of its throughput
// once its holder does not take it again at once.
void SetRequestThreads(State& state) {
  Device device("threads-" + std::to_string(state.range(1)),
                static_cast<Path>(state.range(0)), state.thread_index());
  const auto gap = static_cast<int>(state.range(1));
  std::int32_t level = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.client->SetRequest(device.id, level));
    for (int i = 0; i < gap; ++i) {
      benchmark::ClobberMemory();
    }
    level ^= -1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetRequestThreads)
    ->ArgNames({"path", "gap"})
    ->ArgsProduct({{kDirect, kTraced, kRecordOff}, {0, 200}})
    ->Iterations(kCalls)
    ->ThreadRange(1, 4)
    ->UseRealTime();

// Detaching a device's provider and attaching it again, with N devices
// attached: the layer finds the device's forwarding callback in constant
// time, so the cost stays flat as N grows.
void AttachDetach(State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const auto devices = static_cast<std::int32_t>(state.range(1));
  Device holder("attach-" + std::to_string(devices), path);
  std::vector<TrivialProvider> providers(static_cast<std::size_t>(devices));
  for (std::int32_t i = 0; i < devices; ++i) {
    if (holder.provider->AttachProvider(7, i, &providers[i]) != STATUS_OK) {
      std::abort();
    }
  }
  std::int32_t next = 0;
  for (auto _ : state) {
    holder.provider->DetachProvider(7, next);
    holder.provider->AttachProvider(7, next, &providers[next]);
    next = next + 1 == devices ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
void AttachDetachSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"path", "devices"});
  for (const long path : {kDirect, kTraced}) {
    for (long devices = 1000; devices <= kMaxDevices; devices *= 10) {
      b->Args({path, devices});
    }
  }
  b->Iterations(kCalls);
}
BENCHMARK(AttachDetach)->Apply(AttachDetachSizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(Scratch(), ignored);
  return 0;
}
