// SPDX-License-Identifier: Apache-2.0
// The trace layer's binary record (record_format.h) read into its events:
// each thread's blocks in the order of their rounds, one copy of each, and
// the threads' events merged by time. Bounded by the record's bytes, which
// may be anything.
#ifndef VEK_TRACE_RECORD_READ_H_
#define VEK_TRACE_RECORD_READ_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "record_decode.h"
#include "record_format.h"

namespace vek_trace_record {

using Texts = std::map<TextField, std::string>;

// An event as read from its block, with its place in the record worked out:
// its number in the order of all events, its depth in its thread's calls,
// and its link (the enclosing event, or the call a result ends; -1).
// A bounded record keeps its newest events: where a thread's older events
// were overwritten, a kWrapped event holds their count in `key`, and a
// result whose call was among them has `callLost` (and no link).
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
  bool callLost = false;
};

struct ReadEvents : ReadStatus {
  // Every complete event in the order it happened.
  std::vector<Event> events;
  // The recording process closed the record: no event follows.
  bool closed = false;
};

// Reads a whole record, or one still being written (as its events complete
// when read): a reader that follows a live record reads it again as it
// grows.
ReadEvents ReadRecord(const char* data, std::size_t size);

// A C++ type's name as the layer recorded it (kFlagTypeMangled: mangled)
// in the form a reader writes it.
std::string DemangledType(const std::string& name);

// Ticks to nanoseconds: from the last clock reading at or before them.
class Clock {
 public:
  explicit Clock(const Header& header) : nsPerTick(header.nsPerTick) {
    readings.emplace_back(header.anchorTicks, header.anchorNs);
  }
  void Add(std::int64_t ticks, std::int64_t ns) {
    readings.emplace_back(ticks, ns);
  }
  void Sort() { std::sort(readings.begin(), readings.end()); }
  std::int64_t Ns(std::int64_t ticks) const {
    if (nsPerTick == 0) {
      return ticks;
    }
    auto at = std::upper_bound(
        readings.begin(), readings.end(),
        std::make_pair(ticks, std::numeric_limits<std::int64_t>::max()));
    if (at != readings.begin()) {
      --at;
    }
    // In floating point, and held to the range of the result: a record's
    // numbers may be anything.
    const double ns =
        static_cast<double>(at->second) +
        (static_cast<double>(ticks) - static_cast<double>(at->first)) *
            nsPerTick;
    constexpr double kLimit = 9.2e18;
    return static_cast<std::int64_t>(std::max(-kLimit, std::min(ns, kLimit)));
  }

 private:
  double nsPerTick;
  std::vector<std::pair<std::int64_t, std::int64_t>> readings;
};

// One block's events, the count of its thread's events before them, and
// the block's clock reading.
struct Round {
  std::uint64_t before = 0;
  std::int64_t ticks = 0;
  std::vector<Event> events;
};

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
  // The recording process closed the record: no event follows.
  bool Closed() const { return closed; }
  // The number of threads whose events the record holds, and of events.
  std::size_t Threads() const { return threads.size(); }
  std::size_t Events() const { return count; }
  void Each(const std::function<void(Event&)>& each);

 private:
  ReadStatus status;
  bool closed = false;
  std::unique_ptr<Clock> clock;
  // Each thread's blocks by round.
  std::map<std::uint32_t, std::map<std::uint64_t, Round>> threads;
  std::size_t count = 0;
};

// For a reader that follows a record while it is written (record_format.h
// says why that is safe): one block read on its own, from any place in it.
// The block's clock event: its thread, its round, the count of the
// thread's events before it, its reading, and its size (the events start
// after it).
struct BlockHead {
  std::uint32_t thread = 0;
  std::uint64_t round = 0;
  std::uint64_t before = 0;
  std::int64_t ticks = 0;
  std::int64_t ns = 0;
  std::size_t size = 0;
};

// The clock event `size` bytes at `data` start with (a block from its
// start, the first block from after the header); false where there is none
// yet.
bool ReadBlockHead(const char* data, std::size_t size, BlockHead& head);

// A block's complete events from a place on, with their times in ticks and
// each end in place as a result event after its callback. `end` and
// `ticks` are where they end and the time of the last, to read on from. A
// last event whose end is in place and not yet written starts at `openAt`
// (after `openTicks`); it may still end there.
struct BlockEvents {
  std::vector<Event> events;
  std::size_t end = 0;
  std::int64_t ticks = 0;
  bool open = false;
  std::size_t openAt = 0;
  std::int64_t openTicks = 0;
};

// The events of the block of `size` bytes at `data` (`data` as for
// ReadBlockHead) from byte `from` on, the time of the event before it being
// `ticks`.
BlockEvents ReadBlockEvents(const char* data, std::size_t size,
                            std::size_t from, std::int64_t ticks);

// A thread's next event in order put in its place among the thread's calls,
// `open` (the numbers of the calls still open, the innermost last): its
// depth and link; a call or callback opens, a result closes.
void PlaceInThread(Event& event, std::vector<std::int64_t>& open);

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_READ_H_
