// SPDX-License-Identifier: Apache-2.0
// What the soak test knows of the manager's requests: every request whose
// change is settled, and the changes other threads have started and not yet
// settled, each of which may or may not have taken effect. From these it
// decides whether a state a provider was told can be the arbitrated one.
#ifndef VEK_TESTS_SOAK_SHADOW_H_
#define VEK_TESTS_SOAK_SHADOW_H_

#include <cstdint>
#include <map>
#include <vector>

namespace vek_soak {

constexpr std::int32_t kCeiling = 1;

// A change a thread has started through the manager and not yet settled.
struct Pending {
  enum Kind { kNone, kClient, kRegister, kSystem };
  Kind kind = kNone;
  int device = 0;
  // kClient: the client whose request is set, or cleared (`erase`).
  std::int32_t client = 0;
  bool erase = false;
  // The requested state: the client's, a registration's or the system's.
  std::int32_t value = 0;
  // kSystem: where the walk's last provider call stands in the manager's
  // order, once it has begun (0 before); it may have reached a device only
  // where that device's settled system request is not newer.
  std::uint64_t stamp = 0;
};

struct ShadowDevice {
  // Client id to requested state; the system's request under id 0.
  std::map<std::int32_t, std::int32_t> requests;
  // Which walk or attach settled the system request last.
  std::uint64_t systemStamp = 0;
};

// True when `state` is the smallest of the ceiling and one choice of the
// device's requests: the settled ones, each of them as it is or as a pending
// change may have left it, and the requests pending registrations may have
// added. The table is never empty (every device holds a system request).
inline bool CanBeArbitrated(const ShadowDevice& device, int index,
                            const std::vector<Pending>& pending,
                            std::int32_t state) {
  if (state > kCeiling) {
    return false;
  }
  bool reached = state == kCeiling;
  // One request with its possible values (absent counts as no bound); false
  // if every choice lies below `state`.
  auto bound = [&](std::int32_t settled, bool present,
                   std::vector<std::int32_t>& options, bool absent) {
    if (present) {
      options.push_back(settled);
    }
    bool above = absent;
    for (std::int32_t option : options) {
      above = above || option >= state;
      reached = reached || option == state;
    }
    return above;
  };
  std::vector<std::int32_t> options;
  for (const auto& request : device.requests) {
    options.clear();
    bool absent = false;
    for (const Pending& change : pending) {
      if (change.kind == Pending::kClient && change.device == index &&
          change.client == request.first) {
        if (change.erase) {
          absent = true;
        } else {
          options.push_back(change.value);
        }
      } else if (change.kind == Pending::kSystem && request.first == 0 &&
                 change.stamp != 0 && device.systemStamp <= change.stamp) {
        options.push_back(change.value);
      }
    }
    if (!bound(request.second, true, options, absent)) {
      return false;
    }
  }
  for (const Pending& change : pending) {
    if (change.device != index) {
      continue;
    }
    // A system walk never adds a request: every device holds one already.
    const bool added =
        (change.kind == Pending::kClient && !change.erase &&
         device.requests.count(change.client) == 0) ||
        change.kind == Pending::kRegister;
    if (added) {
      options.assign(1, change.value);
      bound(0, false, options, true);
    }
  }
  return reached;
}

// The arbitrated state once nothing is pending.
inline std::int32_t Arbitrated(const ShadowDevice& device) {
  std::int32_t state = kCeiling;
  for (const auto& request : device.requests) {
    state = request.second < state ? request.second : state;
  }
  return state;
}

}  // namespace vek_soak

#endif  // VEK_TESTS_SOAK_SHADOW_H_
