// SPDX-License-Identifier: Apache-2.0
// The one way vekpm writes JSON: every text keeps each of its bytes. JSON
// holds Unicode text only, so a byte that is not part of valid UTF-8 (a
// path or an exception's text may hold any) is written as the character of
// the same number, U+0080 to U+00FF, escaped as JSON requires; valid UTF-8
// stays as it is.
#ifndef VEK_TOOLS_VEKPM_RENDER_JSON_TEXT_H_
#define VEK_TOOLS_VEKPM_RENDER_JSON_TEXT_H_

#include <string>

#include <nlohmann/json.hpp>

namespace vekpm {

// `value` as one line of JSON; its strings are made valid UTF-8 in place.
std::string JsonText(nlohmann::ordered_json& value);

// `text` with every byte that is not part of valid UTF-8 replaced by the
// character of its number.
std::string ValidUtf8(const std::string& text);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RENDER_JSON_TEXT_H_
