// SPDX-License-Identifier: Apache-2.0
// A trace layer's record read back into vekpm's events (event.h), with every
// call and callback linked to its result and to the events nested in it.
// Records share the event schema of vekpm's own JSON Lines.
#ifndef VEK_TOOLS_VEKPM_RECORD_RECORD_H_
#define VEK_TOOLS_VEKPM_RECORD_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/event.h"

namespace vekpm {

// A record that cannot be read: the one-line message and the exit status
// (kExitUsage for a damaged record, kExitLibrary for what is no record).
class RecordError : public std::runtime_error {
 public:
  RecordError(const std::string& message, int exitStatus)
      : std::runtime_error(message), exit(exitStatus) {}
  int status() const { return exit; }

 private:
  int exit;
};

class LineSource;

// Devices in the module's order, for maps keyed by device.
struct DeviceOrder {
  bool operator()(const Device& a, const Device& b) const {
    return PackDeviceKey(a.keyHigh, a.keyLow) <
           PackDeviceKey(b.keyHigh, b.keyLow);
  }
};

struct Record {
  std::vector<Event> events;
  // For each result (by index), the index of its call or callback or -1.
  std::vector<std::ptrdiff_t> callOf;
  // For each call or callback (by index), the indexes of the events nested
  // in it directly, in record order.
  std::vector<std::vector<std::size_t>> children;
};

// Reads a record from `source` (`name` for messages). A record cut inside
// its last line (by a crash) keeps every complete line; `warning` then says
// where it ends. Throws RecordError for what is no record (no line that is
// an event, no start event, a line or size over the bounds before any
// event) and, naming the line, for a complete line that is no event.
Record ReadRecord(const std::string& name, LineSource& source,
                  std::string& warning);

// The same as a stream: each event as it is read, before OpenCalls
// completes it. The first must be the start event.
void ReadEachEvent(const std::string& name, LineSource& source,
                   std::string& warning,
                   const std::function<void(Event&)>& each);

// The calls and callbacks not ended yet of events taken in record order.
// Fills what a record from the trace layer leaves out for the text
// renderer: the out pointers a call passed, a result's exception kind, the
// kind of view it answered, the references held. Counts what contradicts
// the record's order: a result of no call open, a call numbered as one
// still open.
class OpenCalls {
 public:
  // Completes `event`; returns the call or callback a result ends, valid
  // until the next Add, or null.
  const Event* Add(Event& event);
  // The call or callback numbered `seq` while it is open, or null.
  const Event* Find(std::int64_t seq) const {
    const auto call = open.find(seq);
    return call != open.end() ? &call->second : nullptr;
  }
  // One line for each kind of contradiction met, with how many times.
  std::vector<std::string> Contradictions(const std::string& name) const;

 private:
  std::unordered_map<std::int64_t, Event> open;
  Event ended;
  std::map<std::string, int> references;
  std::size_t orphans = 0;
  std::size_t repeats = 0;
};

// The same on a text in memory.
Record ParseRecord(const std::string& name, const std::string& text);

// Links results to their calls and calls to what they contain.
Record LinkRecord(std::vector<Event> events);

// Whether `text` looks like a record rather than a script: its first
// non-blank character opens a JSON object.
bool LooksLikeRecord(const std::string& text);

// An event's argument: as an integer (`otherwise` when absent or not one),
// whether it is a null pointer, and as text (a number written out).
std::int64_t Arg(const Event& event, const char* name,
                 std::int64_t otherwise = 0);
bool ArgIsNull(const Event& event, const char* name);
std::string ArgText(const Event& event, const char* name);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_RECORD_H_
