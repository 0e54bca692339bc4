// SPDX-License-Identifier: Apache-2.0
// The soak's calls into the module, each checked and settled in the shadow.
#ifndef VEK_TESTS_STRESS_SOAK_CALLS_H_
#define VEK_TESTS_STRESS_SOAK_CALLS_H_

#include <cstdint>

#include "stress/soak/context.h"

namespace vek_soak {

// Runs one call through the module on the worker's thread, and checks and
// settles what it did.
Result Run(Worker& worker, const Op& op);

// A walk's system request on the devices from `from` to before `to`. Inside
// the manager's lock the walk writes them now; settled after an outer call
// returned, it wrote them after its last provider call (`notAfter`), and
// devices written since by others keep their newer request. Takes the
// shadow's lock held.
void SetSystemRequests(Shadow& shadow, int from, int to, std::int32_t value,
                       bool now, std::uint64_t notAfter);

// Marks a provider the module must not call any more (none if null).
void Retire(SoakProvider* retired);

}  // namespace vek_soak

#endif  // VEK_TESTS_STRESS_SOAK_CALLS_H_
