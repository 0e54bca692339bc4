// SPDX-License-Identifier: Apache-2.0
// The record's bytes at their edges, made by hand: times near 2^32 ticks,
// an event that runs into its block's end, clock readings that disagree.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "record_format.h"
#include "record_read.h"
#include "trace_records.h"

namespace vek_trace_test {
namespace {

namespace r = vek_trace_record;

r::ReadEvents Read(const std::vector<unsigned char>& record, std::size_t size) {
  return r::ReadRecord(reinterpret_cast<const char*>(record.data()), size);
}

void Append(std::vector<unsigned char>& block,
            const std::vector<unsigned char>& event) {
  block.insert(block.end(), event.begin(), event.end());
}

// A call and its result, the call `delta` ticks after the block's clock
// event (at 1000) and the result 5 after it: each keeps its time exactly,
// and nothing is torn, just below, at and above 2^32 ticks.
TEST(TraceRecordTimes, DeltasAroundTwoToThe32ReadExactly) {
  const std::int64_t kTwo32 = std::int64_t{1} << 32;
  for (const std::int64_t delta :
       {kTwo32 - 2, kTwo32 - 1, kTwo32, kTwo32 + 1, std::int64_t{1}}) {
    SCOPED_TRACE(delta);
    std::vector<unsigned char> block = ClockBytes(1, 0);
    const std::int64_t call = 1000 + delta;
    Append(block,
           EventBytes(r::Kind::kCall, 0, "", r::Op::kSetRequest, call, 1000));
    Append(block, EventBytes(r::Kind::kResult, 0, "", r::Op::kSetRequest,
                             call + 5, call));
    const std::vector<unsigned char> record = RecordOf({block});
    const r::ReadEvents read = Read(record, record.size());
    EXPECT_EQ(read.torn, 0u);
    EXPECT_FALSE(read.cut);
    ASSERT_EQ(read.events.size(), 2u);
    EXPECT_EQ(read.events[0].timeNs, call);
    EXPECT_EQ(read.events[1].timeNs, call + 5);
    EXPECT_EQ(read.events[1].link, 0);
  }
}

// An event that runs into its block's own end was torn (the writer never
// writes past a window's end), whether blocks follow or the record ends
// there; a record that ends inside a block is cut. The events before it,
// and those of the blocks after it, are read.
TEST(TraceRecordEnds, AnEventRunningIntoItsBlocksEndIsTornNotCut) {
  const std::string message(200, 'x');
  std::vector<unsigned char> full = ClockBytes(1, 0);
  std::size_t whole = 0;
  while (full.size() < r::kBlockBytes) {
    Append(full, EventBytes(r::Kind::kError, 0, message));
    ++whole;
  }
  --whole;  // the last one runs past the block's end
  ASSERT_GT(full.size(), r::kBlockBytes);
  full.resize(r::kBlockBytes);
  std::vector<unsigned char> next = ClockBytes(2, 0);
  Append(next, EventBytes(r::Kind::kLost, 3));
  const struct {
    const char* name;
    bool blockAfter;
    std::size_t cutBefore;  // bytes cut off the record's end
    std::size_t torn;
    bool cut;
    std::size_t events;
  } kCases[] = {
      {"blocks after it", true, 0, 1, false, whole + 1},
      {"the record ends with it", false, 0, 1, false, whole},
      {"the record cut inside it", false, 3, 0, true, whole},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> record =
        c.blockAfter ? RecordOf({full, next}) : RecordOf({full});
    const r::ReadEvents read = Read(record, record.size() - c.cutBefore);
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.torn, c.torn);
    EXPECT_EQ(read.cut, c.cut);
    EXPECT_EQ(read.events.size(), c.events);
  }
}

// The clock event of a block: `ticks` read beside `ns`.
std::vector<unsigned char> ClockAt(std::uint32_t thread, std::int64_t ticks,
                                   std::int64_t ns) {
  std::vector<unsigned char> bytes(r::kMaxClockBytes);
  unsigned char* at = bytes.data();
  *at++ = r::HeaderByte(r::Kind::kClock, r::Op::kNone);
  at = r::PutNumber(at, thread);
  at = r::PutNumber(at, 0);
  at = r::PutNumber(at, 0);
  at = r::PutRaw64(at, static_cast<std::uint64_t>(ticks));
  at = r::PutRaw64(at, static_cast<std::uint64_t>(ns));
  bytes.resize(static_cast<std::size_t>(at - bytes.data()));
  return bytes;
}

// Ticks are converted from the nearest clock reading before them, of any
// thread. Where two readings disagree, a thread's times still never run
// backwards: its result never comes before its call.
TEST(TraceRecordTimes, AThreadsTimesNeverRunBackwardsAcrossReadings) {
  for (const std::int64_t apart : {-500, -1, 0, 1, 500}) {
    SCOPED_TRACE(apart);
    // Thread 1 reads the clock at tick 1000; thread 2 at tick 1100, its
    // nanoseconds `apart` from what thread 1's reading makes of it.
    std::vector<unsigned char> first = ClockAt(1, 1000, 1000);
    Append(first,
           EventBytes(r::Kind::kCall, 0, "", r::Op::kSetRequest, 1090, 1000));
    Append(first,
           EventBytes(r::Kind::kResult, 0, "", r::Op::kSetRequest, 1110, 1090));
    std::vector<unsigned char> second = ClockAt(2, 1100, 1100 + apart);
    Append(second, EventBytes(r::Kind::kCall, 0, "", r::Op::kGetDeviceState,
                              1105, 1100));
    const std::vector<unsigned char> record = RecordOf({first, second}, 1.0);
    const r::ReadEvents read = Read(record, record.size());
    ASSERT_EQ(read.events.size(), 3u);
    const std::int64_t least = std::numeric_limits<std::int64_t>::min();
    std::int64_t last[3] = {least, least, least};
    for (const r::Event& event : read.events) {
      ASSERT_LT(event.thread, 3u);
      EXPECT_GE(event.timeNs, last[event.thread]) << event.seq;
      last[event.thread] = event.timeNs;
    }
  }
}

}  // namespace
}  // namespace vek_trace_test
