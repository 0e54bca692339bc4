// SPDX-License-Identifier: Apache-2.0
// show --follow and export --follow: the record read every few
// milliseconds, each new event converted and printed at once, until the
// process that records ended (then every event it left is printed) or
// SIGINT.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "vekpm/record/commands.h"
#include "vekpm/record/convert.h"
#include "vekpm/record/follow.h"
#include "vekpm/render/record_render.h"
#include "vekpm/scenario/scenario.h"

#if defined(_WIN32)
#include "windows_api.h"
#else
#include <time.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vekpm {

namespace {

#if defined(__linux__)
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
  const std::size_t name = text.rfind(')');
  if (name == std::string::npos) {
    return false;
  }
  std::istringstream fields(text.substr(name + 1));
  std::string state;
  std::string skipped;
  fields >> state;
  for (int field = 4; field < 22; ++field) {
    fields >> skipped;
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks) || state == "Z" || state == "X") {
    return false;
  }
  const long perSecond = sysconf(_SC_CLK_TCK);
  ns = static_cast<std::int64_t>(
      ticks * (1000000000ULL / static_cast<unsigned long long>(
                                   perSecond > 0 ? perSecond : 100)));
  return true;
}
#endif

// Whether the process that writes a record is still running. The record
// names its process: on Windows its header holds the process id and
// creation time, which the process's handle is checked against; on Linux
// its start event holds the process id, and a process of that id counts as
// the recorder only if it started before the record was made and keeps its
// start time (a process id can be given to a new process once the recorder
// ended).
class RecorderProcess {
 public:
  // `created`: Windows, the process's creation time (0: not known); POSIX,
  // when the record was made, on the monotonic clock.
  RecorderProcess(std::uint64_t processId, std::int64_t created);
  ~RecorderProcess();
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  // Whether the recorder ended; once it did, it stays ended.
  bool Ended();

 private:
  std::uint64_t id;
#if defined(_WIN32)
  // The process's handle, opened while it runs: it names that process
  // only, whatever id a later one gets.
  HANDLE handle = nullptr;
#else
  std::int64_t started = 0;  // Linux: its start time
#endif
  bool ended = false;
};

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
  ended = !StartTime(id, started) || started > made;
#else
  static_cast<void>(created);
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
  ended = handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
#elif defined(__linux__)
  std::int64_t now = 0;
  ended = !StartTime(id, now) || now != started;
#else
  ended = kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
#endif
  return ended;
}

// The recorder as the record names it: on Windows by its header, where it
// holds the process; else by its start event's process id. Null while the
// start event is not written yet.
std::unique_ptr<RecorderProcess> FindRecorder(RecordFollower& follower) {
  const vek_trace_record::Header& header = follower.Header();
#if defined(_WIN32)
  if (header.process[3] == 1) {
    return std::make_unique<RecorderProcess>(
        header.process[0],
        static_cast<std::int64_t>(std::uint64_t{header.process[2]} << 32 |
                                  header.process[1]));
  }
  const std::int64_t created = 0;
#else
  const std::int64_t created = header.anchorNs;
#endif
  const std::uint64_t id = follower.ProcessId();
  return id == 0 ? nullptr : std::make_unique<RecorderProcess>(id, created);
}

// How often the record is read: well within the 200 ms from a call's return
// to its line that a live view allows, at a cost too small to see.
constexpr std::chrono::milliseconds kReadEvery{20};

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int) { interrupted = 1; }

// SIGINT ends the follow while this lives.
class InterruptTaken {
 public:
  InterruptTaken() : previous(std::signal(SIGINT, OnInterrupt)) {}
  ~InterruptTaken() { std::signal(SIGINT, previous); }
  InterruptTaken(const InterruptTaken&) = delete;
  InterruptTaken& operator=(const InterruptTaken&) = delete;

 private:
  void (*previous)(int);
};

}  // namespace

int FollowRecord(const std::string& command, const std::string& path,
                 const RecordOptions& options) {
  RecordFollower follower(path);
  std::ofstream file;
  if (command != "show" && !options.out.empty()) {
    file.open(options.out, std::ios::binary | std::ios::trunc);
    if (!file) {
      std::cerr << "vekpm: " << options.out << ": cannot write\n";
      return kExitUsage;
    }
  }
  std::ostream& out = file.is_open() ? file : std::cout;
  // The renderer is made at the first event, when the threads the record
  // holds are known.
  std::unique_ptr<RecordRenderer> renderer;
  RecordConverter converter;
  std::unique_ptr<RecorderProcess> process;
  const InterruptTaken taken;
  interrupted = 0;
  bool closedBefore = false;
  for (;;) {
    if (!process) {
      process = FindRecorder(follower);
    }
    // Whether it ended is known before the read, so that the read takes
    // every event it wrote. After the layer's closed mark no event follows,
    // but the other threads of a process that is ending may still fill
    // their windows: one more read interval for them, unless it is gone.
    const bool closed = follower.Closed();
    const bool ended =
        (process && process->Ended()) || (closed && (closedBefore || !process));
    closedBefore = closed;
    const bool stop = ended || interrupted != 0;
    // A live record may gain threads: the trace names them from the start.
    const bool several = !ended || follower.Threads() > 1;
    follower.Read(ended, [&](vek_trace_record::Event& read) {
      if (!renderer) {
        RenderSettings settings;
        settings.threads = several;
        renderer = MakeRecordRenderer(command == "show" ? "text" : "jsonl",
                                      settings, out);
      }
      Event event = converter.Convert(read);
      renderer->Add(event, converter.Ended());
    });
    out.flush();
    if (stop) {
      break;
    }
    std::this_thread::sleep_for(kReadEvery);
  }
  if (renderer) {
    renderer->Finish();
  }
  out.flush();
  return out ? kExitOk : kExitUsage;
}

}  // namespace vekpm
