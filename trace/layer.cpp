// SPDX-License-Identifier: Apache-2.0
// The trace layer: a library with the module's descriptor table whose
// creation entry loads the real module, hands out views of its own that
// forward every operation to the real ones, and writes each call, callback
// and result to the record (record.h).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/descriptor_table.h"
#include "platform.h"
#include "real_module.h"
#include "record.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

#ifndef VEK_TRACE_MODULE_FILE
#error \
    "VEK_TRACE_MODULE_FILE is the module's file name, looked for beside the layer"
#endif
#ifndef VEK_TRACE_VERSION
#error "VEK_TRACE_VERSION is the project's version"
#endif

extern VEK_EXPORT_DATA VEKSessionService::DLLExportTable VEKDLLExportTable;

namespace vek_trace {
namespace {

// One call or callback in the record: its event when it starts, its result
// when it ends, and the thread's nesting in between. Writes nothing when
// tracing is off.
class Span {
 public:
  Span(Record& into, const char* kind, const char* operation,
       const Fields& fields)
      : record(into), op(operation) {
    vek::ModuleLockGuard guard(traceLock);
    seq = record.Write(kind, Fields().Text("op", op).Merge(fields));
    if (seq >= 0) {
      Enter(seq);
    }
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void End(const Fields& fields) {
    vek::ModuleLockGuard guard(traceLock);
    Finish(fields);
  }
  // Inside the catch handler of the exception that is leaving; `written`
  // holds what the call wrote before it.
  void Threw(const Fields& written = Fields()) {
    vek::ModuleLockGuard guard(traceLock);
    Finish(Fields().CurrentException().Merge(written));
  }

 private:
  void Finish(const Fields& fields) VEK_REQUIRES(traceLock) {
    if (seq >= 0) {
      Leave();
      record.Write("result",
                   Fields().Int("of", seq).Text("op", op).Merge(fields));
    }
  }

  Record& record;
  const char* op;
  std::int64_t seq = -1;
};

// Runs `call` for `span`, recording an exception that leaves it before it
// goes on unchanged: the same object, rethrown.
template <class Call>
auto Forward(Span& span, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    span.Threw();
    throw;
  }
}

// Serialises the real creation entry and every Release with the layer's
// list of managers, so that a manager whose last reference goes is forgotten
// before the real module can build another at the same address. Taken
// before traceLock, and held only around real calls that call no provider
// (MakeInstance, Release): never inside a callback's wait for a module lock.
vek::ModuleLock lifetimeLock;

class TracedManager;

// What the whole layer keeps while it is loaded: the real module, the
// managers it has seen, and the record.
struct Layer {
  RealModule real;
  std::string loadProblem;
  std::vector<std::unique_ptr<TracedManager>> managers
      VEK_GUARDED_BY(lifetimeLock);
  int managersSeen VEK_GUARDED_BY(lifetimeLock) = 0;
  Record record;
  // Callback objects by number, in the order they were first attached.
  std::map<const PowerStateCallback*, int> callbackNumbers
      VEK_GUARDED_BY(traceLock);
};

Layer* theLayer VEK_GUARDED_BY(lifetimeLock) = nullptr;

enum ViewKind : int { kClientView, kProviderView, kSystemView, kAddRefView };

// A provider callback of the layer's own, one per attach: tells the host's
// callback what the module tells it, with the device it serves.
class Forwarder final : public PowerStateCallback {
 public:
  Forwarder(TracedManager& owner, PowerStateCallback& host, std::uint64_t key,
            std::string hostName)
      : device(key), manager(owner), target(host), name(std::move(hostName)) {}

  void OnStateChanged(std::int32_t state) override;
  Status QueryState(std::int32_t* state) override;

  const std::uint64_t device;
  // Whether the module has called it yet: the first call comes from its own
  // attach, under the device's lock.
  bool called VEK_GUARDED_BY(traceLock) = false;

 private:
  Fields Event() const {
    return Fields().Text("provider", name).Device(device);
  }

  TracedManager& manager;
  PowerStateCallback& target;
  const std::string name;
};

class ClientView final : public VEKPowerStateServiceClient {
 public:
  explicit ClientView(TracedManager& owner) : manager(owner) {}
  void* LookupInterface(InterfaceId id) override;
  void Release() override;
  Status RegisterWithState(std::int32_t keyHigh, std::int32_t keyLow,
                           std::int32_t state, std::int32_t reserved1,
                           std::int32_t reserved2,
                           std::int32_t* clientId) override;
  Status Register(std::int32_t keyHigh, std::int32_t keyLow,
                  std::int32_t reserved1, std::int32_t reserved2,
                  std::int32_t* clientId) override;
  Status ClearRequest(std::int32_t clientId) override;
  Status SetRequest(std::int32_t clientId, std::int32_t state) override;
  Status GetDeviceState(std::int32_t clientId, std::int32_t* state) override;

 private:
  TracedManager& manager;
};

class ProviderView final : public VEKPowerStateServiceProvider {
 public:
  explicit ProviderView(TracedManager& owner) : manager(owner) {}
  void* LookupInterface(InterfaceId id) override;
  void Release() override;
  Status AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                        PowerStateCallback* callback) override;
  Status DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) override;

 private:
  TracedManager& manager;
};

class SystemView final : public VEKPowerState {
 public:
  explicit SystemView(TracedManager& owner) : manager(owner) {}
  void* LookupInterface(InterfaceId id) override;
  void Release() override;
  std::int32_t GetOverallState() override;
  Status SetSystemState(std::int32_t state) override;

 private:
  TracedManager& manager;
};

class AddRefView final : public VEKAddRef {
 public:
  explicit AddRefView(TracedManager& owner) : manager(owner) {}
  std::int32_t AddRef() override;

 private:
  TracedManager& manager;
};

// The layer's object for one real manager: its four views, the real views
// they forward to, and what the layer learns from the calls (which client
// serves which device, which forwarding callback is attached where).
class TracedManager {
 public:
  TracedManager(Layer& owner, int number, VEKBase& anyRealView)
      : layer(owner),
        client(*this),
        provider(*this),
        system(*this),
        addRef(*this),
        realClient(static_cast<VEKPowerStateServiceClient*>(
            anyRealView.LookupInterface(INTERFACE_CLIENT))),
        realProvider(static_cast<VEKPowerStateServiceProvider*>(
            anyRealView.LookupInterface(INTERFACE_PROVIDER))),
        realSystem(static_cast<VEKPowerState*>(
            anyRealView.LookupInterface(INTERFACE_POWER_STATE))),
        realAddRef(static_cast<VEKAddRef*>(
            anyRealView.LookupInterface(INTERFACE_ADDREF))) {
    const std::string suffix = "#" + std::to_string(number);
    viewNames[kClientView] = "client" + suffix;
    viewNames[kProviderView] = "provider" + suffix;
    viewNames[kSystemView] = "system" + suffix;
    viewNames[kAddRefView] = "addref" + suffix;
  }
  TracedManager(const TracedManager&) = delete;
  TracedManager& operator=(const TracedManager&) = delete;

  Record& record() { return layer.record; }

  // The layer's view answering the real one, null for null; a pointer the
  // layer does not know goes back unchanged.
  void* ViewFor(void* real) {
    if (real == nullptr) {
      return nullptr;
    }
    if (real == static_cast<VEKBase*>(realClient)) {
      return static_cast<VEKPowerStateServiceClient*>(&client);
    }
    if (real == static_cast<VEKBase*>(realProvider)) {
      return static_cast<VEKPowerStateServiceProvider*>(&provider);
    }
    if (real == static_cast<VEKBase*>(realSystem)) {
      return static_cast<VEKPowerState*>(&system);
    }
    if (real == static_cast<VEKAddRef*>(realAddRef)) {
      return static_cast<VEKAddRef*>(&addRef);
    }
    return real;
  }
  VEKBase* RealView(ViewKind kind) {
    switch (kind) {
      case kClientView:
        return realClient;
      case kProviderView:
        return realProvider;
      default:
        return realSystem;
    }
  }
  std::string NameOf(void* view) {
    if (view == static_cast<VEKPowerStateServiceClient*>(&client)) {
      return viewNames[kClientView];
    }
    if (view == static_cast<VEKPowerStateServiceProvider*>(&provider)) {
      return viewNames[kProviderView];
    }
    if (view == static_cast<VEKPowerState*>(&system)) {
      return viewNames[kSystemView];
    }
    if (view == static_cast<VEKAddRef*>(&addRef)) {
      return viewNames[kAddRefView];
    }
    return "unknown";
  }

  // The event fields of a call through `kind`.
  Fields Call(ViewKind kind, const Fields& args) const {
    return Fields().Text("view", viewNames[kind]).Object("args", args);
  }
  // The same, for a client's operation, with the client's device if known.
  Fields ClientCall(const Fields& args, std::int32_t clientId) {
    Fields fields = Call(kClientView, args);
    vek::ModuleLockGuard guard(traceLock);
    const auto found = clients.find(clientId);
    if (found != clients.end()) {
      fields.Device(found->second);
    }
    return fields;
  }
  bool KnowsClient(std::int32_t clientId) {
    vek::ModuleLockGuard guard(traceLock);
    return clients.count(clientId) != 0;
  }

  void* LookupInterface(ViewKind kind, InterfaceId id) {
    Span span(record(), "call", "LookupInterface",
              Call(kind, Fields().Code("interface", id)));
    void* answer = ViewFor(
        Forward(span, [&] { return RealView(kind)->LookupInterface(id); }));
    Fields result;
    if (answer == nullptr) {
      result.Null("instance");
    } else {
      result.Text("instance", NameOf(answer));
    }
    span.End(result);
    return answer;
  }

  void AddReference() { references.fetch_add(1); }

  std::int32_t AddRef() {
    Span span(record(), "call", "AddRef", Call(kAddRefView, Fields()));
    const std::int32_t count =
        Forward(span, [&] { return realAddRef->AddRef(); });
    references.fetch_add(1);
    span.End(Fields().Int("count", count));
    return count;
  }

  // Gives one reference back; the one that takes the count to 0 destroys
  // the real manager and this object with it.
  void Release(ViewKind kind);

  // A registration: the id it writes is the client's, for the device.
  template <class RealCall>
  Status Register(const char* op, std::int32_t keyHigh, std::int32_t keyLow,
                  Fields args, std::int32_t* clientId, RealCall&& call);

  // Bookkeeping of forwarding callbacks, at their first call and after a
  // detach.
  void FirstCalled(Forwarder& forwarder) VEK_REQUIRES(traceLock);
  void Detached(std::uint64_t device, std::uint64_t firstCallsBefore)
      VEK_REQUIRES(traceLock);
  std::uint64_t FirstCallsOf(std::uint64_t device) VEK_REQUIRES(traceLock) {
    const auto found = attached.find(device);
    return found == attached.end() ? 0 : found->second.firstCalls;
  }
  void Free(const Forwarder* forwarder) VEK_REQUIRES(traceLock);

  Layer& layer;
  ClientView client;
  ProviderView provider;
  SystemView system;
  AddRefView addRef;
  VEKPowerStateServiceClient* const realClient;
  VEKPowerStateServiceProvider* const realProvider;
  VEKPowerState* const realSystem;
  VEKAddRef* const realAddRef;
  std::string viewNames[4];
  // The references held through the layer's views, which are all there
  // are: the real manager is reached through no other.
  std::atomic<std::int32_t> references{0};

  // The device of every client id written by a registration.
  std::map<std::int32_t, std::uint64_t> clients VEK_GUARDED_BY(traceLock);
  // Per device: the forwarding callback last attached, and how many first
  // calls it has seen. The count only grows (entries stay), so a detach can
  // tell whether an attach ran beside it even where a freed callback's
  // memory was reused for a new one.
  struct Attached {
    Forwarder* current = nullptr;
    std::uint64_t firstCalls = 0;
  };
  std::map<std::uint64_t, Attached> attached VEK_GUARDED_BY(traceLock);
  // Every forwarding callback the module may still call.
  std::vector<std::unique_ptr<Forwarder>> forwarders VEK_GUARDED_BY(traceLock);
};

// ---- Forwarding callbacks ---------------------------------------------------

void Forwarder::OnStateChanged(std::int32_t state) {
  {
    vek::ModuleLockGuard guard(traceLock);
    if (!called) {
      called = true;
      manager.FirstCalled(*this);
    }
  }
  Span span(manager.record(), "callback", "OnStateChanged",
            Event().Object("args", Fields().Int("state", state)));
  Forward(span, [&] { target.OnStateChanged(state); });
  span.End(Fields());
}

Status Forwarder::QueryState(std::int32_t* state) {
  Span span(manager.record(), "callback", "QueryState", Event());
  const Status status = Forward(span, [&] { return target.QueryState(state); });
  Fields result;
  result.Status(status);
  if (state != nullptr) {
    result.Int("state", *state);
  }
  span.End(result);
  return status;
}

// The module tells a callback the device's state inside the attach that
// attaches it, under the device's lock, before any other attach or detach
// for the device can run: so first calls come in the order in which the
// module attached the callbacks, and the one replaced by this attach can
// never be called again.
void TracedManager::FirstCalled(Forwarder& forwarder) {
  Attached& slot = attached[forwarder.device];
  Forwarder* const replaced = slot.current;
  slot.current = &forwarder;
  ++slot.firstCalls;
  if (replaced != nullptr && replaced != &forwarder) {
    Free(replaced);
  }
}

// A detach removed whichever callback the module had for the device. When
// no first call came in between, that is the one attached before it;
// otherwise an attach ran beside it, its first call has already dealt with
// the one before, and which of the two the module kept is unknown: nothing
// is freed until the manager goes.
void TracedManager::Detached(std::uint64_t device,
                             std::uint64_t firstCallsBefore) {
  const auto found = attached.find(device);
  if (found != attached.end() && found->second.firstCalls == firstCallsBefore &&
      found->second.current != nullptr) {
    Free(found->second.current);
    found->second.current = nullptr;
  }
}

void TracedManager::Free(const Forwarder* forwarder) {
  for (auto it = forwarders.begin(); it != forwarders.end(); ++it) {
    if (it->get() == forwarder) {
      forwarders.erase(it);
      return;
    }
  }
}

// ---- Views -----------------------------------------------------------------

template <class RealCall>
Status TracedManager::Register(const char* op, std::int32_t keyHigh,
                               std::int32_t keyLow, Fields args,
                               std::int32_t* clientId, RealCall&& call) {
  const std::uint64_t device = DeviceKey(keyHigh, keyLow);
  if (clientId == nullptr) {
    args.Null("clientId");
  }
  Span span(record(), "call", op, Call(kClientView, args).Device(device));
  const std::int32_t before = clientId != nullptr ? *clientId : 0;
  Status status;
  try {
    status = call();
  } catch (...) {
    // An id written before the exception is the client's all the same.
    Fields written;
    if (clientId != nullptr && *clientId != before) {
      written.Int("id", *clientId);
      vek::ModuleLockGuard guard(traceLock);
      clients[*clientId] = device;
    }
    span.Threw(written);
    throw;
  }
  Fields result;
  result.Status(status);
  if (status == STATUS_OK && clientId != nullptr) {
    result.Int("id", *clientId);
    vek::ModuleLockGuard guard(traceLock);
    clients[*clientId] = device;
  }
  span.End(result);
  return status;
}

void TracedManager::Release(ViewKind kind) {
  Span span(record(), "call", "Release", Call(kind, Fields()));
  std::unique_ptr<TracedManager> destroyed;
  std::int32_t remaining = 0;
  {
    vek::ModuleLockGuard guard(lifetimeLock);
    remaining = references.fetch_sub(1) - 1;
    RealView(kind)->Release();
    if (remaining == 0) {
      auto& managers = layer.managers;
      for (auto it = managers.begin(); it != managers.end(); ++it) {
        if (it->get() == this) {
          destroyed = std::move(*it);
          managers.erase(it);
          break;
        }
      }
    }
  }
  Fields result;
  result.Int("count", remaining);
  if (remaining == 0) {
    result.Bool("destroyed", true);
  }
  span.End(result);
  if (remaining == 0) {
    // Nothing is lost if the host stops here.
    vek::ModuleLockGuard guard(traceLock);
    record().Flush();
  }
  // `destroyed` frees this object, its views and its forwarders on return.
}

void* ClientView::LookupInterface(InterfaceId id) {
  return manager.LookupInterface(kClientView, id);
}
void ClientView::Release() { manager.Release(kClientView); }

Status ClientView::RegisterWithState(std::int32_t keyHigh, std::int32_t keyLow,
                                     std::int32_t state, std::int32_t reserved1,
                                     std::int32_t reserved2,
                                     std::int32_t* clientId) {
  return manager.Register("RegisterWithState", keyHigh, keyLow,
                          Fields()
                              .Int("keyHigh", keyHigh)
                              .Int("keyLow", keyLow)
                              .Int("state", state)
                              .Int("reserved1", reserved1)
                              .Int("reserved2", reserved2),
                          clientId, [&] {
                            return manager.realClient->RegisterWithState(
                                keyHigh, keyLow, state, reserved1, reserved2,
                                clientId);
                          });
}

Status ClientView::Register(std::int32_t keyHigh, std::int32_t keyLow,
                            std::int32_t reserved1, std::int32_t reserved2,
                            std::int32_t* clientId) {
  return manager.Register("Register", keyHigh, keyLow,
                          Fields()
                              .Int("keyHigh", keyHigh)
                              .Int("keyLow", keyLow)
                              .Int("reserved1", reserved1)
                              .Int("reserved2", reserved2),
                          clientId, [&] {
                            return manager.realClient->Register(
                                keyHigh, keyLow, reserved1, reserved2,
                                clientId);
                          });
}

Status ClientView::ClearRequest(std::int32_t clientId) {
  Span span(manager.record(), "call", "ClearRequest",
            manager.ClientCall(Fields().Int("clientId", clientId), clientId));
  const Status status =
      Forward(span, [&] { return manager.realClient->ClearRequest(clientId); });
  span.End(Fields().Status(status));
  return status;
}

Status ClientView::SetRequest(std::int32_t clientId, std::int32_t state) {
  Span span(
      manager.record(), "call", "SetRequest",
      manager.ClientCall(Fields().Int("clientId", clientId).Int("state", state),
                         clientId));
  const Status status = Forward(
      span, [&] { return manager.realClient->SetRequest(clientId, state); });
  span.End(Fields().Status(status));
  return status;
}

Status ClientView::GetDeviceState(std::int32_t clientId, std::int32_t* state) {
  Fields args;
  args.Int("clientId", clientId);
  if (state == nullptr) {
    args.Null("state");
  }
  Span span(manager.record(), "call", "GetDeviceState",
            manager.ClientCall(args, clientId));
  const Status status = Forward(span, [&] {
    return manager.realClient->GetDeviceState(clientId, state);
  });
  Fields result;
  result.Status(status);
  // The module writes a state for every client it knows, whatever the
  // status (a provider's own status passes through).
  if (state != nullptr && manager.KnowsClient(clientId)) {
    result.Int("state", *state);
  }
  span.End(result);
  return status;
}

void* ProviderView::LookupInterface(InterfaceId id) {
  return manager.LookupInterface(kProviderView, id);
}
void ProviderView::Release() { manager.Release(kProviderView); }

Status ProviderView::AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                                    PowerStateCallback* callback) {
  const std::uint64_t device = DeviceKey(keyHigh, keyLow);
  Fields args;
  args.Int("keyHigh", keyHigh).Int("keyLow", keyLow);
  Forwarder* forwarder = nullptr;
  {
    vek::ModuleLockGuard guard(traceLock);
    if (callback == nullptr) {
      args.Null("callback");
    } else {
      auto& numbers = manager.layer.callbackNumbers;
      const auto found =
          numbers.emplace(callback, static_cast<int>(numbers.size()) + 1);
      const std::string name =
          "callback#" + std::to_string(found.first->second);
      args.Text("callback", name);
      manager.forwarders.push_back(
          std::make_unique<Forwarder>(manager, *callback, device, name));
      forwarder = manager.forwarders.back().get();
    }
  }
  Span span(manager.record(), "call", "AttachProvider",
            manager.Call(kProviderView, args).Device(device));
  Status status;
  try {
    status = manager.realProvider->AttachProvider(
        keyHigh, keyLow, forwarder != nullptr ? forwarder : callback);
  } catch (...) {
    // Whether the module kept the callback is not known: it stays until the
    // manager goes, unless a later attach replaces it.
    span.Threw();
    throw;
  }
  if (forwarder != nullptr && status != STATUS_OK) {
    vek::ModuleLockGuard guard(traceLock);
    if (!forwarder->called) {
      manager.Free(forwarder);
    }
  }
  span.End(Fields().Status(status));
  return status;
}

Status ProviderView::DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) {
  const std::uint64_t device = DeviceKey(keyHigh, keyLow);
  Span span(manager.record(), "call", "DetachProvider",
            manager
                .Call(kProviderView,
                      Fields().Int("keyHigh", keyHigh).Int("keyLow", keyLow))
                .Device(device));
  std::uint64_t firstCallsBefore = 0;
  {
    vek::ModuleLockGuard guard(traceLock);
    firstCallsBefore = manager.FirstCallsOf(device);
  }
  const Status status = Forward(span, [&] {
    return manager.realProvider->DetachProvider(keyHigh, keyLow);
  });
  if (status == STATUS_OK) {
    vek::ModuleLockGuard guard(traceLock);
    manager.Detached(device, firstCallsBefore);
  }
  span.End(Fields().Status(status));
  return status;
}

void* SystemView::LookupInterface(InterfaceId id) {
  return manager.LookupInterface(kSystemView, id);
}
void SystemView::Release() { manager.Release(kSystemView); }

std::int32_t SystemView::GetOverallState() {
  Span span(manager.record(), "call", "GetOverallState",
            manager.Call(kSystemView, Fields()));
  const std::int32_t state =
      Forward(span, [&] { return manager.realSystem->GetOverallState(); });
  span.End(Fields().Int("state", state));
  return state;
}

Status SystemView::SetSystemState(std::int32_t state) {
  Span span(manager.record(), "call", "SetSystemState",
            manager.Call(kSystemView, Fields().Int("state", state)));
  const Status status =
      Forward(span, [&] { return manager.realSystem->SetSystemState(state); });
  span.End(Fields().Status(status));
  return status;
}

std::int32_t AddRefView::AddRef() { return manager.AddRef(); }

// ---- The creation entry ----------------------------------------------------

// The layer, created by the first MakeInstance: opens the record and loads
// the real module, from VEK_TRACE_MODULE or beside the layer.
Layer& TheLayer() VEK_REQUIRES(lifetimeLock) {
  if (theLayer != nullptr) {
    return *theLayer;
  }
  theLayer = new Layer();
  Layer& layer = *theLayer;
  const std::string self = LibraryPathOf(&VEKDLLExportTable);
  const char* chosen = std::getenv("VEK_TRACE_MODULE");
  const std::string modulePath = chosen != nullptr && *chosen != '\0'
                                     ? std::string(chosen)
                                     : FolderOf(self) + VEK_TRACE_MODULE_FILE;
  layer.loadProblem = layer.real.Load(modulePath, VEKDLLExportTable);
  vek::ModuleLockGuard guard(traceLock);
  layer.record.Open();
  layer.record.Write("start", Fields()
                                  .Text("tool", "vekpowermanager-trace")
                                  .Text("version", VEK_TRACE_VERSION)
                                  .Text("library", self)
                                  .Int("pid", ProcessId())
                                  .Text("module", modulePath));
  if (!layer.loadProblem.empty()) {
    Warn(layer.loadProblem);
    layer.record.Write("error", Fields().Text("message", layer.loadProblem));
  }
  return layer;
}

// The view of `id` among the layer's views of the manager behind `real`,
// which the layer creates the first time it sees that manager.
TracedManager& Adopt(Layer& layer, InterfaceId id, void* real)
    VEK_REQUIRES(lifetimeLock) {
  VEKBase* base = nullptr;
  if (id == INTERFACE_CLIENT) {
    base = static_cast<VEKPowerStateServiceClient*>(real);
  } else if (id == INTERFACE_PROVIDER) {
    base = static_cast<VEKPowerStateServiceProvider*>(real);
  } else {
    base = static_cast<VEKPowerState*>(real);
  }
  void* const realClient = base->LookupInterface(INTERFACE_CLIENT);
  TracedManager* manager = nullptr;
  for (const auto& known : layer.managers) {
    if (static_cast<VEKBase*>(known->realClient) == realClient) {
      manager = known.get();
    }
  }
  if (manager == nullptr) {
    layer.managers.push_back(
        std::make_unique<TracedManager>(layer, ++layer.managersSeen, *base));
    manager = layer.managers.back().get();
  }
  manager->AddReference();
  return *manager;
}

Status MakeInstance(void* hostArgument1, void* hostArgument2,
                    void* hostArgument3, void* hostArgument4,
                    InterfaceId interfaceId, void** instance) {
  vek::ModuleLockGuard guard(lifetimeLock);
  Layer& layer = TheLayer();
  Fields args;
  args.Code("interface", interfaceId);
  if (instance == nullptr) {
    args.Null("instance");
  }
  Span span(layer.record, "call", "MakeInstance",
            Fields().Object("args", args));
  Status status = STATUS_INVALID_ARGUMENT;
  void* answer = instance != nullptr ? *instance : nullptr;
  std::string name;
  if (!layer.loadProblem.empty()) {
    answer = nullptr;
  } else {
    status = Forward(span, [&] {
      return layer.real.makeInstance()(
          hostArgument1, hostArgument2, hostArgument3, hostArgument4,
          interfaceId, instance != nullptr ? &answer : nullptr);
    });
    if (status == STATUS_OK && answer != nullptr) {
      TracedManager& manager = Adopt(layer, interfaceId, answer);
      answer = manager.ViewFor(answer);
      name = manager.NameOf(answer);
    }
  }
  Fields result;
  result.Status(status);
  if (instance != nullptr) {
    *instance = answer;
    if (answer == nullptr) {
      result.Null("instance");
    } else {
      result.Text("instance", name);
    }
  }
  span.End(result);
  return status;
}

// Unloading the layer (or the process's exit) flushes the record. When no
// manager is left, it also closes the real module, so a host that loads the
// layer again gets a fresh one; a manager still referenced keeps the module
// and the layer's objects, which its holders may still call.
struct Unloader {
  Unloader() = default;
  Unloader(const Unloader&) = delete;
  Unloader& operator=(const Unloader&) = delete;
  ~Unloader() {
    vek::ModuleLockGuard guard(lifetimeLock);
    if (theLayer == nullptr) {
      return;
    }
    const bool idle = theLayer->managers.empty();
    {
      vek::ModuleLockGuard record(traceLock);
      if (idle) {
        theLayer->record.Close();
      } else {
        theLayer->record.Flush();
      }
    }
    if (idle) {
      theLayer->real.Close();
      delete theLayer;
      theLayer = nullptr;
    }
  }
} unloader;

}  // namespace
}  // namespace vek_trace

// The one exported symbol: the module's table, field for field, with the
// layer's creation entry.
VEK_EXPORT_DATA VEKSessionService::DLLExportTable VEKDLLExportTable =
    vek::DescriptorTable(&vek_trace::MakeInstance);
