// SPDX-License-Identifier: Apache-2.0
// The layer's views: each operation records its call, forwards it
// unchanged, and records its result or the exception that left it.
#include <memory>
#include <utility>

#include "layer.h"

namespace vek_trace {

using vek_trace_record::kFlagDestroyed;
using vek_trace_record::kFlagHasValue;
using vek_trace_record::kFlagNullCallback;
using vek_trace_record::kFlagNullInstance;
using vek_trace_record::kFlagNullPointer;

namespace {

// Stands between the host and the real manager: each operation packs its arguments into a Body,
// calls the real object with the host's own arguments, and packs the answer into a second Body.
// Most go through Trace; registrations, Release and the forwarding callbacks drive a span
// themselves because they need more control over the result or the exception. Bind must have set
// the views' real pointers before a call arrives. Notifications run the other way, from the module
// through a Forwarder to the host's callback, and AttachProvider and DetachProvider keep the
// manager's books of those forwarders.
Body Args(std::int32_t a0, std::int32_t a1 = 0) {
  Body body;
  body.a[0] = a0;
  body.a[1] = a1;
  return body;
}

// A result of a status, or of a value (and a status).
Body StatusOf(Status status) { return Args(status); }

// The status keeps the first slot and the value takes the second. The flag tells a value of 0 from
// no value at all.
Body ValueOf(std::int32_t value, Status status = 0) {
  Body body = Args(status, value);
  body.flags = kFlagHasValue;
  return body;
}

// The result of a status with the value at `value` where there is one.
Body StatusAndValue(Status status, const std::int32_t* value) {
  // The pointer decides here, not the status: a caller that must not have the value read after a
  // failure passes null, as Registration does.
  return value != nullptr ? ValueOf(*value, status) : StatusOf(status);
}

}  // namespace

// ---- The manager's own operations ------------------------------------------

void TracedManager::Bind(VEKBase& anyRealView) {
  // A cast from void* adjusts nothing, so each id must match the type it is cast to.
  client.real = static_cast<VEKPowerStateServiceClient*>(
      anyRealView.LookupInterface(INTERFACE_CLIENT));
  provider.real = static_cast<VEKPowerStateServiceProvider*>(
      anyRealView.LookupInterface(INTERFACE_PROVIDER));
  system.real = static_cast<VEKPowerState*>(
      anyRealView.LookupInterface(INTERFACE_POWER_STATE));
  addRef.real =
      static_cast<VEKAddRef*>(anyRealView.LookupInterface(INTERFACE_ADDREF));
}

void* TracedManager::ViewFor(void* real) {
  if (real == nullptr) {
    return nullptr;
  }
  // At most the first match is used. A pointer that none of the four views answers goes back as it
  // is, and KindOf then reports it as unknown.
  for (void* view : {client.Answering(real), provider.Answering(real),
                     system.Answering(real), addRef.Answering(real)}) {
    if (view != nullptr) {
      return view;
    }
  }
  return real;
}

View TracedManager::KindOf(const void* view) const {
  return client.Is(view)     ? View::kClient
         : provider.Is(view) ? View::kProvider
         : system.Is(view)   ? View::kSystem
         : addRef.Is(view)   ? View::kAddRef
                             : View::kUnknown;
}

// The host gets the layer's view instead of the real one, so its calls through the answer are
// recorded too. The event names the kind of view, not an address, and the reference count does not
// change.
void* TracedManager::LookupInterface(View kind, VEKBase& real, InterfaceId id) {
  return Trace(
      kind, Op::kLookupInterface, Args(static_cast<std::int32_t>(id)),
      [&] { return ViewFor(real.LookupInterface(id)); },
      [&](void* answer) {
        Body result;
        result.manager = number;
        if (answer == nullptr) {
          result.flags = kFlagNullInstance;
        } else {
          result.view = KindOf(answer);
        }
        return result;
      });
}

std::int32_t TracedManager::AddRef(VEKAddRef& real) {
  return Trace(
      View::kAddRef, Op::kAddRef, Body(), [&] { return real.AddRef(); },
      [&](std::int32_t count) {
        // Counted only once the real manager has answered. Release relies on this count to find
        // the last reference, while the event carries the number the real manager returned.
        references.fetch_add(1);
        return ValueOf(count);
      });
}

// The real Release returns nothing, so the layer's own count decides when the manager is gone.
// Dropping the count, releasing the real view and taking this object off the layer's list happen
// under one lock, so no other holder of that lock sees them half done.
void TracedManager::Release(View kind, VEKBase& real) {
  Span span(layer.record, Kind::kCall, Op::kRelease, Of(kind, Body()));
  // Frees this object, its views and its forwarders on return.
  std::unique_ptr<TracedManager> destroyed;
  std::int32_t remaining = 0;
  {
    LayerLockGuard guard(lifetimeLock);
    // fetch_sub gives the count before the subtraction: from 1 it leaves 0, and this call is the
    // last.
    remaining = references.fetch_sub(1) - 1;
    real.Release();
    auto& managers = layer.managers;
    for (auto it = managers.begin(); remaining == 0 && it != managers.end();
         ++it) {
      if (it->get() == this) {
        // Moved out before the erase, which would otherwise destroy this object while its own
        // method still runs. The pointer is declared outside the locked block, so the destruction
        // comes after the lock is released.
        destroyed = std::move(*it);
        managers.erase(it);
        break;
      }
    }
  }
  Body result = ValueOf(remaining);
  if (remaining == 0) {
    // Added to the flags, since ValueOf has already set the one for the value.
    result.flags |= kFlagDestroyed;
  }
  span.End(result);
}

template <class Interface, View kKind>
void* TracedView<Interface, kKind>::LookupInterface(InterfaceId id) {
  return this->manager.LookupInterface(kKind, *this->real, id);
}

template <class Interface, View kKind>
void TracedView<Interface, kKind>::Release() {
  this->manager.Release(kKind, *this->real);
}

// The template's methods are defined in this source file, so each view type that other sources use
// has to be instantiated here.
template class TracedView<VEKPowerStateServiceClient, View::kClient>;
template class TracedView<VEKPowerStateServiceProvider, View::kProvider>;
template class TracedView<VEKPowerState, View::kSystem>;

std::int32_t AddRefView::AddRef() { return manager.AddRef(*real); }

// ---- Client view -----------------------------------------------------------

// A registration: the id it writes is the client's, also when an exception
// leaves after it was written.
template <class RealCall>
Status ClientView::Registration(Op op, Body args, std::int32_t* clientId,
                                RealCall&& call) {
  if (clientId == nullptr) {
    args.flags |= kFlagNullPointer;
  }
  Span span(manager.Record(), Kind::kCall, op, manager.Of(View::kClient, args));
  // Kept to tell whether the real call wrote an id before it threw. An id equal to the old content
  // counts as not written.
  const std::int32_t before = clientId != nullptr ? *clientId : 0;
  Status status;
  try {
    status = call();
  } catch (...) {
    span.Threw(clientId != nullptr && *clientId != before ? ValueOf(*clientId)
                                                          : Body());
    // The host must see the same exception it would get without the layer.
    throw;
  }
  // After a failed status the id is not read, and the event holds the status alone.
  span.End(StatusAndValue(status, status == STATUS_OK ? clientId : nullptr));
  return status;
}

namespace {

Body RegistrationArgs(std::int32_t keyHigh, std::int32_t keyLow,
                      std::int32_t reserved1, std::int32_t reserved2,
                      std::int32_t state = 0) {
  // Register has no state and leaves 0 here; the operation's code tells it from a
  // RegisterWithState with state 0.
  Body args = Args(state);
  args.key = PackDeviceKey(keyHigh, keyLow);
  // reserved1 in the low half, reserved2 in the high, as a key's halves.
  args.provider = PackDeviceKey(reserved2, reserved1);
  return args;
}

}  // namespace

Status ClientView::RegisterWithState(std::int32_t keyHigh, std::int32_t keyLow,
                                     std::int32_t state, std::int32_t reserved1,
                                     std::int32_t reserved2,
                                     std::int32_t* clientId) {
  return Registration(
      Op::kRegisterWithState,
      RegistrationArgs(keyHigh, keyLow, reserved1, reserved2, state), clientId,
      [&] {
        return real->RegisterWithState(keyHigh, keyLow, state, reserved1,
                                       reserved2, clientId);
      });
}

Status ClientView::Register(std::int32_t keyHigh, std::int32_t keyLow,
                            std::int32_t reserved1, std::int32_t reserved2,
                            std::int32_t* clientId) {
  return Registration(
      Op::kRegister, RegistrationArgs(keyHigh, keyLow, reserved1, reserved2),
      clientId, [&] {
        return real->Register(keyHigh, keyLow, reserved1, reserved2, clientId);
      });
}

Status ClientView::ClearRequest(std::int32_t clientId) {
  return Trace(
      Op::kClearRequest, Args(clientId),
      [&] { return real->ClearRequest(clientId); }, StatusOf);
}

Status ClientView::SetRequest(std::int32_t clientId, std::int32_t state) {
  return Trace(
      Op::kSetRequest, Args(clientId, state),
      [&] { return real->SetRequest(clientId, state); }, StatusOf);
}

Status ClientView::GetDeviceState(std::int32_t clientId, std::int32_t* state) {
  Body args = Args(clientId);
  // A null pointer is noted in the event and still forwarded, so the real module decides what to
  // answer.
  if (state == nullptr) {
    args.flags = kFlagNullPointer;
  }
  return Trace(
      Op::kGetDeviceState, args,
      [&] { return real->GetDeviceState(clientId, state); },
      [&](Status status) { return StatusAndValue(status, state); });
}

// ---- Provider view ---------------------------------------------------------

Status ProviderView::AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                                    PowerStateCallback* callback) {
  const std::uint64_t device = PackDeviceKey(keyHigh, keyLow);
  Body args;
  args.key = device;
  // The event holds the address of the host's callback, not of the forwarder that the module is
  // given.
  args.provider = reinterpret_cast<std::uintptr_t>(callback);
  Forwarder* forwarder = nullptr;
  if (callback == nullptr) {
    args.flags = kFlagNullCallback;
  } else {
    // Made before the call is forwarded, because the module may notify through it while the attach
    // is still running.
    forwarder = manager.NewForwarder(*callback, device);
  }
  // Whether the module kept a callback an exception left with is not known:
  // it stays until the manager goes, unless a later attach replaces it.
  return Trace(
      Op::kAttachProvider, args,
      [&] {
        if (callback != nullptr && forwarder == nullptr) {
          // No memory for a callback of the layer's own: the host's goes to
          // the module unchanged, and its notifications go unrecorded.
          manager.Record().Lose(CurrentThread());
        }
        return real->AttachProvider(
            keyHigh, keyLow, forwarder != nullptr ? forwarder : callback);
      },
      [&](Status status) {
        // Only a refused attach hands the forwarder back. After a success the module may go on
        // calling it, so it has to live on.
        if (forwarder != nullptr && status != STATUS_OK) {
          manager.NotAttached(*forwarder);
        }
        return StatusOf(status);
      });
}

Status ProviderView::DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) {
  const std::uint64_t device = PackDeviceKey(keyHigh, keyLow);
  Body args;
  args.key = device;
  std::uint64_t firstCallsBefore = 0;
  return Trace(
      Op::kDetachProvider, args,
      [&] {
        // Read before the real detach: if another thread's attach makes its first call meanwhile,
        // the count has grown by the time Detached compares it, say from 3 to 4, and the newer
        // forwarder can be told from the old one.
        firstCallsBefore = manager.FirstCallsOf(device);
        return real->DetachProvider(keyHigh, keyLow);
      },
      [&](Status status) {
        // A failed detach leaves the books alone, since the module may still hold the callback.
        if (status == STATUS_OK) {
          manager.Detached(device, firstCallsBefore);
        }
        return StatusOf(status);
      });
}

// ---- Forwarding callbacks ------------------------------------------------

void Forwarder::OnStateChanged(std::int32_t state) {
  // The flag keeps later notifications away from the manager's books; only while it is unset does
  // a call go through FirstCalled.
  if (!called.load(std::memory_order_acquire)) {
    manager.FirstCalled(*this);
  }
  BasicSpan<true> span(record, Op::kOnStateChanged, fixed, Args(state));
  span.Forward([&] { target.OnStateChanged(state); });
}

Status Forwarder::QueryState(std::int32_t* state) {
  Body body;
  if (state == nullptr) {
    body.flags = kFlagNullPointer;
  }
  Span span(record, Op::kQueryState, fixed, body);
  const Status status = span.Forward([&] { return target.QueryState(state); });
  // The state is read after the host's callback has returned, so the event shows what the module
  // is about to receive.
  span.End(StatusAndValue(status, state));
  return status;
}

// ---- System view -----------------------------------------------------------

std::int32_t SystemView::GetOverallState() {
  // There is no status to record here, so ValueOf fills in 0 beside the state.
  return Trace(
      Op::kGetOverallState, Body(), [&] { return real->GetOverallState(); },
      [](std::int32_t state) { return ValueOf(state); });
}

Status SystemView::SetSystemState(std::int32_t state) {
  return Trace(
      Op::kSetSystemState, Args(state),
      [&] { return real->SetSystemState(state); }, StatusOf);
}

}  // namespace vek_trace
