// SPDX-License-Identifier: Apache-2.0
// The calls: each one played through the module, then checked and settled
// in the shadow by how it left.
#include "stress/soak/calls.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace vek_soak {
namespace {

void Settle(Worker& worker, Frame& frame, Result& result, bool failedHere);

// The reference-count operations: lookups through every view, a reference
// taken and given back, and one more instance obtained and given back. The
// main thread holds references throughout, so none of these is the last.
Result References(Worker& worker) {
  Context& soak = worker.soak;
  Checks& checks = soak.checks;
  Result result;
  void* views[] = {soak.client, soak.provider, soak.systemView};
  const InterfaceId ids[] = {INTERFACE_CLIENT, INTERFACE_PROVIDER,
                             INTERFACE_POWER_STATE};
  VEKBase* through = static_cast<VEKBase*>(views[worker.Below(3)]);
  // The second draw favours the system view: it is used in about 1/3 + 2/3 * 1/3 = 5/9 of the
  // calls, the other two views in 2/9 each.
  if (worker.Below(3) == 0) {
    through = soak.systemView;
  }
  for (int i = 0; i < 3; ++i) {
    checks.Expect(through->LookupInterface(ids[i]) == views[i],
                  "LookupInterface answered another view");
  }
  checks.Expect(
      through->LookupInterface(INTERFACE_CLIENT_ALIAS) == soak.client &&
          through->LookupInterface(INTERFACE_BASE) == soak.client,
      "LookupInterface answered another client view");
  auto* count =
      static_cast<VEKAddRef*>(through->LookupInterface(INTERFACE_ADDREF));
  checks.Expect(count != nullptr && count->AddRef() >= 4,
                "AddRef counted fewer references than are held");
  through->Release();
  void* instance = nullptr;
  const int which = static_cast<int>(worker.Below(3));
  result.status = soak.makeInstance(nullptr, nullptr, nullptr, nullptr,
                                    ids[which], &instance);
  checks.Expect(result.status == STATUS_OK && instance == views[which],
                "MakeInstance did not hand out the shared manager's view");
  if (instance != nullptr) {
    static_cast<VEKBase*>(instance)->Release();
  }
  return result;
}

}  // namespace

Result Run(Worker& worker, const Op& op) {
  Context& soak = worker.soak;
  Shadow& shadow = soak.shadow;
  // An outer call uses frames[0], a call from its provider's callback frames[1], so the depth on
  // entry must be below kMaxDepth. The frame is reset because an earlier call at this depth left
  // its counts and stamps in it.
  Frame& frame = worker.frames[worker.depth];
  frame = Frame{};
  frame.op = op;
  frame.lockedAtStart = worker.locked;
  const bool outer = worker.depth == 0;
  // Raised before the module is entered, so that a callback which calls Run again takes the next
  // frame. It is lowered only after Settle, which reads a depth above 1 as a nested call.
  ++worker.depth;
  Show(worker);
  const std::int32_t keyHigh = kKeys[op.device][0];
  const std::int32_t keyLow = kKeys[op.device][1];
  if (op.kind == kAttach) {
    // The module is given this element's address, and emplace_back on a deque leaves the existing
    // elements where they are, so earlier providers stay valid. It runs before GiveAllocations, so
    // its own allocation is not counted.
    worker.providers.emplace_back(soak, op.device, op.quietProvider);
    frame.provider = &worker.providers.back();
  }
  // An outer call announces its change before the module can act on it, since checks on other
  // threads pass shadow.pending to CanBeArbitrated and must allow for changes in flight. A nested
  // call announces nothing: the worker has a single slot, which still holds the outer call's
  // change.
  if (outer) {
    Pending change;
    switch (op.kind) {
      case kRegister:
      case kRegisterWithState:
        change.kind = Pending::kRegister;
        change.value = op.kind == kRegister ? 0 : op.value;
        break;
      case kSetRequest:
      case kClearRequest:
        change.kind = Pending::kClient;
        change.client = op.client;
        change.erase = op.kind == kClearRequest;
        change.value = op.value;
        break;
      case kSetSystemState:
        change.kind = Pending::kSystem;
        change.value = op.value;
        break;
      case kDetach:
        change.kind = Pending::kDetach;
        break;
      default:
        break;
    }
    change.device = op.device;
    std::lock_guard<std::mutex> hold(shadow.lock);
    shadow.pending[static_cast<std::size_t>(worker.index)] = change;
    frame.clockAtStart = shadow.clock;
  } else {
    std::lock_guard<std::mutex> hold(shadow.lock);
    frame.clockAtStart = shadow.clock;
  }

  Result result;
  bool failedHere = false;
  GiveAllocations(worker);
  try {
    switch (op.kind) {
      case kRegister:
        result.status = soak.client->Register(keyHigh, keyLow, 0, 0, &frame.id);
        break;
      case kRegisterWithState:
        result.status = soak.client->RegisterWithState(
            keyHigh, keyLow, op.value, 0, 0, &frame.id);
        break;
      case kSetRequest:
        result.status = soak.client->SetRequest(op.client, op.value);
        break;
      case kClearRequest:
        result.status = soak.client->ClearRequest(op.client);
        break;
      case kGetDeviceState:
        result.status = soak.client->GetDeviceState(op.client, &result.value);
        break;
      case kAttach:
        result.status =
            soak.provider->AttachProvider(keyHigh, keyLow, frame.provider);
        break;
      case kDetach:
        result.status = soak.provider->DetachProvider(keyHigh, keyLow);
        break;
      case kSetSystemState:
        result.status = soak.systemView->SetSystemState(op.value);
        break;
      case kGetOverallState:
        result.value = soak.systemView->GetOverallState();
        break;
      default:
        result = References(worker);
        break;
    }
    failedHere = TakeAllocations(worker) || failedHere;
  } catch (...) {
    // The countdown is disarmed first, so that it cannot fail an allocation while Identify runs.
    // Identify rethrows the current exception and so has to be called inside this handler.
    failedHere = TakeAllocations(worker);
    result.escape = Identify();
  }
  {
    // One hold of the lock covers both settling the change and clearing the pending slot, so
    // another thread finds the change pending or settled, never missing from both.
    std::lock_guard<std::mutex> hold(shadow.lock);
    Settle(worker, frame, result, failedHere);
    if (outer) {
      shadow.pending[static_cast<std::size_t>(worker.index)] = Pending{};
    }
  }
  if (result.escape.kind == Thrown::kNone && op.kind == kClearRequest &&
      op.dropClient) {
    auto& clients = worker.clients;
    clients.erase(
        std::remove_if(clients.begin(), clients.end(),
                       [&](const Client& c) { return c.id == op.client; }),
        clients.end());
  }
  --worker.depth;
  Show(worker);
  if (outer) {
    ++worker.operations;
  } else {
    ++worker.nested;
  }
  worker.progress.fetch_add(1, std::memory_order_relaxed);
  return result;
}

void SetSystemRequests(Shadow& shadow, int from, int to, std::int32_t value,
                       bool now, std::uint64_t notAfter) {
  for (int device = from; device < to; ++device) {
    ShadowDevice& record = shadow.devices[device];
    // Entry 0 is the system's request, kept beside the clients' requests. The new stamp advances
    // the clock, so an outer walk with an older notAfter cannot overwrite it.
    if (now) {
      record.requests[0] = value;
      record.systemStamp = ++shadow.clock;
    } else if (record.systemStamp <= notAfter) {
      record.requests[0] = value;
      record.systemStamp = notAfter;
    }
  }
}

void Retire(SoakProvider* retired) {
  if (retired != nullptr) {
    retired->retired = true;
  }
}

namespace {

// With the shadow's lock held: how the call left, and what it changed.
void Settle(Worker& worker, Frame& frame, Result& result, bool failedHere) {
  Shadow& shadow = worker.soak.shadow;
  Checks& checks = worker.soak.checks;
  const Op& op = frame.op;
  const Escape& escape = result.escape;
  const char* name = kOpNames[op.kind];
  const bool returned = escape.kind == Thrown::kNone;
  // How it left: a provider's exception unchanged, as the same object; the
  // refusal of a call for a device whose callback is running; the failed
  // allocation; or a return.
  if (frame.callbackThrew) {
    checks.Expect(escape.kind == frame.escaped.kind &&
                      escape.object == frame.escaped.object &&
                      escape.token == frame.escaped.token,
                  "%s let out another exception than its provider threw", name);
    checks.Expect(!escape.copied,
                  "%s let out a copy of the provider's exception", name);
    checks.Expect(!failedHere,
                  "%s allocated while a provider's exception left it", name);
  } else if (failedHere) {
    // This case comes before op.own, so a call for a locked device whose allocation failed has to
    // report std::bad_alloc and is not counted as a refusal.
    checks.Expect(escape.kind == Thrown::kBadAlloc,
                  "%s did not report a failed allocation as std::bad_alloc",
                  name);
  } else if (op.own) {
    checks.Expect(
        escape.refusal,
        "%s for a device whose callback is running was not refused with "
        "resource_deadlock_would_occur",
        name);
    worker.refusals += escape.refusal ? 1 : 0;
  } else {
    checks.Expect(returned, "%s threw although no provider did", name);
  }
  // A notification counts as proof that the change took effect. A SetRequest whose provider threw
  // has notifications 1 and is still entered below; one that failed an allocation before telling
  // anybody has 0 and leaves the shadow as it was.
  const bool applied = returned || frame.notifications > 0;
  ShadowDevice& record = shadow.devices[op.device];
  switch (op.kind) {
    case kRegister:
    case kRegisterWithState:
      // The id is expected even when the call threw, so issued collects it in either case, while
      // registered and the shadow take only registrations that returned.
      checks.Expect(frame.id != kUnwritten, "%s wrote no client id", name);
      checks.Expect(frame.notifications <= 1 && frame.queries == 0,
                    "%s called a provider more than once", name);
      worker.issued.push_back(frame.id);
      if (returned) {
        checks.Expect(result.status == STATUS_OK, "%s returned %d", name,
                      result.status);
        record.requests[frame.id] = op.kind == kRegister ? 0 : op.value;
        worker.registered.push_back(frame.id);
        worker.clients.push_back(Client{frame.id, op.device});
      }
      break;
    case kSetRequest:
    case kClearRequest:
      checks.Expect(frame.notifications <= 1 && frame.queries == 0,
                    "%s called a provider more than once", name);
      if (returned) {
        checks.Expect(result.status == STATUS_OK, "%s returned %d", name,
                      result.status);
      }
      if (applied) {
        if (op.kind == kSetRequest) {
          record.requests[op.client] = op.value;
        } else {
          record.requests.erase(op.client);
        }
      }
      break;
    case kGetDeviceState:
      checks.Expect(
          frame.notifications == 0 && frame.queries <= 1,
          "GetDeviceState called a provider other than once to query");
      if (returned && frame.queries == 1) {
        checks.Expect(
            result.status == frame.queriedStatus &&
                result.value == frame.queriedState,
            "GetDeviceState returned %d with %d, the provider %d with %d",
            result.status, result.value, frame.queriedStatus,
            frame.queriedState);
      } else if (returned) {
        checks.Expect(result.status == STATUS_NO_PROVIDER,
                      "GetDeviceState without a provider returned %d",
                      result.status);
        // Inside a callback no other call runs, so the cached state read
        // is checkable now; after an outer call others may have moved on.
        if (worker.depth > 1) {
          checks.Expect(
              CanBeArbitrated(record, op.device, shadow.pending, result.value),
              "GetDeviceState delivered %d, which no settled requests "
              "give",
              result.value);
        }
      }
      break;
    case kAttach:
      checks.Expect(frame.queries == 0, "AttachProvider queried a provider");
      if (returned) {
        checks.Expect(result.status == STATUS_OK &&
                          frame.notifications == (shadow.systemSet ? 2 : 1),
                      "AttachProvider returned %d after %d notifications",
                      result.status, frame.notifications);
      }
      if (frame.notifications == 0) {
        frame.provider->retired = true;
      }
      break;
    case kDetach:
      checks.Expect(frame.notifications == 0 && frame.queries == 0,
                    "DetachProvider called a provider");
      if (returned) {
        checks.Expect(result.status == STATUS_OK, "DetachProvider returned %d",
                      result.status);
        // Decides whether the detach surely came after the attach. With clockAtStart 35, an attach
        // stamped 30 was there before this call began, so its provider is retired and the slot
        // emptied. One stamped 40 was told while the detach was under way and either may have come
        // first, so the provider stays recorded and is only marked maybeDetached.
        if (shadow.attachStamp[op.device] <= frame.clockAtStart) {
          Retire(shadow.attached[op.device]);
          shadow.attached[op.device] = nullptr;
        } else {
          shadow.maybeDetached[op.device] = true;
        }
      }
      break;
    case kSetSystemState:
      checks.Expect(frame.queries == 0, "SetSystemState queried a provider");
      checks.Expect(frame.stamp != 0,
                    "SetSystemState did not begin with the first device");
      if (returned) {
        checks.Expect(result.status == STATUS_OK, "SetSystemState returned %d",
                      result.status);
        // settledUpTo is the last device already dealt with, -1 at first. If it is 3, this writes
        // devices 4 and 5; if it is 5, the range is empty.
        SetSystemRequests(shadow, frame.settledUpTo + 1, kDevices, op.value,
                          worker.depth > 1, frame.lastClock);
      } else if (!frame.callbackThrew) {
        // Refused at the first device whose callback runs on this thread:
        // the devices before it hold the new request.
        SetSystemRequests(shadow, frame.settledUpTo + 1,
                          LowestLocked(frame.lockedAtStart), op.value,
                          worker.depth > 1, frame.lastClock);
      }
      break;
    case kGetOverallState:
      checks.Expect(frame.notifications == 0,
                    "GetOverallState told a provider");
      if (returned) {
        const std::int32_t seen = frame.overallSeen;
        // The overall state is the lowest of the devices' states, so a device that was not read
        // can only pull the result below what was seen. Once reads reaches kDevices, nothing is
        // left to lower it and the two must be equal.
        checks.Expect(result.value <= seen &&
                          (frame.reads < kDevices || result.value == seen),
                      "GetOverallState returned %d; its providers reported %d",
                      result.value, seen);
      }
      // The first device's provider stays attached until the end.
      if (returned && shadow.attached[kAnchor] != nullptr) {
        checks.Expect(
            (frame.queried & (1u << kAnchor)) != 0,
            "GetOverallState did not query the first device's provider");
      }
      if (returned && frame.bounded) {
        // The devices it did not query count with their cached state.
        checks.Expect((frame.mustQuery & ~frame.queried) == 0,
                      "GetOverallState did not query every attached provider");
        // Both ends start at what the providers reported and take the minimum with the bounds of
        // each unqueried device, since one low device decides the result. With 0 reported and a
        // device between -3 and 1, results from -3 to 0 pass.
        std::int32_t low = frame.overallSeen;
        std::int32_t high = frame.overallSeen;
        for (int device = 0; device < kDevices; ++device) {
          if ((frame.queried & (1u << device)) == 0) {
            low = std::min(low, frame.lowest[device]);
            high = std::min(high, frame.highest[device]);
          }
        }
        checks.Expect(low <= result.value && result.value <= high,
                      "GetOverallState returned %d; the devices give %d to %d",
                      result.value, low, high);
      }
      break;
    default:
      break;
  }
}

}  // namespace
}  // namespace vek_soak
