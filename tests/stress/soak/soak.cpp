// SPDX-License-Identifier: Apache-2.0
// A soak test of the shipped library: it loads the built module by path, as a
// host does, and runs many threads for a set time over a few shared devices,
// each doing every operation at random. Its providers throw now and then,
// sleep, call back for other devices (nested a few levels) and for their own
// device, which must be refused with std::system_error.
//
// Every provider call is checked while it runs: the state it is told (or the
// state it was last told, when it is queried) must be the arbitration of the
// requests settled at that moment, allowing for each change other threads
// have started and not yet settled; no two calls for one device overlap; a
// detached or replaced callback is never called again; the call comes from
// the operation running on its thread, in that operation's order. Every call
// is checked when it returns: its status, the value it delivered, and that an
// exception a provider threw left it unchanged, as the same object. Once the
// threads have stopped: every device's exact state, the overall state, and
// the client ids without duplicate or gap.
//
// With VEK_SOAK_FAILING_ALLOCATIONS (Linux), the program's operator new, which
// the module's allocations reach, fails now and then.
//
//   vek_soak [--seconds S] [--threads N] [--seed N]
//
// Defaults: VEK_SOAK_SECONDS or 60 s, 16 threads, VEK_SOAK_SEED or a random
// seed (printed). A watchdog fails the run when a thread makes no progress
// for VEK_SOAK_HANG_SECONDS (default 60), printing what each thread is doing.
//
// This file holds the run: the settings, the threads, the watchdog, and the
// checks once the threads have stopped. context.h holds what they share,
// calls.cpp the calls into the module, provider.cpp the providers' side,
// choose.cpp the choice of operations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module_library.h"
#include "stress/soak/calls.h"
#include "stress/soak/choose.h"
#include "stress/soak/context.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif
#ifndef VEK_SOAK_BUILD
#define VEK_SOAK_BUILD "unknown build"
#endif

namespace vek_soak {
namespace {

struct Settings {
  double seconds = 60;
  int threads = 16;
  unsigned seed = 0;
  int hangSeconds = 60;
};

void Work(Worker& worker, bool failAllocations) {
  current = &worker;
  while (!worker.soak.stopping && worker.soak.checks.Failures() < 20) {
    const Op op = PickOuter(worker);
    if (failAllocations && worker.Below(4) == 0) {
      worker.allocationsToGo = 1 + static_cast<long>(worker.Below(3));
    }
    Run(worker, op);
    worker.allocationsToGo = 0;
  }
  worker.finished = true;
  current = nullptr;
}

// Fails the run when a thread has made no progress for the hang limit, and
// says what every thread is doing.
void Watch(std::vector<std::unique_ptr<Worker>>& workers,
           const Settings& settings, std::atomic<bool>& done) {
  using Clock = std::chrono::steady_clock;
  std::vector<long> last(workers.size(), -1);
  std::vector<Clock::time_point> since(workers.size(), Clock::now());
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = Clock::now();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const long progress = workers[i]->progress.load();
      if (progress != last[i] || workers[i]->finished) {
        last[i] = progress;
        since[i] = now;
        continue;
      }
      if (now - since[i] < std::chrono::seconds(settings.hangSeconds)) {
        continue;
      }
      std::fprintf(stderr,
                   "soak: FAILED: thread %d made no progress for %d s; "
                   "seed %u. What each thread is doing:\n",
                   static_cast<int>(i), settings.hangSeconds, settings.seed);
      for (const auto& worker : workers) {
        char doing[256];
        Describe(*worker, doing, sizeof doing);
        std::fprintf(stderr, "  %s\n", doing);
      }
      std::fflush(stderr);
      std::_Exit(2);
    }
  }
}

long Number(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "soak: %s must be a number, not '%s'\n", what, text);
    std::exit(2);
  }
  return value;
}

Settings Read(int argc, char** argv) {
  Settings settings;
  if (const char* text = std::getenv("VEK_SOAK_SECONDS")) {
    settings.seconds = static_cast<double>(Number(text, "VEK_SOAK_SECONDS"));
  }
  if (const char* text = std::getenv("VEK_SOAK_HANG_SECONDS")) {
    settings.hangSeconds =
        static_cast<int>(Number(text, "VEK_SOAK_HANG_SECONDS"));
  }
  settings.seed = std::random_device()();
  if (const char* text = std::getenv("VEK_SOAK_SEED")) {
    settings.seed = static_cast<unsigned>(Number(text, "VEK_SOAK_SEED"));
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = Number(argv[i + 1], argv[i]);
    if (option == "--seconds") {
      settings.seconds = static_cast<double>(value);
    } else if (option == "--threads" && value >= 1 && value <= 30) {
      settings.threads = static_cast<int>(value);
    } else if (option == "--seed") {
      settings.seed = static_cast<unsigned>(value);
    } else {
      std::fprintf(stderr, "soak: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--threads N] [--seed N]\n",
                 argv[0]);
    std::exit(2);
  }
  return settings;
}

// ---- The run

// Loads the built module by path, as a host does, and obtains its views.
bool Connect(Context& soak, void* (&views)[3]) {
  std::string error;
  // The library stays loaded when `library` goes: the views outlive it.
  const std::unique_ptr<vek_loader::ModuleLibrary> library =
      vek_loader::ModuleLibrary::Load(VEK_MODULE_PATH, error);
  const VEKSessionService::DLLExportTable* table =
      library != nullptr ? library->Table() : nullptr;
  if (table == nullptr) {
    std::fprintf(stderr, "soak: %s: %s\n", VEK_MODULE_PATH,
                 library == nullptr ? error.c_str() : "no descriptor table");
    return false;
  }
  soak.makeInstance = table->makeInstance;
  const InterfaceId ids[3] = {INTERFACE_CLIENT, INTERFACE_PROVIDER,
                              INTERFACE_POWER_STATE};
  for (int i = 0; i < 3; ++i) {
    if (soak.makeInstance(nullptr, nullptr, nullptr, nullptr, ids[i],
                          &views[i]) != STATUS_OK) {
      std::fprintf(stderr, "soak: MakeInstance failed\n");
      return false;
    }
  }
  soak.client = static_cast<VEKPowerStateServiceClient*>(views[0]);
  soak.provider = static_cast<VEKPowerStateServiceProvider*>(views[1]);
  soak.systemView = static_cast<VEKPowerState*>(views[2]);
  return true;
}

// Every device is named by a client of the main thread first, then the
// first device gets its quiet provider and every device a system request;
// the clients' requests are cleared again (the clients stay, to read the
// states at the end, as `witness`).
void Prepare(Worker& host, const Settings& settings,
             std::int32_t (&witness)[kDevices]) {
  for (int device = 0; device < kDevices; ++device) {
    Op op;
    op.kind = kRegister;
    op.device = device;
    Run(host, op);
    witness[device] = host.clients.back().id;
  }
  Op op;
  op.kind = kAttach;
  op.device = kAnchor;
  op.quietProvider = true;
  Run(host, op);
  op.kind = kSetSystemState;
  op.value = static_cast<std::int32_t>(settings.seed % 3) - 1;
  Run(host, op);
  for (int device = 0; device < kDevices; ++device) {
    op.kind = kClearRequest;
    op.device = device;
    op.client = witness[device];
    Run(host, op);
  }
}

// Runs the workers for the set time, under the watchdog.
void RunThreads(Context& soak, std::vector<std::unique_ptr<Worker>>& workers,
                const Settings& settings, bool failAllocations,
                std::atomic<bool>& done, std::thread& watchdog) {
  watchdog = std::thread(Watch, std::ref(workers), std::cref(settings),
                         std::ref(done));
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back(Work, std::ref(*worker), failAllocations);
  }
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<long>(settings.seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline &&
         soak.checks.Failures() < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  soak.stopping = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
}

// Quiescence: nothing is pending, so every state is exactly known. Checks
// what the providers were told last, then reads every state, once as the
// threads left them and once with every provider detached.
void CheckStates(Worker& host, const std::int32_t (&witness)[kDevices]) {
  Context& soak = host.soak;
  Shadow& shadow = soak.shadow;
  Checks& checks = soak.checks;
  std::int32_t expected[kDevices];
  std::int32_t lowest = kCeiling;
  for (int device = 0; device < kDevices; ++device) {
    expected[device] = Arbitrated(shadow.devices[device]);
    lowest = std::min(lowest, expected[device]);
    const SoakProvider* attached = shadow.attached[device];
    if (attached != nullptr && !shadow.maybeDetached[device]) {
      checks.Expect(attached->lastTold == expected[device],
                    "device %d's provider was last told %d; its requests give "
                    "%d",
                    device, attached->lastTold, expected[device]);
    }
  }
  auto readAll = [&](const char* when) {
    Op op;
    op.kind = kGetOverallState;
    Result overall = Run(host, op);
    checks.Expect(overall.value == lowest,
                  "%s: the overall state is %d; the devices' requests give %d",
                  when, overall.value, lowest);
    for (int device = 0; device < kDevices; ++device) {
      op.kind = kGetDeviceState;
      op.device = device;
      op.client = witness[device];
      Result read = Run(host, op);
      Status status =
          shadow.attached[device] != nullptr ? STATUS_OK : STATUS_NO_PROVIDER;
      if (shadow.maybeDetached[device] && read.status == STATUS_NO_PROVIDER) {
        status = STATUS_NO_PROVIDER;
      }
      checks.Expect(read.status == status && read.value == expected[device],
                    "%s: device %d reads %d with %d; expected %d with %d", when,
                    device, read.value, read.status, expected[device], status);
    }
  };
  readAll("at the end");
  for (int device = 0; device < kDevices; ++device) {
    Op op;
    op.kind = kDetach;
    op.device = device;
    Run(host, op);
  }
  readAll("with every provider detached");
}

// What the figures line counts, summed over the threads.
struct Totals {
  long operations = 0;
  long nested = 0;
  long thrown = 0;
  long refusals = 0;
  long injected = 0;
  long issued = 0;
  long resolved = 0;
};

// Every id written once, from the first one on, without a gap; each one
// entered resolves, each one whose registration failed does not.
Totals CheckClientIds(Worker& host,
                      const std::vector<std::unique_ptr<Worker>>& workers) {
  Context& soak = host.soak;
  Checks& checks = soak.checks;
  Totals totals;
  std::vector<std::int32_t> issued = host.issued;
  std::vector<std::int32_t> entered = host.registered;
  for (const auto& worker : workers) {
    issued.insert(issued.end(), worker->issued.begin(), worker->issued.end());
    entered.insert(entered.end(), worker->registered.begin(),
                   worker->registered.end());
    totals.operations += worker->operations;
    totals.nested += worker->nested;
    totals.thrown += worker->thrown;
    totals.refusals += worker->refusals;
    totals.injected += worker->injected;
  }
  std::sort(issued.begin(), issued.end());
  std::sort(entered.begin(), entered.end());
  for (std::size_t i = 0; i < issued.size(); ++i) {
    const auto want = static_cast<std::int32_t>(FIRST_CLIENT_ID + i);
    if (!checks.Expect(issued[i] == want,
                       "client id %d was written where %d was due (%s)",
                       issued[i], want,
                       i > 0 && issued[i] == issued[i - 1] ? "twice" : "gap")) {
      break;
    }
  }
  for (std::int32_t id : issued) {
    std::int32_t state = kUnwritten;
    const Status status = soak.client->GetDeviceState(id, &state);
    const bool isEntered =
        std::binary_search(entered.begin(), entered.end(), id);
    totals.resolved += status == STATUS_NO_PROVIDER ? 1 : 0;
    checks.Expect(status == (isEntered ? STATUS_NO_PROVIDER : STATUS_NOT_FOUND),
                  "client %d %s, yet GetDeviceState returns %d", id,
                  isEntered ? "was entered" : "failed to register", status);
  }
  Op op;
  op.kind = kRegister;
  Run(host, op);
  checks.Expect(host.issued.back() ==
                    static_cast<std::int32_t>(FIRST_CLIENT_ID + issued.size()),
                "the next client id is %d after %ld were handed out",
                host.issued.back(), static_cast<long>(issued.size()));
  totals.issued = static_cast<long>(issued.size());
  return totals;
}

int Main(int argc, char** argv) {
#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
  const bool failAllocations = true;
  const char* mode = "failing allocations";
#else
  const bool failAllocations = false;
  const char* mode = "plain";
#endif
  const Settings settings = Read(argc, argv);
  std::printf("soak: %s, %s, %d threads for %g s, VEK_SOAK_SEED=%u\n",
              VEK_SOAK_BUILD, mode, settings.threads, settings.seconds,
              settings.seed);
  std::fflush(stdout);
  Context soak;
  void* views[3] = {};
  if (!Connect(soak, views)) {
    return 1;
  }

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < settings.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(
        soak, i, settings.seed + static_cast<unsigned>(i), false));
  }
  Worker host(soak, settings.threads, settings.seed, true);
  soak.shadow.pending.assign(static_cast<std::size_t>(settings.threads) + 1,
                             Pending{});
  current = &host;
  std::int32_t witness[kDevices];
  Prepare(host, settings, witness);
  if (soak.checks.Failures() > 0) {
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread watchdog;
  RunThreads(soak, workers, settings, failAllocations, done, watchdog);
  soak.checks.NewPhase();
  CheckStates(host, witness);
  const Totals totals = CheckClientIds(host, workers);
  done = true;
  watchdog.join();
  current = nullptr;
  for (void* view : views) {
    static_cast<VEKBase*>(view)->Release();
  }

  std::printf(
      "soak figures: build %s, %s: %d threads, %g s, VEK_SOAK_SEED=%u: "
      "%ld operations (%ld more from inside callbacks), %ld checks, "
      "%ld provider exceptions, %ld own-device calls refused, %ld injected "
      "allocation failures, %ld client ids (%ld entered), %ld failed checks\n",
      VEK_SOAK_BUILD, mode, settings.threads, settings.seconds, settings.seed,
      totals.operations, totals.nested, soak.checks.Count(), totals.thrown,
      totals.refusals, totals.injected, totals.issued, totals.resolved,
      soak.checks.Failures());
  return soak.checks.Failures() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vek_soak

int main(int argc, char** argv) { return vek_soak::Main(argc, argv); }
