// SPDX-License-Identifier: Apache-2.0
// A record a long-running host can keep: bounded to a size and holding the
// newest events, cut to its events however a host ends short of a crash,
// and one record for each load of the layer in a process.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "record_format.h"
#include "record_read.h"
#include "trace_records.h"
#include "trace_support.h"
#include "vek/interfaces.h"

namespace vek_trace_test {
namespace {

namespace fs = std::filesystem;
namespace r = vek_trace_record;

// The events a record holds (lost and overwritten ones aside), and the
// count of those overwritten.
struct Kept {
  std::size_t events = 0;
  long overwritten = 0;
  std::size_t orphans = 0;  // results whose call was overwritten
};

Kept KeptIn(const std::vector<r::Event>& events) {
  Kept kept;
  for (const r::Event& event : events) {
    if (event.kind == r::Kind::kWrapped) {
      kept.overwritten += static_cast<long>(event.key);
    } else {
      ++kept.events;
    }
    if (event.kind == r::Kind::kResult && event.callLost) {
      ++kept.orphans;
    }
  }
  return kept;
}

class TraceBounds : public TraceSafety {
 protected:
  void TearDown() override { SetEnvironment("VEK_TRACE_LIMIT", ""); }
};

// A killed host's bounded record is at most its limit, reads without a
// torn block, holds the newest calls, and counts what it overwrote: with
// the events it kept, as many as the same run unbounded has.
TEST_F(TraceBounds, ABoundedRecordKeepsTheNewestEventsOfAKilledHost) {
  const struct {
    long calls;
    const char* limit;
    std::uintmax_t bytes;
  } kCases[] = {
      {100000, "1M", std::uintmax_t{1} << 20},  // 400,000 events
      {20000, "64k", std::uintmax_t{64} << 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    SetEnvironment("VEK_TRACE_LIMIT", "");
    const std::string unbounded = folder / "unbounded.vektrace";
    fs::rename(KilledHostRecord(c.calls), unbounded);
    const Kept whole = KeptIn(RecordEvents(unbounded));
    fs::remove(unbounded);
    ASSERT_EQ(whole.overwritten, 0);
    SetEnvironment("VEK_TRACE_LIMIT", c.limit);
    const std::string record = KilledHostRecord(c.calls);
    EXPECT_LE(fs::file_size(record), c.bytes);
    const std::string bytes = ReadBytes(record);
    const r::ReadEvents read = r::ReadRecord(bytes.data(), bytes.size());
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.torn, 0u);
    EXPECT_FALSE(read.closed);
    const std::vector<r::Event>& events = read.events;
    const Kept kept = KeptIn(events);
    EXPECT_GT(kept.overwritten, 0);
    EXPECT_EQ(kept.events + static_cast<std::size_t>(kept.overwritten),
              whole.events);
    // The start is kept, and so is the last call.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, r::Kind::kStart);
    const r::Event* lastCall = nullptr;
    for (const r::Event& event : events) {
      if (event.kind == r::Kind::kCall && event.op == r::Op::kSetRequest) {
        lastCall = &event;
      }
    }
    ASSERT_NE(lastCall, nullptr);
    EXPECT_EQ(lastCall->a[1], (c.calls - 1) % 7 - 3);
    EXPECT_LE(kept.orphans, 2u);
  }
}

// However a host ends short of a crash, with its views still held, the
// record holds its events and no more than its one window beyond them;
// bounded or not.
TEST_F(TraceBounds, AHostEndingWithItsViewsHeldLeavesItsEventsOnly) {
  for (const char* limit : {"", "64K"}) {
    for (const char* how : {"held", "thread", "unload"}) {
      SCOPED_TRACE(std::string(how) + " " + limit);
      SetEnvironment("VEK_TRACE_LIMIT", limit);
      const std::string record =
          folder / (std::string(how) + limit + ".vektrace");
      TraceTo(record);
      const Ran ran =
          RunHost({VEK_TRACE_HOST, VEK_TRACE_LAYER, "ends", "10", how});
      EXPECT_EQ(ran.exitCode, 0);
      // The header's block and the thread's window.
      EXPECT_LE(fs::file_size(record), 2 * r::kBlockBytes);
      const std::vector<std::string> lines = RecordLines(record);
      EXPECT_EQ(CountLines(lines, "call", "SetRequest"), 10u);
      EXPECT_EQ(CountLines(lines, "result", "SetRequest"), 10u);
      // The record says it is closed, for a reader that follows it.
      const std::string bytes = ReadBytes(record);
      EXPECT_TRUE(r::ReadRecord(bytes.data(), bytes.size()).closed);
    }
  }
}

// Each load of the layer in one process opens a record of its own: "%n"
// is the load's number, and without it a later load adds ".N" before the
// name's extension.
TEST_F(TraceBounds, EachLoadOfTheLayerInAProcessHasARecordOfItsOwn) {
  const struct {
    const char* pattern;
    const char* names[3];
  } kCases[] = {
      {"each.vektrace",
       {"each.vektrace", "each.1.vektrace", "each.2.vektrace"}},
      {"load-%n.vektrace",
       {"load-0.vektrace", "load-1.vektrace", "load-2.vektrace"}},
      {"plain", {"plain", "plain.1", "plain.2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    TraceTo(folder / c.pattern);
    for (int load = 0; load < 3; ++load) {
      Loaded layer(VEK_TRACE_LAYER);
      auto* client = layer.Obtain<VEKPowerStateServiceClient>();
      ASSERT_NE(client, nullptr);
      EXPECT_EQ(client->SetRequest(12345, load), STATUS_NOT_FOUND);
      client->Release();
    }
    for (int load = 0; load < 3; ++load) {
      const std::vector<std::string> lines =
          RecordLines(folder / c.names[load]);
      ASSERT_FALSE(lines.empty()) << c.names[load];
      EXPECT_NE(lines.front().find("\"kind\":\"start\""), std::string::npos);
      EXPECT_EQ(CountLines(lines, "call", "SetRequest"), 1u);
      EXPECT_NE(lines.back().find("\"op\":\"Release\""), std::string::npos);
    }
  }
}

// A name that a file of another process holds turns the later loads'
// tracing off too, and the file stays as it was.
TEST_F(TraceBounds, ALaterLoadNeverTakesAnotherProcesssFile) {
  const std::string record = folder / "other.vektrace";
  TraceTo(record);
  {
    Loaded layer(VEK_TRACE_LAYER);
    layer.Obtain<VEKPowerStateServiceClient>()->Release();
  }
  // Another process's record at the second load's name.
  const std::string taken = folder / "other.1.vektrace";
  fs::copy_file(record, taken);
  std::string bytes = ReadBytes(taken);
  bytes[offsetof(r::Header, process)] ^= 1;
  {
    std::ofstream out(taken, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    ASSERT_NE(client, nullptr);
    client->Release();
  }
  EXPECT_EQ(ReadBytes(taken), bytes);
  EXPECT_FALSE(fs::exists(folder / "other.2.vektrace"));
}

#if !defined(_WIN32)
// A thread's window goes on to the next thread when it ends, so the record
// follows the events, not the number of threads that ever called: each
// thread's call and result are there, in order, and one-call threads take
// about 60 bytes each, not a block. Bounded or not.
TEST_F(TraceBounds, ThreadsThatEndHandTheirWindowsOn) {
  constexpr long kThreads = 20000;
  for (const char* limit : {"", "2M"}) {
    SCOPED_TRACE(limit);
    SetEnvironment("VEK_TRACE_LIMIT", limit);
    const std::string record = folder / (std::string("threads") + limit);
    TraceTo(record);
    const Ran ran = RunHost(
        {VEK_TRACE_HOST, VEK_TRACE_LAYER, "threads", std::to_string(kThreads)});
    EXPECT_EQ(ran.exitCode, 0);
    EXPECT_LT(fs::file_size(record), std::uintmax_t{4} << 20);
    const std::string bytes = ReadBytes(record);
    const r::ReadEvents read = r::ReadRecord(bytes.data(), bytes.size());
    EXPECT_EQ(read.torn, 0u);
    std::set<std::uint32_t> threads;
    std::size_t calls = 0;
    for (const r::Event& event : read.events) {
      if (event.op != r::Op::kSetRequest) {
        continue;
      }
      if (event.kind == r::Kind::kCall) {
        ++calls;
        EXPECT_TRUE(threads.insert(event.thread).second) << event.thread;
      } else if (event.kind == r::Kind::kResult) {
        ASSERT_GE(event.link, 0);
        EXPECT_EQ(read.events[static_cast<std::size_t>(event.link)].thread,
                  event.thread);
      }
    }
    EXPECT_EQ(calls, static_cast<std::size_t>(kThreads));
  }
}
#endif

}  // namespace
}  // namespace vek_trace_test
