// SPDX-License-Identifier: Apache-2.0
// The reading of one block of the trace layer's binary record, and the
// clock that turns its ticks into nanoseconds: the parts of the record's
// reader (record_read.h) that know the bytes.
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

// How a block's events end: at its end marker or the record's end, inside
// an event where the record ends (cut), or in bytes that are no event.
enum class BlockEnd { kEnd, kCut, kBroken };

// One block read: its thread, round and clock reading, and how it ended.
struct Block {
  bool clocked = false;
  std::uint32_t thread = 0;
  std::uint64_t round = 0;
  std::int64_t ticks = 0;
  std::int64_t ns = 0;
  BlockEnd end = BlockEnd::kEnd;
  // Where reading stopped, from the block's first byte.
  std::size_t stoppedAt = 0;
};

// Reads block `index`, whose bytes (`size` of them, up to a whole block)
// start at `bytes`, appending its events to `events`: a callback that
// ended in place is followed by its result.
Block ReadBlock(const unsigned char* bytes, std::size_t size, std::size_t index,
                std::vector<Event>& events);

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_BLOCK_H_
