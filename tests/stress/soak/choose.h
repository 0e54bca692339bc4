// SPDX-License-Identifier: Apache-2.0
// How the soak's threads choose what to call next.
#ifndef VEK_TESTS_STRESS_SOAK_CHOOSE_H_
#define VEK_TESTS_STRESS_SOAK_CHOOSE_H_

#include <cstdint>

#include "stress/soak/context.h"

namespace vek_soak {

// A random requested state: mostly above the ceiling, a few low ones, the
// extremes.
std::int32_t RandomState(Worker& worker);
// An operation a thread starts between calls.
Op PickOuter(Worker& worker);
// An operation a provider calls from inside its callback: for a device whose
// callback is not running on the thread, or now and then for one whose is
// (which the module must refuse).
Op PickNested(Worker& worker);

}  // namespace vek_soak

#endif  // VEK_TESTS_STRESS_SOAK_CHOOSE_H_
