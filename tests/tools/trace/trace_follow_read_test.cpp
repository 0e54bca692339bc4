// SPDX-License-Identifier: Apache-2.0
// The follower of a record being written, on records made by hand and
// changed between its reads as the layer changes them: a window's copy
// half written, an end written in place later, a window begun over past
// what the follower read, a window a new thread takes over, and threads
// merged by time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "trace_records.h"
#include "vekpm/record/follow.h"
#include "vekpm/record/record.h"
#include "vekpm/scenario/scenario.h"

namespace {

namespace r = vek_trace_record;
using Bytes = std::vector<unsigned char>;

// What a read hands out of an event: its kind, thread and key.
struct Seen {
  r::Kind kind;
  std::uint32_t thread;
  std::uint64_t key;
  bool operator==(const Seen& other) const {
    return kind == other.kind && thread == other.thread && key == other.key;
  }
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "{kind " << static_cast<int>(seen.kind) << ", thread " << seen.thread
       << ", key " << seen.key << "}";
}

Seen Call(std::uint32_t thread, std::uint64_t key) {
  return Seen{r::Kind::kCall, thread, key};
}

// A thread's block: its clock event, then a call for each key, one tick
// apart from the block's clock reading on (or at the times given).
Bytes ThreadRun(std::uint32_t thread, std::uint64_t round, std::uint64_t before,
                const std::vector<std::uint64_t>& keys,
                std::vector<std::int64_t> times = {}) {
  Bytes bytes = vek_trace_test::ClockBytes(thread, round, before);
  std::int64_t previous = 1000 * static_cast<std::int64_t>(round + 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::int64_t at = times.empty() ? previous + 1 : times[i];
    const Bytes event = vek_trace_test::EventBytes(
        r::Kind::kCall, keys[i], "", r::Op::kSetRequest, at, previous);
    bytes.insert(bytes.end(), event.begin(), event.end());
    previous = at;
  }
  return bytes;
}

class Follower : public testing::Test {
 protected:
  Follower() : record(vek_trace_test::RecordOf({Bytes(), Bytes(), Bytes()})) {
    Write();
  }

  // Block `index` holds `bytes` and zeros after them.
  void Put(std::size_t index, const Bytes& bytes) {
    std::fill(record.begin() + Offset(index),
              record.begin() + Offset(index + 1), 0);
    std::copy(bytes.begin(), bytes.end(), record.begin() + Offset(index));
    Write();
  }
  void Write() {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(record.data()),
              static_cast<std::streamsize>(record.size()));
  }
  std::vector<Seen> Read(vekpm::RecordFollower& follower, bool last = false) {
    std::vector<Seen> seen;
    follower.Read(last, [&seen](r::Event& event) {
      seen.push_back(Seen{event.kind, event.thread, event.key});
    });
    return seen;
  }
  static std::ptrdiff_t Offset(std::size_t index) {
    return static_cast<std::ptrdiff_t>(index * r::kBlockBytes);
  }

  vek_trace_test::TempFolder folder;
  const std::string path = folder / "followed.vektrace";
  Bytes record;
};

TEST_F(Follower, AWindowsCopyHalfWrittenIsReadOnlyOnceTheWindowMovedOn) {
  Put(1, ThreadRun(1, 0, 0, {1, 2, 3}));
  // The copy's write has reached the second event's header byte only.
  Bytes half = ThreadRun(1, 0, 0, {1, 2});
  half.resize(half.size() - 5);
  Put(2, half);
  vekpm::RecordFollower follower(path);
  EXPECT_EQ(Read(follower),
            (std::vector<Seen>{Call(1, 1), Call(1, 2), Call(1, 3)}));
  // The copy is whole, with one event more; the window begun over.
  Put(2, ThreadRun(1, 0, 0, {1, 2, 3, 4}));
  Put(1, ThreadRun(1, 1, 4, {5}));
  EXPECT_EQ(Read(follower), (std::vector<Seen>{Call(1, 4), Call(1, 5)}));
  EXPECT_EQ(Read(follower, true), std::vector<Seen>());
}

TEST_F(Follower, AnEndWrittenInPlaceAfterTheReadIsHandedOutAsAResult) {
  Bytes block = ThreadRun(1, 0, 0, {1});
  const std::size_t callback = block.size();
  // A callback one tick after the call, with room for its end in place.
  const Bytes event = {
      r::HeaderByte(r::Kind::kCallback, r::Op::kOnStateChanged),
      r::kFieldEnd,
      1,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0};
  block.insert(block.end(), event.begin(), event.end());
  Put(1, block);
  vekpm::RecordFollower follower(path);
  EXPECT_EQ(Read(follower),
            (std::vector<Seen>{Call(1, 1), Seen{r::Kind::kCallback, 1, 0}}));
  EXPECT_EQ(Read(follower), std::vector<Seen>());
  // The callback returns: its end and the byte that says it is written.
  r::PutRaw32(block.data() + callback + 6, 3);
  block[callback + 10] = 1;
  Put(1, block);
  EXPECT_EQ(Read(follower), (std::vector<Seen>{Seen{r::Kind::kResult, 1, 0}}));
}

TEST_F(Follower, AWindowBegunOverPastWhatWasReadSaysHowManyEventsWereMissed) {
  Put(1, ThreadRun(1, 0, 0, {1}));
  vekpm::RecordFollower follower(path);
  EXPECT_EQ(Read(follower), (std::vector<Seen>{Call(1, 1)}));
  // Four rounds later, after 50 events; the rounds between are gone.
  Put(1, ThreadRun(1, 5, 50, {51}));
  std::vector<Seen> seen = Read(follower);
  const std::vector<Seen> more = Read(follower);
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_EQ(seen,
            (std::vector<Seen>{Seen{r::Kind::kWrapped, 1, 49}, Call(1, 51)}));
}

TEST_F(Follower, AThreadThatTakesOverAWindowIsReadAfterTheOneThatEnded) {
  Put(1, ThreadRun(1, 0, 0, {1, 2}));
  vekpm::RecordFollower follower(path);
  EXPECT_EQ(Read(follower), (std::vector<Seen>{Call(1, 1), Call(1, 2)}));
  Bytes block = ThreadRun(1, 0, 0, {1, 2});
  const Bytes next = ThreadRun(2, 0, 0, {3});
  block.insert(block.end(), next.begin(), next.end());
  Put(1, block);
  EXPECT_EQ(Read(follower), (std::vector<Seen>{Call(2, 3)}));
  EXPECT_EQ(follower.Threads(), 2U);
}

TEST_F(Follower, TheEventsOfOneReadAreMergedByTimeEachThreadInItsOrder) {
  Put(1, ThreadRun(1, 0, 0, {1, 3}, {1001, 1003}));
  Put(2, ThreadRun(2, 0, 0, {2, 4}, {1002, 1004}));
  vekpm::RecordFollower follower(path);
  EXPECT_EQ(Read(follower), (std::vector<Seen>{Call(1, 1), Call(2, 2),
                                               Call(1, 3), Call(2, 4)}));
  // Later events come in their thread's order, whatever the other's times.
  Put(2, ThreadRun(2, 0, 0, {2, 4, 6}, {1002, 1004, 1006}));
  Put(1, ThreadRun(1, 0, 0, {1, 3, 5}, {1001, 1003, 1005}));
  EXPECT_EQ(Read(follower), (std::vector<Seen>{Call(1, 5), Call(2, 6)}));
}

// What the follower cannot follow is refused, exit 3 and a reason, before
// any read: a folder, a missing file, JSON Lines, a record of another
// format version.
TEST_F(Follower, RefusesWhatIsNoRecordTheLayerWrites) {
  const std::string jsonl = folder / "record.jsonl";
  std::ofstream(jsonl) << "{\"kind\":\"start\",\"seq\":0}\n";
  const std::string old = folder / "old.vektrace";
  Bytes bytes = record;
  bytes[offsetof(r::Header, version)] ^= 0x7f;
  std::ofstream(old, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const struct {
    std::string path;
    const char* says;
  } kCases[] = {
      {folder / "", "a directory, not a record"},
      {folder / "missing.vektrace", "no such file"},
      {jsonl, "not a record the trace layer is writing"},
      {old, "not a record (a trace record of version "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    try {
      vekpm::RecordFollower follower(c.path);
      ADD_FAILURE() << "followed";
    } catch (const vekpm::RecordError& error) {
      EXPECT_EQ(error.status(), vekpm::kExitLibrary);
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
