// SPDX-License-Identifier: Apache-2.0
// The layer's views: each operation records its call, forwards it
// unchanged, and records its result or the exception that left it.
#include <memory>
#include <utility>

#include "traced_manager.h"

namespace vek_trace {

using vek_trace_record::kFlagDestroyed;
using vek_trace_record::kFlagHasValue;
using vek_trace_record::kFlagNullCallback;
using vek_trace_record::kFlagNullInstance;
using vek_trace_record::kFlagNullPointer;

namespace {

Body StatusOf(Status status) {
  Body body;
  body.a[0] = status;
  return body;
}

Body ValueOf(std::int32_t value) {
  Body body;
  body.a[1] = value;
  body.flags = kFlagHasValue;
  return body;
}

}  // namespace

// ---- The manager's own operations ------------------------------------------

void TracedManager::Bind(VEKBase& anyRealView) {
  realClient = static_cast<VEKPowerStateServiceClient*>(
      anyRealView.LookupInterface(INTERFACE_CLIENT));
  realProvider = static_cast<VEKPowerStateServiceProvider*>(
      anyRealView.LookupInterface(INTERFACE_PROVIDER));
  realSystem = static_cast<VEKPowerState*>(
      anyRealView.LookupInterface(INTERFACE_POWER_STATE));
  realAddRef =
      static_cast<VEKAddRef*>(anyRealView.LookupInterface(INTERFACE_ADDREF));
}

void* TracedManager::ViewFor(void* real) {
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

View TracedManager::KindOf(const void* view) const {
  if (view == static_cast<const VEKPowerStateServiceClient*>(&client)) {
    return View::kClient;
  }
  if (view == static_cast<const VEKPowerStateServiceProvider*>(&provider)) {
    return View::kProvider;
  }
  if (view == static_cast<const VEKPowerState*>(&system)) {
    return View::kSystem;
  }
  if (view == static_cast<const VEKAddRef*>(&addRef)) {
    return View::kAddRef;
  }
  return View::kUnknown;
}

VEKBase* TracedManager::RealView(View kind) const {
  switch (kind) {
    case View::kClient:
      return realClient;
    case View::kProvider:
      return realProvider;
    default:
      return realSystem;
  }
}

void* TracedManager::LookupInterface(View kind, InterfaceId id) {
  Body args = Call(kind);
  args.a[0] = static_cast<std::int32_t>(id);
  Span span(record, Kind::kCall, Op::kLookupInterface, args);
  void* answer = ViewFor(
      Forward(span, [&] { return RealView(kind)->LookupInterface(id); }));
  Body result;
  result.manager = number;
  if (answer == nullptr) {
    result.flags = kFlagNullInstance;
  } else {
    result.view = KindOf(answer);
  }
  span.End(result);
  return answer;
}

std::int32_t TracedManager::AddRef() {
  Span span(record, Kind::kCall, Op::kAddRef, Call(View::kAddRef));
  const std::int32_t count =
      Forward(span, [&] { return realAddRef->AddRef(); });
  references.fetch_add(1);
  span.End(ValueOf(count));
  return count;
}

void TracedManager::Release(View kind) {
  Span span(record, Kind::kCall, Op::kRelease, Call(kind));
  std::unique_ptr<TracedManager> destroyed;
  std::int32_t remaining = 0;
  {
    std::lock_guard<std::mutex> guard(LifetimeLock());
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
  Body result = ValueOf(remaining);
  if (remaining == 0) {
    result.flags |= kFlagDestroyed;
  }
  span.End(result);
  // `destroyed` frees this object, its views and its forwarders on return.
}

// ---- Client view
// -------------------------------------------------------------

void* ClientView::LookupInterface(InterfaceId id) {
  return manager.LookupInterface(View::kClient, id);
}
void ClientView::Release() { manager.Release(View::kClient); }

namespace {

// A registration: the id it writes is the client's, also when an exception
// leaves after it was written.
template <class RealCall>
Status Registration(TracedManager& manager, Op op, Body args,
                    std::int32_t* clientId, RealCall&& call) {
  if (clientId == nullptr) {
    args.flags |= kFlagNullPointer;
  }
  Span span(manager.record, Kind::kCall, op, args);
  const std::int32_t before = clientId != nullptr ? *clientId : 0;
  Status status;
  try {
    status = call();
  } catch (...) {
    span.Threw(clientId != nullptr && *clientId != before ? ValueOf(*clientId)
                                                          : Body());
    throw;
  }
  Body result =
      status == STATUS_OK && clientId != nullptr ? ValueOf(*clientId) : Body();
  result.a[0] = status;
  span.End(result);
  return status;
}

Body RegistrationArgs(const TracedManager& manager, std::int32_t keyHigh,
                      std::int32_t keyLow, std::int32_t reserved1,
                      std::int32_t reserved2) {
  Body args = manager.Call(View::kClient);
  args.key = PackDeviceKey(keyHigh, keyLow);
  args.provider =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(reserved2)) << 32 |
      static_cast<std::uint32_t>(reserved1);
  return args;
}

}  // namespace

Status ClientView::RegisterWithState(std::int32_t keyHigh, std::int32_t keyLow,
                                     std::int32_t state, std::int32_t reserved1,
                                     std::int32_t reserved2,
                                     std::int32_t* clientId) {
  Body args = RegistrationArgs(manager, keyHigh, keyLow, reserved1, reserved2);
  args.a[0] = state;
  return Registration(manager, Op::kRegisterWithState, args, clientId, [&] {
    return manager.realClient->RegisterWithState(
        keyHigh, keyLow, state, reserved1, reserved2, clientId);
  });
}

Status ClientView::Register(std::int32_t keyHigh, std::int32_t keyLow,
                            std::int32_t reserved1, std::int32_t reserved2,
                            std::int32_t* clientId) {
  return Registration(
      manager, Op::kRegister,
      RegistrationArgs(manager, keyHigh, keyLow, reserved1, reserved2),
      clientId, [&] {
        return manager.realClient->Register(keyHigh, keyLow, reserved1,
                                            reserved2, clientId);
      });
}

Status ClientView::ClearRequest(std::int32_t clientId) {
  Body args = manager.Call(View::kClient);
  args.a[0] = clientId;
  Span span(manager.record, Kind::kCall, Op::kClearRequest, args);
  const Status status =
      Forward(span, [&] { return manager.realClient->ClearRequest(clientId); });
  span.End(StatusOf(status));
  return status;
}

Status ClientView::SetRequest(std::int32_t clientId, std::int32_t state) {
  Body args = manager.Call(View::kClient);
  args.a[0] = clientId;
  args.a[1] = state;
  Span span(manager.record, Kind::kCall, Op::kSetRequest, args);
  const Status status = Forward(
      span, [&] { return manager.realClient->SetRequest(clientId, state); });
  span.End(StatusOf(status));
  return status;
}

Status ClientView::GetDeviceState(std::int32_t clientId, std::int32_t* state) {
  Body args = manager.Call(View::kClient);
  args.a[0] = clientId;
  if (state == nullptr) {
    args.flags = kFlagNullPointer;
  }
  Span span(manager.record, Kind::kCall, Op::kGetDeviceState, args);
  const Status status = Forward(span, [&] {
    return manager.realClient->GetDeviceState(clientId, state);
  });
  Body result = state != nullptr ? ValueOf(*state) : Body();
  result.a[0] = status;
  span.End(result);
  return status;
}

// ---- Provider view
// -----------------------------------------------------------

void* ProviderView::LookupInterface(InterfaceId id) {
  return manager.LookupInterface(View::kProvider, id);
}
void ProviderView::Release() { manager.Release(View::kProvider); }

Status ProviderView::AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                                    PowerStateCallback* callback) {
  const std::uint64_t device = PackDeviceKey(keyHigh, keyLow);
  Body args = manager.Call(View::kProvider);
  args.key = device;
  args.provider = reinterpret_cast<std::uintptr_t>(callback);
  Forwarder* forwarder = nullptr;
  if (callback == nullptr) {
    args.flags = kFlagNullCallback;
  } else {
    forwarder = manager.NewForwarder(*callback, device);
  }
  Span span(manager.record, Kind::kCall, Op::kAttachProvider, args);
  if (callback != nullptr && forwarder == nullptr) {
    // No memory for a callback of the layer's own: the host's goes to the
    // module unchanged, and its notifications go unrecorded.
    manager.record.Lose(CurrentThread());
  }
  // Whether the module kept a callback an exception left with is not known:
  // it stays until the manager goes, unless a later attach replaces it.
  const Status status = Forward(span, [&] {
    return manager.realProvider->AttachProvider(
        keyHigh, keyLow, forwarder != nullptr ? forwarder : callback);
  });
  if (forwarder != nullptr && status != STATUS_OK) {
    manager.NotAttached(*forwarder);
  }
  span.End(StatusOf(status));
  return status;
}

Status ProviderView::DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) {
  const std::uint64_t device = PackDeviceKey(keyHigh, keyLow);
  Body args = manager.Call(View::kProvider);
  args.key = device;
  Span span(manager.record, Kind::kCall, Op::kDetachProvider, args);
  const std::uint64_t firstCallsBefore = manager.FirstCallsOf(device);
  const Status status = Forward(span, [&] {
    return manager.realProvider->DetachProvider(keyHigh, keyLow);
  });
  if (status == STATUS_OK) {
    manager.Detached(device, firstCallsBefore);
  }
  span.End(StatusOf(status));
  return status;
}

// ---- System view
// -------------------------------------------------------------

void* SystemView::LookupInterface(InterfaceId id) {
  return manager.LookupInterface(View::kSystem, id);
}
void SystemView::Release() { manager.Release(View::kSystem); }

std::int32_t SystemView::GetOverallState() {
  Span span(manager.record, Kind::kCall, Op::kGetOverallState,
            manager.Call(View::kSystem));
  const std::int32_t state =
      Forward(span, [&] { return manager.realSystem->GetOverallState(); });
  span.End(ValueOf(state));
  return state;
}

Status SystemView::SetSystemState(std::int32_t state) {
  Body args = manager.Call(View::kSystem);
  args.a[0] = state;
  Span span(manager.record, Kind::kCall, Op::kSetSystemState, args);
  const Status status =
      Forward(span, [&] { return manager.realSystem->SetSystemState(state); });
  span.End(StatusOf(status));
  return status;
}

std::int32_t AddRefView::AddRef() { return manager.AddRef(); }

}  // namespace vek_trace
