// SPDX-License-Identifier: Apache-2.0
// The trace layer's binary record (record_format.h) read into its events:
// each thread's blocks in the order of their rounds, one copy of each, and
// the threads' events merged by time. Bounded by the record's bytes, which
// may be anything.
#ifndef VEK_TRACE_RECORD_READ_H_
#define VEK_TRACE_RECORD_READ_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record_decode.h"
#include "record_format.h"

namespace vek_trace_record {

using Texts = std::map<TextField, std::string>;

// An event as read from its block, with its place in the record worked out:
// its number in the order of all events, its depth in its thread's calls,
// and its link (the enclosing event, or the call a result ends; -1).
struct Event : Fields {
  std::uint64_t seq = 0;
  Kind kind = Kind::kEmpty;
  Op op = Op::kNone;
  std::uint32_t depth = 0;
  std::uint32_t thread = 0;
  std::int64_t timeNs = 0;  // the monotonic clock's ns (ticks while read)
  std::int64_t link = -1;
  Texts texts;
  // A callback's end written in its own event: the ticks of its result.
  bool endedHere = false;
  std::int64_t endedAt = 0;
};

struct ReadEvents : ReadStatus {
  // Every complete event in the order it happened.
  std::vector<Event> events;
};

ReadEvents ReadRecord(const char* data, std::size_t size);

// A C++ type's name as the layer recorded it (kFlagTypeMangled: mangled)
// in the form a reader writes it.
std::string DemangledType(const std::string& name);

class Clock;

// The same as a stream, for a record of any length: the blocks are read
// when it is made, and Each hands out the events in order, once, letting
// each block go when its last event is handed out.
class RecordStream {
 public:
  RecordStream(const char* data, std::size_t size);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  const ReadStatus& Status() const { return status; }
  // The number of threads whose events the record holds, and of events.
  std::size_t Threads() const { return threads.size(); }
  std::size_t Events() const { return count; }
  void Each(const std::function<void(Event&)>& each);

 private:
  ReadStatus status;
  std::unique_ptr<Clock> clock;
  // Each thread's blocks by round.
  std::map<std::uint32_t, std::map<std::uint64_t, std::vector<Event>>> threads;
  std::size_t count = 0;
};

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_READ_H_
