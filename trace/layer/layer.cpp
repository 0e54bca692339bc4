// SPDX-License-Identifier: Apache-2.0
// The trace layer: a library with the module's descriptor table whose
// creation entry loads the real module, hands out views of its own that
// forward every operation to the real ones, and records each call, callback
// and result (recorder.h). Without a record it hands out the real views.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "descriptor_table.h"
#include "layer.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

// The one export, as the module makes it: visible on ELF, named by the
// linker's export list on Windows.
#if defined(_WIN32)
#define VEK_TRACE_EXPORT
#else
#define VEK_TRACE_EXPORT __attribute__((visibility("default")))
#endif

extern VEK_TRACE_EXPORT VEKSessionService::DLLExportTable VEKDLLExportTable;

namespace vek_trace {

LayerLock lifetimeLock;

namespace {

Layer* theLayer VEK_GUARDED_BY(lifetimeLock) = nullptr;

void Warn(const std::string& message) {
  std::fprintf(stderr, "vekpowermanager-trace: %s\n", message.c_str());
}

Text TextOf(TextField field, const std::string& text) {
  return Text{field, text.data(), text.size()};
}

#if !defined(_WIN32)
// A child forked from a recording host shares the record's mapping and
// file with it: it records nothing and leaves both to the parent. Only the
// forking thread runs in the child here, so no lock is needed.
void DisownRecordInChild() VEK_THREAD_ANNOTATION(no_thread_safety_analysis) {
  if (theLayer != nullptr && theLayer->recording) {
    theLayer->record.Disown();
  }
}
#endif

// Opens the record of this load of the layer, at the first name whose file
// is not a record this process made in an earlier load (any other file at
// the name is left untouched, and tracing is off), and writes its first
// events.
void StartRecord(Layer& layer, const std::string& self) {
  const Settings& settings = layer.settings;
  if (settings.recordPath.empty()) {
    return;
  }
  if (!settings.limitProblem.empty()) {
    Warn(settings.limitProblem);
  }
  // What the first events need is made before the record is, so that
  // running out of memory leaves no record behind.
  const std::string version = VEK_TRACE_VERSION;
  std::uint32_t process[4];
  ProcessToken(process);
  std::string name;
  unsigned load = 0;
  do {
    name = RecordName(settings.recordPath, load);
  } while (RecordFile::IsRecordOf(name, process) && ++load < 100000);
  const std::string problem = layer.record.Open(name, settings.limit, process);
  if (!problem.empty()) {
    Warn("cannot open the record " + name + ": " + problem +
         "; tracing is off");
    return;
  }
  layer.recording = true;
#if !defined(_WIN32)
  // Once for each load of the layer: unloading it removes the handler.
  static const bool watched =
      pthread_atfork(nullptr, nullptr, &DisownRecordInChild) == 0;
  static_cast<void>(watched);
#endif
  ThreadState& thread = CurrentThread();
  Body start;
  start.key = static_cast<std::uint64_t>(ProcessId());
  const Text texts[] = {TextOf(TextField::kVersion, version),
                        TextOf(TextField::kLibrary, self),
                        TextOf(TextField::kModule, settings.modulePath)};
  layer.record.Emit(thread, Kind::kStart, Op::kNone, start, texts, 3);
  if (!layer.loadProblem.empty()) {
    const Text message = TextOf(TextField::kMessage, layer.loadProblem);
    layer.record.Emit(thread, Kind::kError, Op::kNone, Body(), &message, 1);
  }
}

// The layer, created by the first MakeInstance: reads the settings, loads
// the real module and opens the record. Running out of memory here leaves
// before anything is forwarded, as the module's own creation would; the
// next MakeInstance tries again.
Layer& TheLayer() VEK_REQUIRES(lifetimeLock) {
  if (theLayer != nullptr) {
    return *theLayer;
  }
  std::unique_ptr<Layer> layer(new Layer());
  const std::string self =
      vek_loader::ModuleLibrary::PathOf(&VEKDLLExportTable);
  layer->settings = ReadSettings(self, VEK_TRACE_MODULE_FILE);
  try {
    layer->loadProblem =
        LoadModule(layer->settings.modulePath, VEKDLLExportTable, layer->module,
                   layer->realEntry);
    if (!layer->loadProblem.empty()) {
      Warn(layer->loadProblem);
    }
    StartRecord(*layer, self);
  } catch (...) {
    if (layer->module) {
      layer->module->Unload();
    }
    throw;
  }
  theLayer = layer.release();
  return *theLayer;
}

// The layer's manager for the real manager behind `real`, a view of kind
// `id`: the one it has, or `spare` bound to it. Null if there is neither.
TracedManager* Adopt(Layer& layer, InterfaceId id, void* real,
                     std::unique_ptr<TracedManager>& spare)
    VEK_REQUIRES(lifetimeLock) {
  VEKBase* base = nullptr;
  if (id == INTERFACE_CLIENT) {
    base = static_cast<VEKPowerStateServiceClient*>(real);
  } else if (id == INTERFACE_PROVIDER) {
    base = static_cast<VEKPowerStateServiceProvider*>(real);
  } else {
    base = static_cast<VEKPowerState*>(real);
  }
  const void* realClient = base->LookupInterface(INTERFACE_CLIENT);
  for (const auto& known : layer.managers) {
    if (known->Serves(realClient)) {
      return known.get();
    }
  }
  if (!spare || layer.managers.size() == layer.managers.capacity()) {
    return nullptr;
  }
  spare->Bind(*base);
  layer.managers.push_back(std::move(spare));
  return layer.managers.back().get();
}

Status MakeInstance(void* hostArgument1, void* hostArgument2,
                    void* hostArgument3, void* hostArgument4,
                    InterfaceId interfaceId, void** instance) {
  LayerLockGuard guard(lifetimeLock);
  Layer& layer = TheLayer();
  if (!layer.recording && layer.loadProblem.empty()) {
    return layer.realEntry(hostArgument1, hostArgument2, hostArgument3,
                           hostArgument4, interfaceId, instance);
  }
  if (!layer.recording) {
    // A module that could not be loaded: every MakeInstance is refused.
    if (instance != nullptr) {
      *instance = nullptr;
    }
    return STATUS_INVALID_ARGUMENT;
  }
  // The module shares one manager: a new one is only made while the layer
  // knows none, and what the layer needs for it is allocated first.
  std::unique_ptr<TracedManager> spare;
  if (layer.managers.empty() && layer.loadProblem.empty()) {
    layer.managers.reserve(1);
    spare.reset(new TracedManager(layer, layer.managersSeen + 1));
  }
  Body args;
  args.a[0] = static_cast<std::int32_t>(interfaceId);
  if (instance == nullptr) {
    args.flags = vek_trace_record::kFlagNullPointer;
  }
  Span span(layer.record, Kind::kCall, Op::kMakeInstance, args);
  Status status = STATUS_INVALID_ARGUMENT;
  void* answer = nullptr;
  Body result;
  if (layer.loadProblem.empty()) {
    answer = instance != nullptr ? *instance : nullptr;
    status = span.Forward([&] {
      return layer.realEntry(hostArgument1, hostArgument2, hostArgument3,
                             hostArgument4, interfaceId,
                             instance != nullptr ? &answer : nullptr);
    });
    if (status == STATUS_OK && answer != nullptr) {
      TracedManager* manager = Adopt(layer, interfaceId, answer, spare);
      if (manager != nullptr) {
        layer.managersSeen = std::max(layer.managersSeen, manager->Number());
        manager->AddReference();
        answer = manager->ViewFor(answer);
        result.manager = manager->Number();
        result.view = manager->KindOf(answer);
      } else {
        layer.record.Lose(CurrentThread());
      }
    }
  }
  result.a[0] = status;
  if (instance != nullptr) {
    *instance = answer;
    if (answer == nullptr) {
      result.flags = vek_trace_record::kFlagNullInstance;
    }
  } else {
    result.flags = vek_trace_record::kFlagNullPointer;
  }
  span.End(result);
  return status;
}

// Unloading the layer (or the process's exit) closes the record and the
// real module when no manager is left, so a host that loads the layer again
// gets a fresh one; a manager still referenced keeps the module and the
// layer's objects, which its holders may still call. Without a record the
// host holds the module's own views, and unloading the layer unloads the
// module as unloading the module would.
struct Unloader {
  ~Unloader() {
    LayerLockGuard guard(lifetimeLock);
    if (theLayer == nullptr) {
      return;
    }
    if (theLayer->recording && !theLayer->managers.empty()) {
      // The process ends with a manager held (or the layer is unloaded
      // under its holders): the record keeps its events, and the file
      // ends after the blocks handed out.
      theLayer->record.Seal();
      return;
    }
    if (theLayer->recording) {
      theLayer->record.Close();
    }
    if (theLayer->module) {
      theLayer->module->Unload();
    }
    delete theLayer;
    theLayer = nullptr;
  }
} unloader;

}  // namespace
}  // namespace vek_trace

// The one exported symbol: the module's table, field for field, with the
// layer's creation entry.
VEK_TRACE_EXPORT VEKSessionService::DLLExportTable VEKDLLExportTable =
    vek::DescriptorTable(&vek_trace::MakeInstance);
