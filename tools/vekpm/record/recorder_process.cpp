// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/recorder_process.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include "windows_api.h"
#else
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace vekpm {

namespace {

#if defined(__linux__)
// Tells whether the process that writes a record is still running. FromHeader and FromStart choose
// what identifies that process, the constructor checks that identity once, and Ended() checks it
// again at each call until the answer is true. On Windows an open handle stands for the process.
// On Linux its start time does, so the start time stored by the constructor is what Ended()
// compares against. Elsewhere the process id alone is probed.
std::int64_t ClockNs(clockid_t which) {
  timespec now{};
  clock_gettime(which, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The start of process `id` in ns since boot; false when no process has
// the id, or the one that has it ended and waits to be reaped.
bool StartTime(std::uint64_t id, std::int64_t& ns) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or ')', so counting fields
  // starts after the last ')'. A file that could not be opened gives empty text and ends here.
  const std::size_t name = text.rfind(')');
  if (name == std::string::npos) {
    return false;
  }
  std::istringstream fields(text.substr(name + 1));
  std::string state;
  std::string skipped;
  fields >> state;
  // The state is field 3, so skipping fields 4 to 21 leaves the start time, field 22, next.
  for (int field = 4; field < 22; ++field) {
    fields >> skipped;
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks) || state == "Z" || state == "X") {
    return false;
  }
  const long perSecond = sysconf(_SC_CLK_TCK);
  // At 100 ticks per second a tick is 10,000,000 ns, so 250 ticks become 2,500,000,000 ns.
  ns = static_cast<std::int64_t>(
      ticks * (1000000000ULL / static_cast<unsigned long long>(
                                   perSecond > 0 ? perSecond : 100)));
  return true;
}
#endif

}  // namespace

RecorderProcess::RecorderProcess(std::uint64_t processId, std::int64_t created)
    : id(processId) {
#if defined(_WIN32)
  handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                       static_cast<DWORD>(id));
  if (handle == nullptr) {
    // A process of another user may run; one that is gone does not.
    ended = GetLastError() != ERROR_ACCESS_DENIED;
    return;
  }
  FILETIME times[4] = {};
  if (created != 0 && GetProcessTimes(handle, &times[0], &times[1], &times[2],
                                      &times[3]) != 0) {
    const std::uint64_t at =
        std::uint64_t{times[0].dwHighDateTime} << 32 | times[0].dwLowDateTime;
    ended = at != static_cast<std::uint64_t>(created);  // another has the id
  }
#elif defined(__linux__)
  // The start times are counted from boot, including time suspended.
  const std::int64_t made =
      created + (ClockNs(CLOCK_BOOTTIME) - ClockNs(CLOCK_MONOTONIC));
  // StartTime runs first and fills `started`, which Ended() needs later. A process that started
  // after the record was made cannot be its writer.
  ended = !StartTime(id, started) || started > made;
#else
  static_cast<void>(created);
  // Signal 0 delivers nothing and only probes the id. Just ESRCH counts as gone, since a refusal
  // still means that a process exists.
  ended = kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
#endif
}

RecorderProcess::~RecorderProcess() {
#if defined(_WIN32)
  if (handle != nullptr) {
    CloseHandle(handle);
  }
#endif
}

bool RecorderProcess::Ended() {
  if (ended) {
    return true;
  }
#if defined(_WIN32)
  // The zero timeout makes this a poll. Without a handle (access was denied) the process keeps
  // counting as running.
  ended = handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
#elif defined(__linux__)
  std::int64_t now = 0;
  // A different start time means that the id now belongs to another process.
  ended = !StartTime(id, now) || now != started;
#else
  ended = kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
#endif
  return ended;
}

std::unique_ptr<RecorderProcess> RecorderProcess::FromHeader(
    const vek_trace_record::Header& header) {
#if defined(_WIN32)
  if (header.process[3] == 1) {
    return std::unique_ptr<RecorderProcess>(new RecorderProcess(
        header.process[0],
        static_cast<std::int64_t>(std::uint64_t{header.process[2]} << 32 |
                                  header.process[1])));
  }
#else
  static_cast<void>(header);
#endif
  return nullptr;
}

std::unique_ptr<RecorderProcess> RecorderProcess::FromStart(
    const vek_trace_record::Header& header, std::uint64_t processId) {
#if defined(_WIN32)
  static_cast<void>(header);
  return std::unique_ptr<RecorderProcess>(new RecorderProcess(processId, 0));
#else
  return std::unique_ptr<RecorderProcess>(
      new RecorderProcess(processId, header.anchorNs));
#endif
}

}  // namespace vekpm
