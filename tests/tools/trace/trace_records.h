// SPDX-License-Identifier: Apache-2.0
// What the record's process-level and byte-level tests share: a host run
// with the test's environment, a killed host's record, records made by
// hand, event by event, and a record read back as the JSON Lines vekpm's
// export writes of its events.
#ifndef VEK_TESTS_TRACE_TRACE_RECORDS_H_
#define VEK_TESTS_TRACE_TRACE_RECORDS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "record_format.h"
#include "record_read.h"
#include "trace_support.h"
#include "vekpm/record/convert.h"
#include "vekpm/render/render.h"

namespace vek_trace_test {

struct Ran {
  int exitCode = -1;
  int signal = 0;
  std::string out;
};

#if defined(_WIN32)
inline Ran RunHost(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  argv.push_back(nullptr);
  Ran ran;
  ran.exitCode = static_cast<int>(_spawnv(_P_WAIT, argv[0], argv.data()));
  return ran;
}
#else
// Runs the host with the test's environment; `asUser` other than 0 runs it
// as that user and group, without supplementary groups.
inline Ran RunHost(const std::vector<std::string>& args, uid_t asUser = 0) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (asUser != 0 && (setgroups(0, nullptr) != 0 || setgid(asUser) != 0 ||
                        setuid(asUser) != 0)) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  Ran ran;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
    ran.out.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    ran.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ran.signal = WTERMSIG(status);
  }
  return ran;
}
#endif

inline std::size_t CountLines(const std::vector<std::string>& lines,
                              const std::string& kind, const std::string& op) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos &&
        line.find("\"op\":\"" + op + "\"") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

class TraceSafety : public testing::Test {
 protected:
  static void TraceTo(const std::string& record) {
    SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
    SetEnvironment("VEK_TRACE_FILE", record);
  }
  // Runs a host that makes `calls` SetRequest calls and is then killed.
  std::string KilledHostRecord(long calls) {
    const std::string record = folder / ("killed-" + std::to_string(calls));
    TraceTo(record);
    const Ran ran = RunHost(
        {VEK_TRACE_HOST, VEK_TRACE_LAYER, "calls", std::to_string(calls)});
#if defined(_WIN32)
    EXPECT_EQ(ran.exitCode, 137);
#else
    EXPECT_EQ(ran.signal, SIGKILL) << "exit " << ran.exitCode;
#endif
    return record;
  }

  TempFolder folder;
};

// The bytes of one event as the layer writes them: `key` and one text, at
// `ticks` after an event at `previous`.
inline std::vector<unsigned char> EventBytes(
    vek_trace_record::Kind kind, std::uint64_t key,
    const std::string& message = "",
    vek_trace_record::Op op = vek_trace_record::Op::kNone,
    std::int64_t ticks = 1, std::int64_t previous = 0) {
  namespace r = vek_trace_record;
  std::vector<unsigned char> bytes(r::kMaxEventBytes + 3 + message.size());
  unsigned char* at = bytes.data();
  *at++ = r::HeaderByte(kind, op);
  *at++ = static_cast<unsigned char>((key != 0 ? r::kFieldKey : 0) |
                                     (message.empty() ? 0 : r::kFieldTexts));
  if (key != 0) {
    at = r::PutKey(at, key);
  }
  if (!message.empty()) {
    *at++ = 1;
    *at++ = static_cast<unsigned char>(r::TextField::kMessage);
    at = r::PutNumber(at, message.size());
    at = std::copy(message.begin(), message.end(), at);
  }
  at = r::PutTime(at, ticks, previous);
  bytes.resize(static_cast<std::size_t>(at - bytes.data()));
  return bytes;
}

// The clock event that starts a block of `thread`'s `round`, after
// `before` events of the thread.
inline std::vector<unsigned char> ClockBytes(std::uint32_t thread,
                                             std::uint64_t round,
                                             std::uint64_t before = 0) {
  namespace r = vek_trace_record;
  std::vector<unsigned char> bytes(r::kMaxClockBytes);
  unsigned char* at = bytes.data();
  *at++ = r::HeaderByte(r::Kind::kClock, r::Op::kNone);
  at = r::PutNumber(at, thread);
  at = r::PutNumber(at, round);
  at = r::PutNumber(at, before);
  at = r::PutRaw64(at, 1000 * (round + 1));
  at = r::PutRaw64(at, 1000 * (round + 1));
  bytes.resize(static_cast<std::size_t>(at - bytes.data()));
  return bytes;
}

// A record of `blocks`, each in a block of its own after the header's,
// whose ticks are nanoseconds.
inline std::vector<unsigned char> RecordOf(
    const std::vector<std::vector<unsigned char>>& blocks,
    double nsPerTick = 0) {
  namespace r = vek_trace_record;
  std::vector<unsigned char> record(r::kBlockBytes * (blocks.size() + 1));
  r::Header header{};
  std::memcpy(header.magic, r::kMagic, sizeof header.magic);
  header.version = r::kFormatVersion;
  header.headerBytes = r::kHeaderBytes;
  header.blockBytes = r::kBlockBytes;
  header.nsPerTick = nsPerTick;
  std::memcpy(record.data(), &header, sizeof header);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::copy(
        blocks[i].begin(), blocks[i].end(),
        record.begin() + static_cast<std::ptrdiff_t>((i + 1) * r::kBlockBytes));
  }
  return record;
}

// A record read as `vekpm export` writes it: how far it read, and one JSON
// line an event.
struct ReadLines : vek_trace_record::ReadStatus {
  std::vector<std::string> lines;
};

inline ReadLines ExportLines(const void* data, std::size_t size) {
  namespace r = vek_trace_record;
  const char* bytes = static_cast<const char*>(data);
  ReadLines read;
  if (!r::IsBinaryRecord(bytes, size)) {
    read.error = "not a binary trace record";
    return read;
  }
  r::RecordStream stream(bytes, size);
  vekpm::RecordConverter converter;
  stream.Each([&](r::Event& event) {
    read.lines.push_back(vekpm::ToJsonLine(converter.Convert(event)));
  });
  static_cast<r::ReadStatus&>(read) = stream.Status();
  return read;
}

// The record at `path` read into its events, for the tests that count or
// compare events rather than look at their JSON.
inline std::vector<vek_trace_record::Event> RecordEvents(
    const std::string& path) {
  const std::string bytes = ReadBytes(path);
  vek_trace_record::ReadEvents read =
      vek_trace_record::ReadRecord(bytes.data(), bytes.size());
  EXPECT_EQ(read.error, "") << path;
  return std::move(read.events);
}

inline std::size_t CountEvents(const std::vector<vek_trace_record::Event>& in,
                               vek_trace_record::Kind kind,
                               vek_trace_record::Op op) {
  return static_cast<std::size_t>(std::count_if(
      in.begin(), in.end(),
      [&](const auto& event) { return event.kind == kind && event.op == op; }));
}

// Whether two events read are the same in every field.
inline bool SameEvent(const vek_trace_record::Event& a,
                      const vek_trace_record::Event& b) {
  return std::tie(a.seq, a.kind, a.op, a.depth, a.thread, a.timeNs, a.link,
                  a.texts, a.callLost, a.manager, a.view, a.flags, a.a[0],
                  a.a[1], a.key, a.provider) ==
         std::tie(b.seq, b.kind, b.op, b.depth, b.thread, b.timeNs, b.link,
                  b.texts, b.callLost, b.manager, b.view, b.flags, b.a[0],
                  b.a[1], b.key, b.provider);
}

// The record at `path` as JSON Lines, one line an event.
inline std::vector<std::string> RecordLines(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  const ReadLines read = ExportLines(bytes.data(), bytes.size());
  EXPECT_EQ(read.error, "") << path;
  return read.lines;
}

}  // namespace vek_trace_test

#endif  // VEK_TESTS_TRACE_TRACE_RECORDS_H_
