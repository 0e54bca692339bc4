// SPDX-License-Identifier: Apache-2.0
// The words of the scenario language: numbers, names, and a line's words
// without its comment.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "vekpm/render/render.h"
#include "vekpm/scenario/line.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace parse {

// Cleans script text and judges single words of it, keeping no state between calls. WithoutComment
// cuts the comment off a raw line, Trim drops the blanks this leaves at the ends, and the rest
// look at one word. A mismatch comes back as false or -1, so the caller words the error and can
// use Quote for the word in it.
std::string Quote(const std::string& word) {
  return "'" + Printable(word, 60) + "'";
}

bool IsName(const std::string& word) {
  const auto isNamePart = [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  };
  // A name cannot start with a digit or a sign, so it never reads as a number too.
  return !word.empty() && std::isalpha(static_cast<unsigned char>(word[0])) &&
         std::all_of(word.begin(), word.end(), isNamePart) && word != "null" &&
         word != "as";
}

int IndexOf(const std::string& word,
            std::initializer_list<const char*> choices) {
  const auto at = std::find_if(choices.begin(), choices.end(),
                               [&word](const char* c) { return word == c; });
  return at == choices.end() ? -1 : static_cast<int>(at - choices.begin());
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// In "a#b" the '#' is part of the word and stays; "a #b" gives "a " with its blank.
std::string WithoutComment(const std::string& raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' &&
        (i == 0 || std::isspace(static_cast<unsigned char>(raw[i - 1])))) {
      return raw.substr(0, i);
    }
  }
  return raw;
}

}  // namespace parse

bool ParseScriptNumber(const std::string& word, std::int32_t& value) {
  const bool hex =
      word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  const bool minus = word[0] == '-';
  const char* last = word.data() + word.size();
  // Hexadecimal numbers give the 32 bits as they are: 0xFFFFFFFF is -1.
  const std::uint64_t limit = hex ? 0xFFFFFFFF : minus ? 0x80000000 : INT32_MAX;
  std::uint64_t magnitude = 0;
  const std::from_chars_result read =
      std::from_chars(word.data() + (hex                       ? 2
                                     : minus || word[0] == '+' ? 1
                                                               : 0),
                      last, magnitude, hex ? 16 : 10);
  // A number must use up the word: "12x" stops at the x and "-" has no digits, so both fail and
  // leave value untouched.
  if (read.ec != std::errc() || read.ptr != last || magnitude > limit) {
    return false;
  }
  // Negating in 64 bits keeps -2147483648 in range, as its magnitude does not fit an int32.
  const std::int64_t number = static_cast<std::int64_t>(magnitude);
  value = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(minus ? -number : number));
  return true;
}

}  // namespace vekpm
