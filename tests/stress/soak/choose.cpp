// SPDX-License-Identifier: Apache-2.0
#include "stress/soak/choose.h"

#include <cstdint>
#include <limits>

namespace vek_soak {

// Mostly states above the ceiling, so that a device's state is now and then
// the ceiling itself; a few low ones, and the extremes.
std::int32_t RandomState(Worker& worker) {
  switch (worker.Below(32)) {
    case 0:
      return std::numeric_limits<std::int32_t>::min();
    case 1:
      return std::numeric_limits<std::int32_t>::max();
    default:
      // A quarter of these draws give 0 down to -3, the rest 1 to 4. The cast precedes the minus
      // because negating the unsigned draw would wrap.
      return worker.Below(4) == 0
                 ? -static_cast<std::int32_t>(worker.Below(4))
                 : 1 + static_cast<std::int32_t>(worker.Below(4));
  }
}

namespace {

const Client* ClientOf(Worker& worker, int device) {
  std::size_t count = 0;
  for (const Client& c : worker.clients) {
    count += c.device == device ? 1 : 0;
  }
  if (count == 0) {
    return nullptr;
  }
  std::size_t pick = worker.Below(static_cast<std::uint32_t>(count));
  for (const Client& c : worker.clients) {
    // The decrement happens only for clients of this device: with pick 1, the first match lowers
    // it to 0 and the second is returned. The pointer is into worker.clients and lasts only until
    // that vector changes.
    if (c.device == device && pick-- == 0) {
      return &c;
    }
  }
  return nullptr;
}

// A device operation: on `device` with one of the thread's clients of it, or
// a registration or provider operation.
Op DeviceOp(Worker& worker, int device) {
  Op op;
  op.device = device;
  op.value = RandomState(worker);
  const Client* mine = ClientOf(worker, device);
  const std::uint32_t roll = worker.Below(10);
  // A thread without a client of this device registers on rolls 2 to 5 too, so the next branch can
  // rely on mine not being null.
  if (roll < 2 || (mine == nullptr && roll < 6)) {
    op.kind = worker.Below(2) == 0 ? kRegister : kRegisterWithState;
    if (worker.clients.size() >= kMaxClients) {
      op.kind = kAttach;
    }
  } else if (roll < 6) {
    const OpKind kinds[] = {kSetRequest, kSetRequest, kClearRequest,
                            kGetDeviceState};
    op.kind = kinds[worker.Below(4)];
    op.client = mine->id;
  } else {
    op.kind = roll < 9 ? kAttach : kDetach;
  }
  return op;
}

}  // namespace

Op PickNested(Worker& worker) {
  unsigned free = 0;
  for (int device = 1; device < kDevices; ++device) {
    if ((worker.locked & (1u << device)) == 0) {
      free |= 1u << device;
    }
  }
  const bool own = free == 0 || worker.Below(3) == 0;
  Op op;
  if (own) {
    const std::uint32_t roll = worker.Below(8);
    if (roll < 2) {
      op.kind = roll == 0 ? kSetSystemState : kGetOverallState;
      op.value = RandomState(worker);
      // A walk over all devices has no device of its own, so it names the first locked one it
      // would reach.
      op.device = LowestLocked(worker.locked);
    } else {
      int lockedDevices[kDevices];
      int count = 0;
      for (int device = 0; device < kDevices; ++device) {
        if ((worker.locked & (1u << device)) != 0) {
          lockedDevices[count++] = device;
        }
      }
      op = DeviceOp(worker,
                    lockedDevices[worker.Below(static_cast<unsigned>(count))]);
    }
    op.own = true;
    return op;
  }
  // The loop ends because free has a bit set here: own would be true otherwise. Device 0 is never
  // drawn, as the threads leave its provider alone.
  int device = 0;
  do {
    device = 1 + static_cast<int>(worker.Below(kDevices - 1));
  } while ((free & (1u << device)) == 0);
  return DeviceOp(worker, device);
}

Op PickOuter(Worker& worker) {
  // Out of 100 rolls, 8 give SetSystemState, 8 GetOverallState, 3 references, 4 a ClearRequest
  // that also drops the client, and 77 a device operation. A thread without clients turns those 4
  // into device operations too.
  const std::uint32_t roll = worker.Below(100);
  Op op;
  if (roll < 8) {
    op.kind = kSetSystemState;
    op.value = RandomState(worker);
  } else if (roll < 16) {
    op.kind = kGetOverallState;
  } else if (roll < 19) {
    op.kind = kReference;
  } else if (roll < 23 && !worker.clients.empty()) {
    const Client& gone = worker.clients[worker.Below(
        static_cast<std::uint32_t>(worker.clients.size()))];
    op.kind = kClearRequest;
    op.device = gone.device;
    op.client = gone.id;
    op.dropClient = true;
  } else {
    op = DeviceOp(worker, 1 + static_cast<int>(worker.Below(kDevices - 1)));
  }
  return op;
}

}  // namespace vek_soak
