// SPDX-License-Identifier: Apache-2.0
// The trace layer left installed in a real host: the record survives the
// host's death, is read when cut at any byte, never replaces or follows an
// existing name, and a set-user-id host ignores the layer's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "record_format.h"
#include "trace_records.h"
#include "trace_support.h"
#include "vek/interfaces.h"

namespace vek_trace_test {
namespace {

namespace fs = std::filesystem;
namespace r = vek_trace_record;

// Enough calls to fill many blocks and more than one segment of the file.
TEST_F(TraceSafety, EveryCallThatReturnedIsInTheRecordOfAKilledHost) {
  for (const long calls : {1L, 20000L}) {
    SCOPED_TRACE(calls);
    const std::string record = KilledHostRecord(calls);
    const std::string bytes = ReadBytes(record);
    const vek_trace_record::ReadEvents read =
        vek_trace_record::ReadRecord(bytes.data(), bytes.size());
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.torn, 0u);
    const std::vector<r::Event>& events = read.events;
    EXPECT_EQ(CountEvents(events, r::Kind::kCall, r::Op::kSetRequest),
              static_cast<std::size_t>(calls));
    EXPECT_EQ(CountEvents(events, r::Kind::kResult, r::Op::kSetRequest),
              static_cast<std::size_t>(calls));
    // Attach and Register tell the provider too.
    EXPECT_EQ(CountEvents(events, r::Kind::kResult, r::Op::kOnStateChanged),
              static_cast<std::size_t>(calls) + 2);
    const r::Event* lastCall = nullptr;
    for (const r::Event& event : events) {
      if (event.kind == r::Kind::kCall && event.op == r::Op::kSetRequest) {
        lastCall = &event;
      }
    }
    ASSERT_NE(lastCall, nullptr);
    EXPECT_EQ(lastCall->a[1], (calls - 1) % 7 - 3);
  }
}

// Each thread's events keep their order; the threads' events are merged by
// time, numbered in that order, and a result names the call it ends on its
// own thread. An event more than 2^32 ticks after the one before it keeps
// its time.
TEST(TraceRecordOrder, ThreadsAreMergedByTimeAndNestedPerThread) {
  namespace r = vek_trace_record;
  const auto block =
      [](std::uint32_t thread,
         const std::vector<std::pair<r::Kind, std::int64_t>>& events) {
        std::vector<unsigned char> bytes = ClockBytes(thread, 0);
        std::int64_t previous = 1000;  // the clock event's ticks
        for (const auto& event : events) {
          const auto more = EventBytes(event.first, 0, "", r::Op::kSetRequest,
                                       event.second, previous);
          bytes.insert(bytes.end(), more.begin(), more.end());
          previous = event.second;
        }
        return bytes;
      };
  const std::int64_t far = 1000 + (std::int64_t{1} << 33);
  const std::vector<unsigned char> record =
      RecordOf({block(1, {{r::Kind::kCall, 1010}, {r::Kind::kResult, 1040}}),
                block(2, {{r::Kind::kCall, 1020},
                          {r::Kind::kResult, 1030},
                          {r::Kind::kCall, far},
                          {r::Kind::kResult, far + 1}})});
  const ReadLines read = ExportLines(record.data(), record.size());
  const std::vector<std::string>& lines = read.lines;
  EXPECT_EQ(read.error, "");
  ASSERT_EQ(lines.size(), 6u);
  const struct {
    const char* kind;
    int thread;
    std::int64_t time;
    const char* of;
  } kExpected[] = {
      {"call", 1, 1010, nullptr}, {"call", 2, 1020, nullptr},
      {"result", 2, 1030, "1"},   {"result", 1, 1040, "0"},
      {"call", 2, far, nullptr},  {"result", 2, far + 1, "4"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& expected = kExpected[i];
    const std::string start = std::string("{\"kind\":\"") + expected.kind +
                              "\",\"seq\":" + std::to_string(i) +
                              ",\"time_ns\":" + std::to_string(expected.time) +
                              ",\"thread\":" + std::to_string(expected.thread) +
                              ",\"depth\":0,";
    EXPECT_EQ(lines[i].rfind(start, 0), 0u) << lines[i];
    if (expected.of != nullptr) {
      EXPECT_NE(lines[i].find(std::string("\"of\":") + expected.of + ","),
                std::string::npos)
          << lines[i];
    }
  }
}

// A thread's window is appended to the file when full and then written
// over from its start, so a record holds a block's events twice: in the
// appended block, and in the window until it is begun over (a process
// killed in between leaves both whole). Each event is read once, and what
// the window still holds after its new events is not read.
TEST(TraceRecordCopies, AnEventAndItsTextKeptTwiceReadOnce) {
  namespace r = vek_trace_record;
  const std::string message(100, 'm');
  std::vector<unsigned char> first = ClockBytes(1, 0);
  for (const auto& event : {EventBytes(r::Kind::kError, 0, message),
                            EventBytes(r::Kind::kLost, 5)}) {
    first.insert(first.end(), event.begin(), event.end());
  }
  // The window begun over: round 1's events, then the zero that ends
  // them, then what is left of round 0.
  std::vector<unsigned char> window = first;
  std::vector<unsigned char> second = ClockBytes(1, 1, 2);
  const auto lost = EventBytes(r::Kind::kLost, 7);
  second.insert(second.end(), lost.begin(), lost.end());
  second.push_back(0);
  std::copy(second.begin(), second.end(), window.begin());
  // Blocks 1 and 3 the appended copies of round 0, block 2 the window.
  const std::vector<unsigned char> record = RecordOf({first, window, first});
  const ReadLines read = ExportLines(record.data(), record.size());
  const std::vector<std::string>& lines = read.lines;
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.torn, 0u);
  EXPECT_FALSE(read.cut);
  // As many as the first pass counts.
  ASSERT_EQ(r::RecordStream(reinterpret_cast<const char*>(record.data()),
                            record.size())
                .Events(),
            3u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"kind\":\"error\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"message\":\"" + message + "\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"seq\":1,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"count\":5"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"seq\":2,"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("\"count\":7"), std::string::npos) << lines[2];
}

// Cut at every byte, the record reads as the events complete before the
// cut, in order, and the decoder says where it was cut.
TEST_F(TraceSafety, ARecordCutAtAnyByteReadsAsTheEventsBeforeTheCut) {
  const std::string record = KilledHostRecord(30);
  const std::string bytes = ReadBytes(record);
  const std::vector<r::Event> whole = RecordEvents(record);
  // One thread wrote it: its events follow each other in the first block
  // after the header's.
  const std::size_t used = 2 * vek_trace_record::kBlockBytes;
  ASSERT_LE(used, bytes.size());
  std::size_t previous = 0;
  std::size_t cuts = 0;
  for (std::size_t cut = 1; cut <= used; ++cut) {
    const r::ReadEvents decoded = r::ReadRecord(bytes.data(), cut);
    const std::size_t events = decoded.events.size();
    ASSERT_EQ(decoded.error, "") << cut;
    // Cut in the header, or inside the events: the rest is ignored.
    if (cut < vek_trace_record::kHeaderBytes) {
      ASSERT_TRUE(decoded.cut) << cut;
    } else if (cut <= vek_trace_record::kBlockBytes || events == whole.size()) {
      ASSERT_FALSE(decoded.cut) << cut;
    }
    if (decoded.cut && cut >= vek_trace_record::kHeaderBytes) {
      ASSERT_LE(decoded.cutAt, cut) << cut;
      ASSERT_GE(decoded.cutAt, vek_trace_record::kBlockBytes) << cut;
      ++cuts;
    }
    ASSERT_GE(events, previous) << cut;
    previous = events;
    ASSERT_LE(events, whole.size()) << cut;
    for (std::size_t i = 0; i < events; ++i) {
      ASSERT_TRUE(SameEvent(decoded.events[i], whole[i])) << cut << " " << i;
    }
  }
  EXPECT_GT(cuts, 0u);
  EXPECT_EQ(previous, whole.size());
}

// An event's time is the monotonic clock's, in nanoseconds (the layer
// counts cycles and converts them): every event of a host's run falls
// within the run, in order on its thread.
TEST_F(TraceSafety, EventTimesAreTheMonotonicClocksNanoseconds) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = now();
  const std::string record = KilledHostRecord(2000);
  const std::int64_t after = now();
  const std::vector<std::string> lines = RecordLines(record);
  ASSERT_GT(lines.size(), 8000u);
  std::int64_t previous = before;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("\"time_ns\":");
    ASSERT_NE(at, std::string::npos) << line;
    const std::int64_t time = std::stoll(line.substr(at + 10));
    ASSERT_GE(time, previous) << line;
    ASSERT_LE(time, after) << line;
    previous = time;
  }
}

// A record with any byte of its events changed still reads: as events,
// a cut or a broken block, never a crash (the sanitizer legs watch the
// reads). Every byte of the events is set to a few values in turn.
TEST_F(TraceSafety, ARecordWithAnyByteChangedStillReads) {
  const std::string record = KilledHostRecord(30);
  std::string bytes = ReadBytes(record);
  const std::size_t used = 2 * vek_trace_record::kBlockBytes;
  ASSERT_LE(used, bytes.size());
  bytes.resize(used);
  std::size_t decoded = 0;
  // The 30 calls' events, with the paths in the start event, fill less.
  const std::size_t events = vek_trace_record::kBlockBytes + 2048;
  for (std::size_t at = vek_trace_record::kBlockBytes; at < events; ++at) {
    const char kept = bytes[at];
    for (const int value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      bytes[at] = static_cast<char>(value);
      const vek_trace_record::ReadEvents read =
          vek_trace_record::ReadRecord(bytes.data(), bytes.size());
      ASSERT_EQ(read.error, "") << at;
      ASSERT_LE(read.events.size(), bytes.size()) << at;
      ++decoded;
    }
    bytes[at] = kept;
  }
  EXPECT_EQ(decoded, 5 * 2048u);
}

#if !defined(_WIN32)
// A record whose file cannot grow (here: past a file size limit) drops
// events and counts them: the events kept and the lost counts add up to
// the events of the same run unlimited, and the host sees no difference.
TEST_F(TraceSafety, EventsThatFindNoRoomAreCountedAsLost) {
  // More events than fit in the first segment of the file (4 MiB), whose
  // room the record takes when it is created, and in the limit after it.
  constexpr long kCalls = 200000;
  const auto events = [this](const char* name, const char* limit) {
    const std::string record = folder / name;
    TraceTo(record);
    const Ran ran = RunHost({VEK_TRACE_HOST, VEK_TRACE_LAYER, "limited",
                             std::to_string(kCalls), limit});
    EXPECT_EQ(ran.exitCode, 0);
    std::size_t kept = 0;
    long lost = 0;
    const std::vector<r::Event> read = RecordEvents(record);
    // Every call the record kept keeps its result.
    for (const r::Op op : {r::Op::kSetRequest, r::Op::kOnStateChanged}) {
      EXPECT_EQ(CountEvents(read, r::Kind::kResult, op),
                CountEvents(read, r::Kind::kCall, op) +
                    CountEvents(read, r::Kind::kCallback, op))
          << name << " " << r::OpName(op);
    }
    for (const r::Event& event : read) {
      if (event.kind == r::Kind::kLost || event.kind == r::Kind::kWrapped) {
        lost += static_cast<long>(event.key);
      } else {
        ++kept;
      }
    }
    return std::make_pair(kept, lost);
  };
  const auto unlimited = events("unlimited", "100000000");
  const auto limited = events("limited", "4500000");
  EXPECT_EQ(unlimited.second, 0);
  EXPECT_GT(limited.second, 0);
  EXPECT_LT(limited.first, unlimited.first);
  EXPECT_EQ(limited.first + static_cast<std::size_t>(limited.second),
            unlimited.first);
}

// A child forked from a recording host shares the record's mapping and
// file: it records nothing, and its end (with the layer's teardown or
// without) neither cuts the parent's record nor writes into it. The
// child's calls still give the module's outcomes (the host checks them).
TEST_F(TraceSafety, AForkedChildRecordsNothingAndLeavesTheParentsRecord) {
  struct Case {
    long before, inChild, after;
    const char* end;
  } const kCases[] = {
      {1, 1, 1, "exit"},
      {1, 1, 1, "_exit"},
      {300, 2000, 3000, "exit"},
      {300, 2000, 3000, "_exit"},
  };
  for (const Case& c : kCases) {
    const std::string name = std::to_string(c.before) + "-" +
                             std::to_string(c.inChild) + "-" +
                             std::to_string(c.after) + "-" + c.end;
    SCOPED_TRACE(name);
    const std::string record = folder / ("forked-" + name);
    TraceTo(record);
    const Ran ran = RunHost(
        {VEK_TRACE_HOST, VEK_TRACE_LAYER, "fork", std::to_string(c.before),
         std::to_string(c.inChild), std::to_string(c.after), c.end});
    EXPECT_EQ(ran.exitCode, 0) << "signal " << ran.signal;
    const std::string bytes = ReadBytes(record);
    const vek_trace_record::ReadEvents decoded =
        vek_trace_record::ReadRecord(bytes.data(), bytes.size());
    EXPECT_EQ(decoded.error, "");
    EXPECT_FALSE(decoded.cut) << decoded.cutAt;
    EXPECT_EQ(decoded.torn, 0u);
    EXPECT_EQ(bytes.size() % vek_trace_record::kBlockBytes, 0u);
    const std::vector<r::Event>& events = decoded.events;
    const auto parentCalls = static_cast<std::size_t>(c.before + c.after);
    EXPECT_EQ(CountEvents(events, r::Kind::kCall, r::Op::kSetRequest),
              parentCalls);
    EXPECT_EQ(CountEvents(events, r::Kind::kResult, r::Op::kSetRequest),
              parentCalls);
    EXPECT_EQ(CountEvents(events, r::Kind::kCall, r::Op::kGetDeviceState), 0u);
    // Two MakeInstance, AttachProvider, Register and two Release besides.
    std::size_t calls = 0;
    std::size_t lost = 0;
    for (const r::Event& event : events) {
      calls += event.kind == r::Kind::kCall ? 1 : 0;
      lost += event.kind == r::Kind::kLost || event.kind == r::Kind::kWrapped
                  ? 1
                  : 0;
    }
    EXPECT_EQ(calls, parentCalls + 6);
    EXPECT_EQ(lost, 0u);
    // Each event once, numbered without a gap or a repeat.
    for (std::size_t i = 0; i < events.size(); ++i) {
      ASSERT_EQ(events[i].seq, i);
    }
  }
}
#endif

TEST_F(TraceSafety, AnExistingFileOrALinkAtTheRecordPathIsLeftUntouched) {
  const std::string existing = folder / "existing.vektrace";
  const std::string target = folder / "target";
  const std::string link = folder / "link.vektrace";
  std::ofstream(existing) << "kept as it was";
  std::ofstream(target) << "the link's target";
  std::vector<std::string> paths = {existing};
  std::error_code linked;
  fs::create_symlink(target, link, linked);
#if defined(_WIN32)
  if (linked) {
    std::printf("no symbolic link here (%s): the file case only\n",
                linked.message().c_str());
  }
#else
  ASSERT_FALSE(linked) << linked.message();
#endif
  if (!linked) {
    paths.push_back(link);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    TraceTo(path);
    testing::internal::CaptureStderr();
    {
      Loaded layer(VEK_TRACE_LAYER);
      auto* client = layer.Obtain<VEKPowerStateServiceClient>();
      std::int32_t id = 0;
      EXPECT_EQ(client->Register(3, 3, 0, 0, &id), STATUS_OK);
      EXPECT_EQ(id, 256);
      client->Release();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open the record"), std::string::npos) << err;
  }
  EXPECT_EQ(ReadBytes(existing), "kept as it was");
  EXPECT_EQ(ReadBytes(target), "the link's target");
  if (!linked) {
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST_F(TraceSafety, TheRecordIsNewAndItsOwnersWithTheProcessIdInItsName) {
  TraceTo(folder / "record-%p.vektrace");
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    client->Release();
  }
  const std::string pid = std::to_string(ProcessId());
  const std::string record = folder / ("record-" + pid + ".vektrace");
  ASSERT_TRUE(fs::exists(record));
  const std::vector<std::string> lines = RecordLines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(nlohmann::json::parse(lines[0])["pid"], ProcessId()) << lines[0];
#if !defined(_WIN32)
  struct stat info {};
  ASSERT_EQ(stat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

#if defined(__linux__)
// Whether every user may pass through `folder` and each folder above it.
bool EveryoneTraverses(const fs::path& folder) {
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    struct stat info {};
    if (stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

// A new folder another user can reach, wherever the checkout and the run's
// temporary folder lie (either may be private to its owner): made under the
// temporary folder or the nearest folder above it that every user may pass
// through. Empty, with `why` set, where there is none.
fs::path ReachableScratch(std::string& why) {
  std::error_code error;
  fs::path under = fs::temp_directory_path(error);
  if (!error) {
    under = fs::canonical(under, error);
  }
  if (error) {
    under = "/tmp";
  }
  while (!EveryoneTraverses(under)) {
    if (under == under.root_path()) {
      why = "no folder every user may pass through above " + under.string();
      return {};
    }
    under = under.parent_path();
  }
  std::string name = (under / "vek-set-user-id-XXXXXX").string();
  if (mkdtemp(name.data()) == nullptr || chmod(name.c_str(), 0755) != 0) {
    why = "cannot make a folder in " + under.string() + ": " +
          std::strerror(errno);
    return {};
  }
  return name;
}

// A set-user-id host run by another user: the environment is the caller's,
// so the layer loads the module beside itself, not the one named, and
// writes no record. The same host run plainly follows both settings, which
// shows the test would see them followed. The host, the layer and the
// module are copies in a folder that user can reach.
TEST_F(TraceSafety, ASetUserIdHostIgnoresBothVariablesAndRecordsNothing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "making a set-user-id host for another user needs root";
  }
  std::string why;
  const fs::path scratch = ReachableScratch(why);
  if (scratch.empty()) {
    GTEST_SKIP() << why;
  }
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{scratch};
  fs::create_directories(scratch / "decoy");
  fs::create_directories(scratch / "records");
  fs::create_directories(scratch / "lib");
  struct statvfs mount {};
  ASSERT_EQ(statvfs(scratch.c_str(), &mount), 0);
  if ((mount.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << scratch << " is on a mount without set-user-id";
  }
  const fs::path layer = scratch / "lib" / fs::path(VEK_TRACE_LAYER).filename();
  const std::string beside =
      (scratch / "lib" / "libvekpowermanager.so").string();
  fs::copy_file(VEK_TRACE_LAYER, layer);
  fs::copy_file(VEK_TRACE_REAL, beside);
  const fs::path host = scratch / "host";
  const fs::path decoy = scratch / "decoy" / "libvekpowermanager.so";
  fs::copy_file(VEK_TRACE_HOST, host);
  fs::copy_file(VEK_TRACE_REAL, decoy);
  ASSERT_EQ(chown(host.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(host.c_str(), 04755), 0);
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
  ASSERT_EQ(chmod((scratch / "decoy").c_str(), 0755), 0);
  ASSERT_EQ(chmod((scratch / "lib").c_str(), 0755), 0);
  ASSERT_EQ(chmod((scratch / "records").c_str(), 0777), 0);
  SetEnvironment("VEK_TRACE_MODULE", decoy.string());
  SetEnvironment("VEK_TRACE_FILE", (scratch / "records" / "r-%p").string());
  const auto records = [&scratch] {
    return std::distance(fs::directory_iterator(scratch / "records"),
                         fs::directory_iterator());
  };

  const Ran plain = RunHost({host.string(), layer.string(), "probe"});
  ASSERT_EQ(plain.exitCode, 0) << plain.out;
  EXPECT_NE(plain.out.find(decoy.string()), std::string::npos) << plain.out;
  EXPECT_EQ(records(), 1);
  fs::remove_all(scratch / "records");
  fs::create_directories(scratch / "records");
  ASSERT_EQ(chmod((scratch / "records").c_str(), 0777), 0);

  constexpr uid_t kNobody = 65534;
  const Ran secure = RunHost({host.string(), layer.string(), "probe"}, kNobody);
  ASSERT_EQ(secure.exitCode, 0) << secure.out;
  EXPECT_NE(secure.out.find("loaded " + beside), std::string::npos)
      << secure.out;
  EXPECT_EQ(secure.out.find(decoy.string()), std::string::npos) << secure.out;
  EXPECT_EQ(records(), 0);
}
#endif

}  // namespace
}  // namespace vek_trace_test
