// SPDX-License-Identifier: Apache-2.0
// The expect lines of a script.
#ifndef VEK_TOOLS_VEKPM_PLAY_EXPECT_H_
#define VEK_TOOLS_VEKPM_PLAY_EXPECT_H_

#include <stdexcept>

#include "vekpm/event.h"
#include "vekpm/play/providers.h"
#include "vekpm/play/views.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {
namespace play {

class ExpectationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the expect line `command` against `last`, the last call's result
// (`answered`: the view an obtain or lookup answered), or against the
// provider it names, whose count since the last check starts again. Throws
// ExpectationFailed when it does not hold.
void Expect(const Command& command, const Event& last, const void* answered,
            const Views& views, Providers& providers);

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_EXPECT_H_
