// SPDX-License-Identifier: Apache-2.0
// What the soak test knows of the manager's requests: every request whose
// change is settled, and the changes other threads have started and not yet
// settled, each of which may or may not have taken effect. From these it
// decides whether a state a provider was told can be the arbitrated one.
#ifndef VEK_TESTS_STRESS_SOAK_SHADOW_H_
#define VEK_TESTS_STRESS_SOAK_SHADOW_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace vek_soak {

constexpr std::int32_t kCeiling = 1;

// A change a thread has started through the manager and not yet settled.
struct Pending {
  enum Kind { kNone, kClient, kRegister, kSystem, kDetach };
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

// Calls visit(options, absent) for every request the device may hold: each
// settled one with the values pending changes may have left it with, and
// each a pending change may have added. `absent`: it may be gone.
template <class Visit>
void ForEachPossibleRequest(const ShadowDevice& device, int index,
                            const std::vector<Pending>& pending, Visit visit) {
  std::vector<std::int32_t> options;
  for (const auto& request : device.requests) {
    options.assign(1, request.second);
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
    visit(options, absent);
  }
  for (const Pending& change : pending) {
    if (change.device != index) {
      continue;
    }
    // A system walk never adds a request: every device holds one already.
    const bool added = (change.kind == Pending::kClient && !change.erase &&
                        device.requests.count(change.client) == 0) ||
                       change.kind == Pending::kRegister;
    if (added) {
      options.assign(1, change.value);
      visit(options, true);
    }
  }
}

// True when `state` is the smallest of the ceiling and one choice of the
// device's possible requests. The table is never empty (every device holds
// a system request), so the rule always applies.
inline bool CanBeArbitrated(const ShadowDevice& device, int index,
                            const std::vector<Pending>& pending,
                            std::int32_t state) {
  if (state > kCeiling) {
    return false;
  }
  bool reached = state == kCeiling;
  bool possible = true;
  ForEachPossibleRequest(
      device, index, pending,
      [&](const std::vector<std::int32_t>& options, bool absent) {
        bool above = absent;
        for (std::int32_t option : options) {
          above = above || option >= state;
          reached = reached || option == state;
        }
        possible = possible && above;
      });
  return possible && reached;
}

// The lowest and the highest state the device's possible requests give.
inline void ArbitratedBounds(const ShadowDevice& device, int index,
                             const std::vector<Pending>& pending,
                             std::int32_t* lowest, std::int32_t* highest) {
  *lowest = kCeiling;
  *highest = kCeiling;
  ForEachPossibleRequest(
      device, index, pending,
      [&](const std::vector<std::int32_t>& options, bool absent) {
        const auto range = std::minmax_element(options.begin(), options.end());
        *lowest = std::min(*lowest, *range.first);
        if (!absent) {
          *highest = std::min(*highest, *range.second);
        }
      });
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

#endif  // VEK_TESTS_STRESS_SOAK_SHADOW_H_
