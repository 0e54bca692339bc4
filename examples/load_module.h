// SPDX-License-Identifier: Apache-2.0
// How a host reaches the power manager: load the library by path, find the
// one exported data symbol, the descriptor table, and call the creation entry
// it holds. Everything that differs per platform is in this file.
#ifndef VEK_EXAMPLES_LOAD_MODULE_H_
#define VEK_EXAMPLES_LOAD_MODULE_H_

#include <cstdio>

#include "vek/session_service.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vek_example {

// Returns the module's creation entry, or null after saying why on stderr.
// The library stays loaded for the rest of the process.
inline VEKSessionService::MakeInstanceFunction LoadModule(const char* path) {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(path);
  // The name the platform's compiler gives the global
  // VEKSessionService::DLLExportTable VEKDLLExportTable; it is ordinal 1.
  const char* symbol =
      "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A";
  const auto* table =
      library == nullptr
          ? nullptr
          : reinterpret_cast<const VEKSessionService::DLLExportTable*>(
                GetProcAddress(library, symbol));
#else
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  const auto* table =
      library == nullptr
          ? nullptr
          : static_cast<const VEKSessionService::DLLExportTable*>(
                dlsym(library, "VEKDLLExportTable"));
#endif
  if (library == nullptr) {
    std::fprintf(stderr, "%s: cannot be loaded\n", path);
    return nullptr;
  }
  if (table == nullptr) {
    std::fprintf(stderr, "%s: no descriptor table\n", path);
    return nullptr;
  }
  return table->makeInstance;
}

}  // namespace vek_example

#endif  // VEK_EXAMPLES_LOAD_MODULE_H_
