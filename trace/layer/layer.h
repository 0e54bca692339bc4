// SPDX-License-Identifier: Apache-2.0
// The layer's objects: its settings, the real module it loads, the record,
// and for each real manager four views that forward every operation to the
// real ones and record it, with a forwarding callback per attach that tells
// the host's callback what the module tells it.
//
// Nothing here allocates between a call's forwarding and its return, and
// nothing that can fail runs inside the module's notifications: what a call
// needs is reserved before it is forwarded, or the call goes through
// unchanged and its events are counted as lost.
#ifndef VEK_TRACE_LAYER_H_
#define VEK_TRACE_LAYER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "layer_lock.h"
#include "module_library.h"
#include "recorder.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek_trace {

// What the layer takes from its environment, read once at the first
// MakeInstance. A process in secure-execution mode (set-user-id,
// set-group-id or raised file capabilities) runs with an environment
// chosen by a less privileged caller: there the layer reads nothing from
// it, loads the module beside itself and records nothing, as the C
// library ignores its preload settings there.
struct Settings {
  // Absolute: VEK_TRACE_MODULE resolved against the working directory once,
  // or the module's file beside the layer.
  std::string modulePath;
  // VEK_TRACE_FILE, or the default in the working directory, with each
  // "%p" replaced by the process id; empty for no record. Each "%n" in it
  // stays, for RecordName.
  std::string recordPath;
  // VEK_TRACE_LIMIT in bytes: the most the record takes (0 for no bound),
  // and why it was not taken ("" when it was, or is not set).
  std::uint64_t limit = 0;
  std::string limitProblem;
};

// `layerPath` is the layer's own file; `moduleFile` the module's file name.
Settings ReadSettings(const std::string& layerPath,
                      const std::string& moduleFile);
// The record's name for the layer's `load`th load in the process (from
// 0): each "%n" in `pattern` becomes the number; without one, a load after
// the first adds ".N" before the name's extension (or at its end).
std::string RecordName(const std::string& pattern, unsigned load);
// What names this process among every process the system ran; zeros
// where the system gives nothing that does.
void ProcessToken(std::uint32_t (&token)[4]);
long ProcessId();

// Loads the module at `path` and checks that its table holds every field of
// `expected` but the creation entry, and that it is not `expected` itself.
// Returns "" with `module` and `entry` set, or why the module cannot be
// used (with nothing kept loaded).
std::string LoadModule(const std::string& path,
                       const VEKSessionService::DLLExportTable& expected,
                       std::unique_ptr<vek_loader::ModuleLibrary>& module,
                       VEKSessionService::MakeInstanceFunction& entry);

// Serialises the real creation entry and every Release with the list of
// managers, so that a manager whose last reference goes is forgotten before
// the real module can build another at the same address. Taken only around
// real calls that call no provider (MakeInstance, Release): never inside a
// callback's wait for a module lock. Taken before the record's locks
// (`growing`, `retiring`), as the calls it covers write events.
extern LayerLock lifetimeLock;

class TracedManager;

struct Layer {
  Settings settings;
  std::unique_ptr<vek_loader::ModuleLibrary> module;
  VEKSessionService::MakeInstanceFunction realEntry = nullptr;
  std::string loadProblem;
  // Without a record the layer hands out the real views: it is then the
  // module, at the module's cost.
  bool recording = false;
  Recorder record;
  // The module shares one manager, so this holds at most one that is
  // alive, and its capacity is reserved before a new one is made.
  std::vector<std::unique_ptr<TracedManager>> managers
      VEK_GUARDED_BY(lifetimeLock);
  std::uint32_t managersSeen VEK_GUARDED_BY(lifetimeLock) = 0;
};

// What the layer knows of one device's provider: the forwarding callback
// last attached, and how many first calls it has seen. The count only
// grows (entries stay), so a detach can tell whether an attach ran beside
// it even where a freed callback's memory was reused for a new one.
class Forwarder;
struct Attached {
  Forwarder* current = nullptr;
  std::uint64_t firstCalls = 0;
};

class Forwarder final : public PowerStateCallback {
 public:
  Forwarder(TracedManager& owner, PowerStateCallback& host, std::uint64_t key);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void OnStateChanged(std::int32_t state) override;
  Status QueryState(std::int32_t* state) override;

 private:
  friend class TracedManager;  // which keeps the books below

  const std::uint64_t device;
  // Whether the module has called it yet: the first call comes from its own
  // attach, under the device's lock.
  std::atomic<bool> called{false};
  // Under the manager's `books`: the device's entry and the list of every
  // forwarding callback the module may still call. (The analysis cannot
  // check them: a neighbour's lock is its manager's, the same one.)
  Attached* slot = nullptr;
  Forwarder* previous = nullptr;
  Forwarder* next = nullptr;
  TracedManager& manager;
  Recorder& record;
  PowerStateCallback& target;
  const FixedFields fixed;
};

// A view of the layer's manager: it answers as `Interface` and forwards to
// the real manager's view of that interface.
template <class Interface, View kKind>
class LayerView : public Interface {
 public:
  explicit LayerView(TracedManager& owner) : manager(owner) {}

 protected:
  ~LayerView() = default;
  // Records the call of `op` with `args`, forwards it and records as its
  // result what `finish` makes of its answer (TracedManager::Trace).
  template <class Call, class Finish>
  auto Trace(Op op, Body args, Call&& call, Finish&& finish);

  TracedManager& manager;
  Interface* real = nullptr;  // set once, by TracedManager::Bind

 private:
  friend class TracedManager;
  // This view when `view` is its real one, else null.
  void* Answering(const void* view) {
    return view == static_cast<void*>(real) ? static_cast<Interface*>(this)
                                            : nullptr;
  }
  bool Is(const void* view) const {
    return view == static_cast<const Interface*>(this);
  }
};

template <class Interface, View kKind>
class TracedView : public LayerView<Interface, kKind> {
 public:
  using LayerView<Interface, kKind>::LayerView;
  void* LookupInterface(InterfaceId id) override;
  void Release() override;

 protected:
  ~TracedView() = default;
};

class ClientView final
    : public TracedView<VEKPowerStateServiceClient, View::kClient> {
 public:
  using TracedView::TracedView;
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
  template <class RealCall>
  Status Registration(Op op, Body args, std::int32_t* clientId,
                      RealCall&& call);
};

class ProviderView final
    : public TracedView<VEKPowerStateServiceProvider, View::kProvider> {
 public:
  using TracedView::TracedView;
  Status AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                        PowerStateCallback* callback) override;
  Status DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) override;
};

class SystemView final : public TracedView<VEKPowerState, View::kSystem> {
 public:
  using TracedView::TracedView;
  std::int32_t GetOverallState() override;
  Status SetSystemState(std::int32_t state) override;
};

class AddRefView final : public LayerView<VEKAddRef, View::kAddRef> {
 public:
  using LayerView::LayerView;
  std::int32_t AddRef() override;
};

class TracedManager {
 public:
  // Made before the real creation entry runs, bound to the real manager
  // after it answered.
  TracedManager(Layer& owner, std::uint32_t ordinal)
      : layer(owner),
        number(ordinal),
        client(*this),
        provider(*this),
        system(*this),
        addRef(*this) {}
  ~TracedManager();
  TracedManager(const TracedManager&) = delete;
  TracedManager& operator=(const TracedManager&) = delete;

  std::uint32_t Number() const { return number; }
  // Takes the real views from any one of them (LookupInterface allocates
  // nothing and cannot fail).
  void Bind(VEKBase& anyRealView);
  bool Serves(const void* realClientView) const {
    return realClientView == static_cast<void*>(client.real);
  }
  // The layer's view answering the real one, null for null; a pointer the
  // layer does not know goes back unchanged.
  void* ViewFor(void* real);
  // Which of the layer's views `view` is.
  View KindOf(const void* view) const;
  void AddReference() { references.fetch_add(1); }

  // Records the call of `op` through `kind` with `args`, forwards it
  // unchanged, and records as its result what `finish` makes of its answer
  // (or the exception that left it).
  template <class Call, class Finish>
  auto Trace(View kind, Op op, Body args, Call&& call, Finish&& finish) {
    args.manager = number;
    args.view = kind;
    Span span(layer.record, Kind::kCall, op, args);
    auto answer = span.Forward(call);
    span.End(finish(answer));
    return answer;
  }
  Body Of(View kind, Body args) const {
    args.manager = number;
    args.view = kind;
    return args;
  }
  Recorder& Record() { return layer.record; }

  void* LookupInterface(View kind, VEKBase& real, InterfaceId id);
  std::int32_t AddRef(VEKAddRef& real);
  // Gives one reference back; the one that takes the count to 0 destroys
  // the real manager and this object with it.
  void Release(View kind, VEKBase& real);

  // A forwarding callback for `host` on `device`, with the device's entry
  // made; null when either cannot be allocated.
  Forwarder* NewForwarder(PowerStateCallback& host, std::uint64_t device);
  // The bookkeeping of forwarding callbacks, at their first call, after a
  // failed attach and after a detach.
  void FirstCalled(Forwarder& forwarder);
  void NotAttached(Forwarder& forwarder);
  std::uint64_t FirstCallsOf(std::uint64_t device);
  void Detached(std::uint64_t device, std::uint64_t firstCallsBefore);

 private:
  void Free(Forwarder* forwarder) VEK_REQUIRES(books);

  Layer& layer;
  const std::uint32_t number;
  ClientView client;
  ProviderView provider;
  SystemView system;
  AddRefView addRef;
  // The references held through the layer's views, which are all there
  // are: the real manager is reached through no other.
  std::atomic<std::int32_t> references{0};
  // A leaf: taken inside the module's notifications (with its locks held),
  // and nothing is called while it is held.
  LayerLock books;
  std::unordered_map<std::uint64_t, Attached> attached VEK_GUARDED_BY(books);
  Forwarder* forwarders VEK_GUARDED_BY(books) = nullptr;
};

template <class Interface, View kKind>
template <class Call, class Finish>
auto LayerView<Interface, kKind>::Trace(Op op, Body args, Call&& call,
                                        Finish&& finish) {
  return manager.Trace(kKind, op, args, call, finish);
}

}  // namespace vek_trace

#endif  // VEK_TRACE_LAYER_H_
