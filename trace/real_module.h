// SPDX-License-Identifier: Apache-2.0
// The real module behind the layer: found, loaded and checked on the first
// MakeInstance, closed when the layer is unloaded. The only code of the layer
// that uses the platform's dynamic loader.
#ifndef VEK_TRACE_REAL_MODULE_H_
#define VEK_TRACE_REAL_MODULE_H_

#include <string>

#include "vek/session_service.h"

namespace vek_trace {

class RealModule {
 public:
  RealModule() = default;
  RealModule(const RealModule&) = delete;
  RealModule& operator=(const RealModule&) = delete;

  // Loads the module from `path` and checks that its table holds every
  // field of `expected` but the creation entry, and that it is not `expected`
  // itself. Returns an empty string, or why the module cannot be used.
  std::string Load(const std::string& path,
                   const VEKSessionService::DLLExportTable& expected);
  // Unloads the module, if one is loaded.
  void Close();

  VEKSessionService::MakeInstanceFunction makeInstance() const { return entry; }

 private:
  void* handle = nullptr;
  VEKSessionService::MakeInstanceFunction entry = nullptr;
};

// The path of the library that holds `address` (the layer's own file).
std::string LibraryPathOf(const void* address);

// The folder part of `path`, with its trailing separator ("" for none).
std::string FolderOf(const std::string& path);

}  // namespace vek_trace

#endif  // VEK_TRACE_REAL_MODULE_H_
