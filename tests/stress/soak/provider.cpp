// SPDX-License-Identifier: Apache-2.0
// What the soak's providers do when the module calls them: check that the
// call is one the running operation makes, with a state the settled requests
// give; then, now and then, sleep, call back for other devices or their own,
// or throw.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "stress/soak/calls.h"
#include "stress/soak/choose.h"
#include "stress/soak/context.h"

namespace vek_soak {
namespace {

// With the shadow's lock held: the device has a provider, and no detach that
// may have removed it has returned or is under way.
bool CertainlyAttached(const Shadow& shadow, int device) {
  if (shadow.attached[device] == nullptr || shadow.maybeDetached[device]) {
    return false;
  }
  // A detach still pending may already have removed the provider, so it counts as doubt. A false
  // answer only relaxes the callers' checks: they then don't insist on a query.
  for (const Pending& change : shadow.pending) {
    if (change.kind == Pending::kDetach && change.device == device) {
      return false;
    }
  }
  return true;
}

// Overwrites the frame's bounds with those the requests give now. The caller holds the shadow's
// lock, since the settled requests and the pending changes are both read.
void BoundDevice(Shadow& shadow, Frame& frame, int device) {
  ArbitratedBounds(shadow.devices[device], device, shadow.pending,
                   &frame.lowest[device], &frame.highest[device]);
}

void OnCall(Frame& frame, SoakProvider& self, bool query, std::int32_t told);

// Runs the test's side of every provider call around the provider's own
// behaviour, and notes an exception that leaves the provider.
Status Called(SoakProvider& self, bool query, std::int32_t told,
              std::int32_t* location) {
  Context& soak = self.soak;
  Shadow& shadow = soak.shadow;
  Checks& checks = soak.checks;
  Worker* worker = current;
  if (!checks.Expect(
          worker != nullptr && worker->depth > 0,
          "a provider was called on a thread that calls no operation")) {
    // Only a query passes a location. Writing 0 leaves the module a defined value even though the
    // check failed.
    if (location != nullptr) {
      *location = 0;
    }
    return STATUS_OK;
  }
  // Paired with GiveAllocations in `leave`, which runs on both ways out.
  const bool failedBefore = TakeAllocations(*worker);
  checks.Expect(!failedBefore,
                "the module called a provider after an allocation failed");
  Frame& frame = worker->frames[worker->depth - 1];
  const int device = self.device;
  // exchange returns the old value, so true means another call for this device has not yet left
  // its provider.
  checks.Expect(!soak.busy[device].exchange(true),
                "two calls for device %d overlap", device);
  const unsigned bit = 1u << device;
  worker->locked |= bit;
  // Runs on return and on throw alike. The busy flag must drop before control goes back to the
  // module, which may start another thread's call for this device at once.
  auto leave = [&] {
    worker->locked &= ~bit;
    soak.busy[device] = false;
    {
      // Until the call returns, what it does after this is later than
      // every provider call so far.
      std::lock_guard<std::mutex> hold(shadow.lock);
      frame.lastClock = ++shadow.clock;
      if (query && frame.op.kind == kGetOverallState) {
        // Unless another provider is called, the walk reads the rest now.
        frame.mustQuery = 0;
        // Rebuilt after each query, so only the last one counts. If device 0 was just queried and
        // only device 2 is certainly attached, the mask is 1 << 2 = 4.
        for (int other = device + 1; other < kDevices; ++other) {
          BoundDevice(shadow, frame, other);
          if (CertainlyAttached(shadow, other)) {
            frame.mustQuery |= 1u << other;
          }
        }
      }
      // Each worker has one pending slot, stamped here only for its outermost walk. With stamp 9,
      // a device whose system request was settled at 8 may hold this walk's value; one settled at
      // 10 is newer and rules it out.
      if (worker->depth == 1 && frame.op.kind == kSetSystemState) {
        shadow.pending[static_cast<std::size_t>(worker->index)].stamp =
            frame.lastClock;
      }
    }
    GiveAllocations(*worker);
  };
  Status status = STATUS_OK;
  try {
    // Comes before the random behaviour, so the call is judged and settled before a nested
    // operation can change the requests or an exception can leave.
    OnCall(frame, self, query, told);
    if (query) {
      std::int32_t reported = self.lastTold;
      status = STATUS_OK;
      if (!self.quiet && !worker->quiet) {
        const Status kStatuses[] = {STATUS_OK, STATUS_OK, STATUS_NO_PROVIDER, 5,
                                    -9};
        status = kStatuses[worker->Below(5)];
        if (worker->Below(8) == 0) {
          // Gives -3 to 3, so a provider may also report a state above the ceiling or one it was
          // never told.
          reported = static_cast<std::int32_t>(worker->Below(7)) - 3;
        }
      }
      *location = reported;
      frame.queriedState = reported;
      frame.queriedStatus = status;
      // Takes the smallest report of the walk whatever status came with it: 0 followed by -2
      // leaves -2.
      frame.overallSeen = std::min(frame.overallSeen, reported);
      ++frame.reads;
    }
    if (!self.quiet && !worker->quiet) {
      if (worker->Below(200) == 0) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(worker->Below(1000)));
      }
      if (worker->depth < kMaxDepth && worker->Below(3) == 0) {
        const Result nested = Run(*worker, PickNested(*worker));
        // Passing on a nested operation's exception, refusals included, sends one object out
        // through two operations. It is not counted in `thrown`, which covers only the faults
        // built below.
        if (nested.escape.kind != Thrown::kNone && worker->Below(4) == 0) {
          std::rethrow_exception(nested.escape.pointer);
        }
      }
      if (worker->Below(20) == 0) {
        ++worker->thrown;
        const long serial = ++soak.faultSerial;
        // The last kind has no standard base class, so a handler for std::exception alone would
        // miss it.
        switch (worker->Below(3)) {
          case 0:
            throw StdFault(serial);
          case 1:
            throw LogicFault(serial);
          default:
            throw PlainFault(serial);
        }
      }
    }
  } catch (...) {
    // Noted while the handler is active, as Identify requires. The bare `throw` then passes on the
    // same object, which the frame now describes.
    frame.callbackThrew = true;
    frame.escaped = Identify();
    leave();
    throw;
  }
  leave();
  return status;
}

}  // namespace

void SoakProvider::OnStateChanged(std::int32_t state) {
  Called(*this, false, state, nullptr);
}

Status SoakProvider::QueryState(std::int32_t* state) {
  return Called(*this, true, 0, state);
}

namespace {

// With the call's frame: is this a call the running operation makes, and is
// the state right? Settles what the call shows has happened.
void OnCall(Frame& frame, SoakProvider& self, bool query, std::int32_t told) {
  Shadow& shadow = self.soak.shadow;
  Checks& checks = self.soak.checks;
  const Op& op = frame.op;
  const int device = self.device;
  const char* name = kOpNames[op.kind];
  checks.Expect(!self.retired, "%s called a detached or replaced callback",
                name);
  // Held until OnCall returns. `leave` takes the same non-recursive mutex later, so the two must
  // not overlap.
  std::lock_guard<std::mutex> hold(shadow.lock);
  ShadowDevice& record = shadow.devices[device];
  // Taken before the switch, so a provider on its first call from AttachProvider does not count as
  // attached yet.
  const bool isAttached = shadow.attached[device] == &self;
  const int firstLocked = LowestLocked(frame.lockedAtStart);
  switch (op.kind) {
    case kRegister:
    case kRegisterWithState:
    case kSetRequest:
    case kClearRequest:
      checks.Expect(!query && device == op.device && frame.notifications == 0 &&
                        isAttached,
                    "%s called device %d's provider out of turn", name, device);
      // The request is settled before the arbitration check at the end, so the state told must
      // already take it into account.
      if (op.kind == kSetRequest) {
        record.requests[op.client] = op.value;
      } else if (op.kind == kClearRequest) {
        record.requests.erase(op.client);
      } else if (checks.Expect(frame.id != kUnwritten,
                               "%s told the provider before writing the id",
                               name)) {
        record.requests[frame.id] = op.kind == kRegister ? 0 : op.value;
      }
      break;
    case kAttach:
      checks.Expect(!query && device == op.device && &self == frame.provider &&
                        (frame.notifications == 0 ||
                         (frame.notifications == 1 && shadow.systemSet)),
                    "AttachProvider called a provider out of turn");
      // The first call puts the provider in place and retires the one it replaces, unless the same
      // one is attached again. A second call is accepted only once a system state is set, and
      // brings that state in as request 0.
      if (frame.notifications == 0) {
        if (shadow.attached[device] != &self) {
          Retire(shadow.attached[device]);
        }
        shadow.attached[device] = &self;
        shadow.attachStamp[device] = ++shadow.clock;
      } else {
        record.requests[0] = shadow.systemState;
        // The newer stamp keeps a walk whose last provider call came earlier from counting as a
        // possible source of this request.
        record.systemStamp = ++shadow.clock;
      }
      break;
    case kSetSystemState:
      checks.Expect(!query && device > frame.lastDevice &&
                        device < firstLocked && isAttached,
                    "SetSystemState called device %d's provider out of turn",
                    device);
      // A zero stamp means the walk has not called a provider yet. The first call fixes the system
      // state that later attaches hand on.
      if (frame.stamp == 0) {
        checks.Expect(device == kAnchor,
                      "SetSystemState did not begin with the first device");
        frame.stamp = ++shadow.clock;
        shadow.systemState = op.value;
        shadow.systemSet = true;
      }
      // Also settles the devices passed over without a call. With settledUpTo 0 and a call for
      // device 3, the range runs from 1 to 4, and the next one starts at 4.
      SetSystemRequests(shadow, frame.settledUpTo + 1, device + 1, op.value,
                        true, 0);
      frame.settledUpTo = device;
      break;
    case kGetDeviceState:
      checks.Expect(
          query && device == op.device && frame.queries == 0 && isAttached,
          "GetDeviceState called device %d's provider out of turn", device);
      break;
    case kGetOverallState:
      checks.Expect(query && device > frame.lastDevice &&
                        device < firstLocked && isAttached,
                    "GetOverallState called device %d's provider out of turn",
                    device);
      frame.queried |= 1u << device;
      frame.bounded = frame.bounded || device == kAnchor;
      // The devices walked since the last provider call were read just now.
      for (int other = frame.lastDevice + 1; other < device; ++other) {
        // Skipping a device is right only if its provider may be gone. After device 0, a query of
        // device 3 puts 1 and 2 to this test.
        checks.Expect(!CertainlyAttached(shadow, other),
                      "GetOverallState did not query device %d's provider",
                      other);
        BoundDevice(shadow, frame, other);
      }
      break;
    default:
      checks.Expect(false, "%s called a provider", name);
      break;
  }
  // Being called shows that the provider is still attached, which settles an earlier doubt.
  if (isAttached) {
    shadow.maybeDetached[device] = false;
  }
  // Updated after the switch, whose order checks and loop need the previous device.
  frame.lastDevice = device;
  if (query) {
    ++frame.queries;
    // `told` is tested first, so a query that comes before any notification fails. The last told
    // state must fit the requests possible now, not those at the time it was told.
    checks.Expect(
        self.told &&
            CanBeArbitrated(record, device, shadow.pending, self.lastTold),
        "device %d's provider was last told %d, which no settled requests "
        "give",
        device, self.lastTold);
  } else {
    ++frame.notifications;
    checks.Expect(
        CanBeArbitrated(record, device, shadow.pending, told),
        "device %d's provider was told %d, which no settled requests give",
        device, told);
    // Later queries answer with this value, and CheckStates compares it with the exact state once
    // the threads have stopped.
    self.lastTold = told;
    self.told = true;
  }
}

}  // namespace
}  // namespace vek_soak
