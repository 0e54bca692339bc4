// SPDX-License-Identifier: Apache-2.0
// What the whole layer keeps while it is loaded: the real module, the
// record, and the managers it has seen.
#ifndef VEK_TRACE_LAYER_H_
#define VEK_TRACE_LAYER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module_library.h"
#include "recorder.h"
#include "settings.h"
#include "vek/session_service.h"

namespace vek_trace {

class TracedManager;

// Serialises the real creation entry and every Release with the list of
// managers, so that a manager whose last reference goes is forgotten before
// the real module can build another at the same address. Taken only around
// real calls that call no provider (MakeInstance, Release): never inside a
// callback's wait for a module lock.
std::mutex& LifetimeLock();

struct Layer {
  Settings settings;
  std::unique_ptr<vek_loader::ModuleLibrary> module;
  VEKSessionService::MakeInstanceFunction realEntry = nullptr;
  std::string loadProblem;
  // Without a record the layer hands out the real views: it is then the
  // module, at the module's cost.
  bool recording = false;
  Recorder record;
  // Under LifetimeLock. The module shares one manager, so this holds at
  // most one that is alive, and its capacity is reserved before a new one
  // is made.
  std::vector<std::unique_ptr<TracedManager>> managers;
  std::uint32_t managersSeen = 0;
};

}  // namespace vek_trace

#endif  // VEK_TRACE_LAYER_H_
