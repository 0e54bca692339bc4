// SPDX-License-Identifier: Apache-2.0
// The real module behind the layer: loaded by absolute path and checked to
// be the module, not the layer itself nor a library with another table.
#ifndef VEK_TRACE_MODULE_CHECK_H_
#define VEK_TRACE_MODULE_CHECK_H_

#include <memory>
#include <string>

#include "module_library.h"
#include "vek/session_service.h"

namespace vek_trace {

// Loads the module at `path` and checks that its table holds every field of
// `expected` but the creation entry, and that it is not `expected` itself.
// Returns an empty string with `module` and `entry` set, or why the module
// cannot be used (with nothing kept loaded).
std::string LoadModule(const std::string& path,
                       const VEKSessionService::DLLExportTable& expected,
                       std::unique_ptr<vek_loader::ModuleLibrary>& module,
                       VEKSessionService::MakeInstanceFunction& entry);

}  // namespace vek_trace

#endif  // VEK_TRACE_MODULE_CHECK_H_
