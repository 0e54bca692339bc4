// SPDX-License-Identifier: Apache-2.0
// The words of the text trace the text renderer shares with its lines
// (render_words.cpp).
#ifndef VEK_TOOLS_VEKPM_RENDER_WORDS_H_
#define VEK_TOOLS_VEKPM_RENDER_WORDS_H_

#include <cstdint>
#include <string>

#include "vekpm/event.h"

namespace vekpm {

// "threw KIND (what)".
std::string ThrownText(const Thrown& thrown);
// "references held: N", and whether the manager went with them.
std::string ReferencesText(const Event& result);
// A provider's settings as its declaration line reads.
std::string SettingsText(const Fields& settings);
// "N events were not recorded" (the trace layer's lost event).
std::string LostText(std::int64_t count);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RENDER_WORDS_H_
