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
#include <string>
#include <thread>

#include "vekpm/record/commands.h"
#include "vekpm/record/convert.h"
#include "vekpm/record/follow.h"
#include "vekpm/record/recorder_process.h"
#include "vekpm/render/record_render.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace {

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
  OpenCalls calls;
  std::unique_ptr<RecorderProcess> process =
      RecorderProcess::FromHeader(follower.Header());
  const InterruptTaken taken;
  interrupted = 0;
  bool closedBefore = false;
  for (;;) {
    if (!process && follower.ProcessId() != 0) {
      process =
          RecorderProcess::FromStart(follower.Header(), follower.ProcessId());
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
      renderer->Add(event, calls.Add(event));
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
