// SPDX-License-Identifier: Apache-2.0
// The reading of one block of the trace layer's binary record, and the
// clock that turns its ticks into nanoseconds: the parts of the record's
// reader (record_read.h) that know the bytes. A block is read whole (by the
// reader of a record), or from its clock event and then from any place in
// it (by a reader that follows a record while it is written; record_format.h
// says why that is safe).
#ifndef VEK_TRACE_RECORD_BLOCK_H_
#define VEK_TRACE_RECORD_BLOCK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "record_format.h"
#include "record_read.h"

namespace vek_trace_record {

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

// A clock event: its thread, its round, the count of the thread's events
// before it, its reading, and where the events after it start.
struct BlockHead {
  std::uint32_t thread = 0;
  std::uint64_t round = 0;
  std::uint64_t before = 0;
  std::int64_t ticks = 0;
  std::int64_t ns = 0;
  std::size_t size = 0;
};

// How a block's events end: at its end marker or the record's end, at the
// clock event of another thread's run, where the bytes end inside an event
// (cut, where the record ends inside the block; else the block is torn),
// or in bytes that are no event.
enum class BlockEnd { kEnd, kClock, kCut, kBroken };

// The clock event `size` bytes at `data` start with (a block from its
// start, the first block from after the header); false where there is none
// yet, and `stop` (where given) says why. `head.size` is its own size.
bool ReadBlockHead(const char* data, std::size_t size, BlockHead& head,
                   BlockEnd* stop = nullptr);

// A block's complete events from a place on, with their times in ticks and
// each end in place as a result event after its callback. `end` is where
// they end, and `stop` says what is there.
struct BlockEvents {
  std::vector<Event> events;
  std::size_t end = 0;
  BlockEnd stop = BlockEnd::kEnd;
};

// The events of the block of `size` bytes at `data` (`data` as for
// ReadBlockHead) from byte `from` on, the time of the event before it being
// `ticks`.
BlockEvents ReadBlockEvents(const char* data, std::size_t size,
                            std::size_t from, std::int64_t ticks);
// The same, adding the events to those `read` holds: a reader of many
// blocks uses their room again.
void ReadBlockEvents(const char* data, std::size_t size, std::size_t from,
                     std::int64_t ticks, BlockEvents& read);

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_BLOCK_H_
