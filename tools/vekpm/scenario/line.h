// SPDX-License-Identifier: Apache-2.0
// The words of the scenario language (words.cpp), for its parser
// (parse.cpp).
#ifndef VEK_TOOLS_VEKPM_SCENARIO_LINE_H_
#define VEK_TOOLS_VEKPM_SCENARIO_LINE_H_

#include <initializer_list>
#include <string>

namespace vekpm {
namespace parse {

// A word of the script as a message shows it: quoted, escaped and cut.
std::string Quote(const std::string& word);
// A letter, then letters, digits, _ or -; neither null nor as.
bool IsName(const std::string& word);
// The place of `word` among `choices`, or -1.
int IndexOf(const std::string& word,
            std::initializer_list<const char*> choices);
// `text` without the white space around it.
std::string Trim(const std::string& text);
// `raw` up to a '#' at its start or after white space.
std::string WithoutComment(const std::string& raw);

}  // namespace parse
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_SCENARIO_LINE_H_
