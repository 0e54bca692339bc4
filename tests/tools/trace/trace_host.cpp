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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "windows_api.h"

#if !defined(_WIN32)
#include <sys/resource.h>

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

int Calls(const VEKSessionService::DLLExportTable& table, long count,
          bool kill) {
  auto* client =
      static_cast<VEKPowerStateServiceClient*>(Make(table, INTERFACE_CLIENT));
  auto* provider = static_cast<VEKPowerStateServiceProvider*>(
      Make(table, INTERFACE_PROVIDER));
  static Provider driver;
  std::int32_t id = 0;
  if (provider->AttachProvider(4, 2, &driver) != STATUS_OK ||
      client->Register(4, 2, 0, 0, &id) != STATUS_OK) {
    return 3;
  }
  for (long i = 0; i < count; ++i) {
    client->SetRequest(id, static_cast<std::int32_t>(i % 7 - 3));
  }
  if (kill) {
    KillSelf();
  }
  provider->Release();
  client->Release();
  return 0;
}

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
#endif
  if (std::strcmp(argv[2], "probe") == 0) {
    return Probe(*table);
  }
  return 2;
}
