// SPDX-License-Identifier: Apache-2.0
#include "vekpm/render/json_text.h"

#include <cstddef>
#include <vector>

namespace vekpm {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return 0;
    }
  }
  const unsigned char second = byte(at + 1);
  // No overlong forms, no surrogates, nothing beyond U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceLength(text, at);
    if (length != 0) {
      valid.append(text, at, length);
      at += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at++]);
    valid += static_cast<char>(0xC0 | (byte >> 6));
    valid += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return valid;
}

std::string JsonText(nlohmann::ordered_json& value) {
  // Without recursion: the values vekpm writes nest a few levels, but a
  // list of events can be long.
  std::vector<nlohmann::ordered_json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::ordered_json& item = *pending.back();
    pending.pop_back();
    if (item.is_string()) {
      item = ValidUtf8(item.get_ref<const std::string&>());
    } else if (item.is_structured()) {
      for (auto& child : item) {
        pending.push_back(&child);
      }
    }
  }
  return value.dump();
}

}  // namespace vekpm
