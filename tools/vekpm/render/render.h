// SPDX-License-Identifier: Apache-2.0
// The renderers of vekpm's events, and the reader that turns their JSON
// Lines form back into events. A renderer only prints: everything it shows
// is in the events it is given.
#ifndef VEK_TOOLS_VEKPM_RENDER_RENDER_H_
#define VEK_TOOLS_VEKPM_RENDER_RENDER_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vekpm/event.h"

namespace vekpm {

// The human-readable trace: a run's calls with their callbacks indented
// under them as they happened, or describe's table of fields. `quiet`
// keeps only failed expectations, mismatched fields and the summary.
// `threads`: a record of several threads; each call at the host's level
// starts with its thread, "[2] ".
std::unique_ptr<EventSink> MakeTextRenderer(std::ostream& out, bool quiet,
                                            bool threads = false);

// The text renderer's words for one call or callback, "view.Op(args)",
// and for a call's result, what follows "-> ".
std::string CallText(const Event& call);
std::string ResultText(const Event& result);

// One JSON object per event and line. `quiet` keeps only failed
// expectations, mismatched fields, errors and the summary.
std::unique_ptr<EventSink> MakeJsonRenderer(std::ostream& out, bool quiet);

// The JSON object of one event, on one line without its newline.
std::string ToJsonLine(const Event& event);

// A stream of JSON Lines that could not be read back: the line and why.
struct ReadError {
  std::size_t line = 0;
  std::string message;
};

// Reads one event from its JSON line; false with the reason in `error`.
bool EventFromJsonLine(const std::string& text, Event& event,
                       std::string& error);

// Reads events from JSON Lines, one object a line (empty lines skipped).
// Returns false and fills `error` at the first line that is no event.
bool ReadJsonLines(std::istream& in, std::vector<Event>& events,
                   ReadError& error);

// A text with every byte that is not printable ASCII shown as \xNN, cut to
// `limit` bytes (an ellipsis "..." marks the cut).
std::string Printable(const std::string& text, std::size_t limit = 60);

// The words the renderers share: "threw KIND (what)", "references held:
// N" (and whether the manager went with them), "N events were not
// recorded".
std::string ThrownText(const Thrown& thrown);
std::string ReferencesText(const Event& result);
std::string LostText(std::int64_t count);
// A provider's settings as its declaration line reads.
std::string SettingsText(const Fields& settings);

// `value` as one line of JSON that keeps every byte of its texts: JSON
// holds Unicode only, so a byte that is not part of valid UTF-8 is written
// as the character of its number, U+0080 to U+00FF.
std::string JsonText(nlohmann::ordered_json& value);

// An argument's value as JSON: null, a number or a text.
void to_json(nlohmann::ordered_json& j, const Value& value);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RENDER_RENDER_H_
