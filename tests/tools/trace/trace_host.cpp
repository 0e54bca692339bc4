// SPDX-License-Identifier: Apache-2.0
// A small host for the trace layer's process-level tests, configured by the
// layer's environment variables as any host is:
//   trace_host LAYER calls N   makes N SetRequest calls with a provider
//                              through the layer, then kills itself as
//                              abruptly as the system allows.
//   trace_host LAYER probe     makes one manager and prints "loaded PATH"
//                              for every loaded file that names the module.
//   trace_host LAYER limited N BYTES
//                              the same N calls with files limited to BYTES,
//                              then gives everything back and exits.
//   trace_host LAYER ends N held|thread|unload
//                              makes N SetRequest calls and ends with the
//                              views held: by exit, by exit from a thread
//                              of its own, or by unloading the layer first.
//   trace_host LAYER live N T [after]
//                              makes a manager and prints "ready", then at
//                              a line on standard input makes N SetRequest
//                              calls on each of T threads, each a client of
//                              its own (with `after`, each thread once the
//                              one before ended), prints "done", and at the
//                              next line (or the input's end) exits holding
//                              its views.
//   trace_host LAYER paced N MS
//                              as live, with one thread making a call
//                              every MS milliseconds, and after each return
//                              the line "returned I NS" (the steady clock's
//                              nanoseconds), for a follower's latency.
//   trace_host LAYER threads N makes one SetRequest call on each of N
//                              threads, one after the other, then gives
//                              everything back and unloads the layer.
//   trace_host LAYER fork N M K exit|_exit
//                              makes N SetRequest calls, forks; the child
//                              makes M SetRequest and GetDeviceState calls,
//                              gives its views back and ends by `exit` or
//                              `_exit` after the parent made K more calls
//                              and gave everything back.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "windows_api.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "module_library.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

class Provider final : public PowerStateCallback {
 public:
  void OnStateChanged(std::int32_t state) override { last = state; }
  Status QueryState(std::int32_t* state) override {
    *state = last;
    return STATUS_OK;
  }
  std::int32_t last = 0;
};

[[noreturn]] void KillSelf() {
#if defined(_WIN32)
  TerminateProcess(GetCurrentProcess(), 137);
#else
  std::raise(SIGKILL);
#endif
  std::abort();
}

void* Make(const VEKSessionService::DLLExportTable& table, InterfaceId id) {
  void* view = nullptr;
  if (table.makeInstance(nullptr, nullptr, nullptr, nullptr, id, &view) !=
          STATUS_OK ||
      view == nullptr) {
    std::fprintf(stderr, "trace_host: MakeInstance refused\n");
    std::exit(3);
  }
  return view;
}

// A client and a provider of one device, the client registered.
struct Device {
  VEKPowerStateServiceClient* client = nullptr;
  VEKPowerStateServiceProvider* provider = nullptr;
  std::int32_t id = 0;

  bool Open(const VEKSessionService::DLLExportTable& table,
            PowerStateCallback& driver) {
    client =
        static_cast<VEKPowerStateServiceClient*>(Make(table, INTERFACE_CLIENT));
    provider = static_cast<VEKPowerStateServiceProvider*>(
        Make(table, INTERFACE_PROVIDER));
    return provider->AttachProvider(4, 2, &driver) == STATUS_OK &&
           client->Register(4, 2, 0, 0, &id) == STATUS_OK;
  }
  void Requests(long count) {
    for (long i = 0; i < count; ++i) {
      client->SetRequest(id, static_cast<std::int32_t>(i % 7 - 3));
    }
  }
  void Close() {
    provider->Release();
    client->Release();
  }
};

// Ends a host that still holds its views, as `how` says.
int EndHolding(vek_loader::ModuleLibrary& layer, long count,
               const std::string& how) {
  static Provider driver;
  Device device;
  if (!device.Open(*layer.Table(), driver)) {
    return 3;
  }
  device.Requests(count);
  if (how == "held") {
    std::exit(0);
  }
  if (how == "thread") {
    std::thread([] { std::exit(0); }).join();
  }
  if (how == "unload") {
    return layer.Unload() ? 0 : 4;
  }
  return 2;
}

// Waits for a line on standard input, or its end.
void AwaitLine() {
  char line[64];
  static_cast<void>(std::fgets(line, sizeof line, stdin));
}

// Opens the device and says "ready", then waits for a line: a follower of
// the record may start meanwhile.
bool OpenAndWait(const VEKSessionService::DLLExportTable& table,
                 Device& device) {
  static Provider driver;
  if (!device.Open(table, driver)) {
    return false;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  AwaitLine();
  return true;
}

// Says "done", and exits holding the views at the next line.
[[noreturn]] void DoneAndExit() {
  std::printf("done\n");
  std::fflush(stdout);
  AwaitLine();
  std::exit(0);
}

int Live(const VEKSessionService::DLLExportTable& table, long count,
         long threads, bool oneAfterAnother) {
  Device device;
  if (!OpenAndWait(table, device)) {
    return 3;
  }
  std::vector<std::thread> callers;
  for (long t = 0; t < threads; ++t) {
    callers.emplace_back([&device, count] {
      Device own = device;
      if (own.client->Register(4, 2, 0, 0, &own.id) == STATUS_OK) {
        own.Requests(count);
      }
    });
    if (oneAfterAnother) {
      callers.back().join();
      callers.pop_back();
    }
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  DoneAndExit();
}

int Paced(const VEKSessionService::DLLExportTable& table, long count,
          long pauseMs) {
  Device device;
  if (!OpenAndWait(table, device)) {
    return 3;
  }
  for (long i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    device.client->SetRequest(device.id, static_cast<std::int32_t>(i % 7 - 3));
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf(
        "returned %ld %lld\n", i,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stdout);
  }
  DoneAndExit();
}

int OneCallThreads(vek_loader::ModuleLibrary& layer, long count) {
  static Provider driver;
  Device device;
  if (!device.Open(*layer.Table(), driver)) {
    return 3;
  }
  for (long i = 0; i < count; ++i) {
    std::thread([&device, i] {
      device.client->SetRequest(device.id,
                                static_cast<std::int32_t>(i % 7 - 3));
    }).join();
  }
  device.Close();
  return layer.Unload() ? 0 : 4;
}

int Calls(const VEKSessionService::DLLExportTable& table, long count,
          bool kill) {
  static Provider driver;
  Device device;
  if (!device.Open(table, driver)) {
    return 3;
  }
  device.Requests(count);
  if (kill) {
    KillSelf();
  }
  device.Close();
  return 0;
}

#if !defined(_WIN32)
// Exit codes: 0, 3 for a refused setup, 5 for a child's call whose outcome
// was not the module's, 6 for a failed fork or pipe, 7 for a child that
// did not exit cleanly.
int Forked(vek_loader::ModuleLibrary& layer, long before, long inChild,
           long after, bool plainExit) {
  static Provider driver;
  Device device;
  if (!device.Open(*layer.Table(), driver)) {
    return 3;
  }
  device.Requests(before);
  // The child's calls run between the parent's, and its end after the
  // parent's, so that it meets the record at its most complete.
  int childDone[2];
  int parentDone[2];
  if (pipe(childDone) != 0 || pipe(parentDone) != 0) {
    return 6;
  }
  const pid_t child = fork();
  if (child < 0) {
    return 6;
  }
  char token = 0;
  if (child == 0) {
    int status = 0;
    for (long i = 0; i < inChild; ++i) {
      const auto wanted = static_cast<std::int32_t>(i % 5 - 2);
      std::int32_t state = 0;
      if (device.client->SetRequest(device.id, wanted) != STATUS_OK ||
          device.client->GetDeviceState(device.id, &state) != STATUS_OK ||
          state != driver.last) {
        status = 5;
      }
    }
    device.Close();
    if (write(childDone[1], &token, 1) != 1 ||
        read(parentDone[0], &token, 1) != 1) {
      status = 6;
    }
    if (plainExit) {
      std::exit(status);
    }
    _exit(status);
  }
  if (read(childDone[0], &token, 1) != 1) {
    return 6;
  }
  device.Requests(after);
  device.Close();
  const bool unloaded = layer.Unload();
  int status = 0;
  if (write(parentDone[1], &token, 1) != 1 ||
      waitpid(child, &status, 0) != child) {
    return 6;
  }
  if (!WIFEXITED(status)) {
    return 7;
  }
  if (WEXITSTATUS(status) != 0) {
    return WEXITSTATUS(status);
  }
  return unloaded ? 0 : 4;
}
#endif

int Probe(const VEKSessionService::DLLExportTable& table) {
  auto* client =
      static_cast<VEKPowerStateServiceClient*>(Make(table, INTERFACE_CLIENT));
#if defined(__linux__)
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t path = line.find('/');
    if (path != std::string::npos &&
        line.find("libvekpowermanager.so", path) != std::string::npos) {
      std::printf("loaded %s\n", line.c_str() + path);
    }
  }
#endif
  client->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trace_host LAYER calls N | probe\n");
    return 2;
  }
  std::string error;
  auto layer = vek_loader::ModuleLibrary::Load(argv[1], error);
  const VEKSessionService::DLLExportTable* table =
      layer ? layer->Table() : nullptr;
  if (table == nullptr) {
    std::fprintf(stderr, "trace_host: %s: %s\n", argv[1], error.c_str());
    return 3;
  }
  if (std::strcmp(argv[2], "threads") == 0 && argc == 4) {
    return OneCallThreads(*layer, std::strtol(argv[3], nullptr, 10));
  }
  if (std::strcmp(argv[2], "ends") == 0 && argc == 5) {
    return EndHolding(*layer, std::strtol(argv[3], nullptr, 10), argv[4]);
  }
  if (std::strcmp(argv[2], "live") == 0 && (argc == 5 || argc == 6)) {
    return Live(*table, std::strtol(argv[3], nullptr, 10),
                std::strtol(argv[4], nullptr, 10), argc == 6);
  }
  if (std::strcmp(argv[2], "paced") == 0 && argc == 5) {
    return Paced(*table, std::strtol(argv[3], nullptr, 10),
                 std::strtol(argv[4], nullptr, 10));
  }
  if (std::strcmp(argv[2], "calls") == 0 && argc == 4) {
    return Calls(*table, std::strtol(argv[3], nullptr, 10), true);
  }
#if !defined(_WIN32)
  if (std::strcmp(argv[2], "limited") == 0 && argc == 5) {
    // A write past the limit fails with EFBIG instead of killing the host.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t bytes = std::strtoul(argv[4], nullptr, 10);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int status = Calls(*table, std::strtol(argv[3], nullptr, 10), false);
    return layer->Unload() ? status : 4;
  }
  if (std::strcmp(argv[2], "fork") == 0 && argc == 7) {
    return Forked(*layer, std::strtol(argv[3], nullptr, 10),
                  std::strtol(argv[4], nullptr, 10),
                  std::strtol(argv[5], nullptr, 10),
                  std::strcmp(argv[6], "exit") == 0);
  }
#endif
  if (std::strcmp(argv[2], "probe") == 0) {
    return Probe(*table);
  }
  return 2;
}
