// SPDX-License-Identifier: Apache-2.0
// The benchmarks' host: loads the built module by path, finds its descriptor
// table and obtains the shared manager's views through the creation entry, as
// the host session service does. Calls then go through the views' interface
// declarations, by position in each view's table.
#ifndef VEK_BENCH_HOST_H_
#define VEK_BENCH_HOST_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "module_library.h"
#include "plain_manager.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek_bench {

// The creation entry of the module library at `path`. The library stays
// loaded for the rest of the run, as ModuleLibrary leaves it.
inline VEKSessionService::MakeInstanceFunction LoadEntry(const char* path) {
  std::string error;
  const std::unique_ptr<vek_loader::ModuleLibrary> library =
      vek_loader::ModuleLibrary::Load(path, error);
  const VEKSessionService::DLLExportTable* table =
      library == nullptr ? nullptr : library->Table();
  if (table == nullptr || table->makeInstance == nullptr) {
    std::fprintf(stderr, "cannot use %s: %s\n", path,
                 library == nullptr ? error.c_str() : "no descriptor table");
    std::abort();
  }
  return table->makeInstance;
}

// The module, loaded once for the whole run. VEK_MODULE in the environment
// overrides the path the benchmark was built with.
inline VEKSessionService::MakeInstanceFunction MakeInstanceEntry() {
  static const VEKSessionService::MakeInstanceFunction entry = [] {
    const char* path = std::getenv("VEK_MODULE");
    return LoadEntry(path == nullptr ? VEK_MODULE_PATH : path);
  }();
  return entry;
}

inline void* MakeView(VEKSessionService::MakeInstanceFunction entry,
                      InterfaceId id) {
  void* view = nullptr;
  if (entry(nullptr, nullptr, nullptr, nullptr, id, &view) != STATUS_OK ||
      view == nullptr) {
    std::fprintf(stderr, "MakeInstance refused %08x\n", id);
    std::abort();
  }
  return view;
}

// What a benchmark runs on: the built module, or the plain implementation
// of the same interface built into the benchmarks (plain_manager.h).
enum class Target { kModule, kPlain };

inline VEKSessionService::MakeInstanceFunction EntryOf(Target target) {
  return target == Target::kModule ? MakeInstanceEntry() : &plain::MakeInstance;
}

// One reference per view, as three parties of a host would hold them. The
// manager is destroyed when the last Views goes out of scope, so each
// benchmark starts from an empty manager.
class Views {
 public:
  explicit Views(Target target = Target::kModule) : Views(EntryOf(target)) {}
  explicit Views(VEKSessionService::MakeInstanceFunction entry)
      : client(static_cast<VEKPowerStateServiceClient*>(
            MakeView(entry, INTERFACE_CLIENT))),
        provider(static_cast<VEKPowerStateServiceProvider*>(
            MakeView(entry, INTERFACE_PROVIDER))),
        system(static_cast<VEKPowerState*>(
            MakeView(entry, INTERFACE_POWER_STATE))),
        addRef(static_cast<VEKAddRef*>(
            client->LookupInterface(INTERFACE_ADDREF))) {}
  ~Views() {
    system->Release();
    provider->Release();
    client->Release();
  }
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  std::int32_t Register(std::int32_t keyHigh, std::int32_t keyLow,
                        std::int32_t state) {
    std::int32_t id = -1;
    if (client->RegisterWithState(keyHigh, keyLow, state, 0, 0, &id) !=
        STATUS_OK) {
      std::abort();
    }
    return id;
  }

  VEKPowerStateServiceClient* const client;
  VEKPowerStateServiceProvider* const provider;
  VEKPowerState* const system;
  VEKAddRef* const addRef;
};

// A provider that does nothing a compiler could drop: it keeps the state it
// was told and reports it back. One cache line each, so that providers of
// different threads never share one.
class alignas(64) TrivialProvider final : public PowerStateCallback {
 public:
  // Kept out of line: the module calls them through the table, and so must
  // the floors.
  __attribute__((noinline)) void OnStateChanged(std::int32_t state) override {
    last = state;
  }
  __attribute__((noinline)) Status QueryState(std::int32_t* state) override {
    *state = last;
    return STATUS_OK;
  }

 private:
  std::int32_t last = 0;
};

}  // namespace vek_bench

#endif  // VEK_BENCH_HOST_H_
