// SPDX-License-Identifier: Apache-2.0
// The player's events of calls and callbacks as they nest, and what the
// player knows of an exception that left a call.
#ifndef VEK_TOOLS_VEKPM_PLAY_TRACER_H_
#define VEK_TOOLS_VEKPM_PLAY_TRACER_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/event.h"
#include "vekpm/image/table.h"

namespace vekpm {
namespace play {

// An interface id as an argument: its four-character code when printable,
// else the number.
inline Value InterfaceValue(InterfaceId id) {
  const std::string code = FourCharacterCode(id);
  if (id == 0 || code.find('\\') != std::string::npos) {
    return Value::Integer(id);
  }
  return Value::Text(code);
}

inline Value Int(std::int64_t number) { return Value::Integer(number); }

// The exception a provider configured to throw raises.
class ProviderFailure : public std::runtime_error {
 public:
  explicit ProviderFailure(const std::string& what)
      : std::runtime_error(what) {}
};

// What left a call: call only inside a catch block.
Thrown CurrentException();

// Produces the events of calls and callbacks, nested: each knows its depth
// and the call or callback it happened in.
class Tracer {
 public:
  explicit Tracer(EventStream& stream) : events(stream) {}

  void Emit(Event event) { events.Emit(std::move(event)); }

  // The script line whose call is being played: callbacks and results carry
  // it too.
  void Line(int line) { current = line; }

  void Begin(Event event) {
    if (!event.line && current > 0) {
      event.line = current;
    }
    event.depth = static_cast<int>(open.size());
    if (!open.empty()) {
      event.parent = open.back().first;
    }
    const Operation op = event.operation;
    open.emplace_back(events.Emit(std::move(event)), op);
  }

  // Ends the innermost open call or callback with `result`.
  void End(Event result) {
    result.kind = EventKind::kResult;
    if (current > 0) {
      result.line = current;
    }
    result.of = open.back().first;
    result.operation = open.back().second;
    open.pop_back();
    result.depth = static_cast<int>(open.size());
    if (!open.empty()) {
      result.parent = open.back().first;
    }
    events.Emit(std::move(result));
  }

  void EndThrown(const Thrown& thrown) {
    Event result;
    result.threw = thrown;
    End(std::move(result));
  }

 private:
  EventStream& events;
  std::vector<std::pair<std::int64_t, Operation>> open;
  int current = 0;
};

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_TRACER_H_
