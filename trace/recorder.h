// SPDX-License-Identifier: Apache-2.0
// The writing side of the record (record_format.h). Each thread writes its
// events into a window of its own: one block of the mapped file, used over
// and over, so the call path stores into memory already in place. An event
// takes one atomic increment for its sequence number, a cycle-counter read
// and a few stores, with no lock, allocation or formatting. When the window
// is full, it is appended to the file as a new block by one write call, and
// the thread starts over at the window's start. The window stays in the file
// too, so a killed process leaves every event it stored: in appended blocks
// or in a window. Only mapping the file (once a segment) takes a lock. An
// event that finds no room (the file cannot grow) is dropped and counted,
// and the count is written as a lost event once there is room again, or when
// the record is closed.
#ifndef VEK_TRACE_RECORDER_H_
#define VEK_TRACE_RECORDER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "record_file.h"
#include "record_format.h"

namespace vek_trace {

using vek_trace_record::Kind;
using vek_trace_record::Op;
using vek_trace_record::Slot;
using vek_trace_record::TextField;
using vek_trace_record::View;

// An event's own fields (record_format.h says what each holds).
struct Body {
  std::uint32_t manager = 0;
  View view = View::kNone;
  std::uint8_t flags = 0;
  std::int32_t a[2] = {0, 0};
  std::uint64_t key = 0;
  std::uint64_t provider = 0;
};

struct Text {
  TextField field;
  const char* data;
  std::size_t size;
};

class Recorder;

// The calling thread's block and its place in the nesting of calls.
// Plain data: a thread-local with a destructor would keep the layer from
// being unloaded.
struct ThreadState {
  Slot* window;
  Slot* next;
  Slot* end;
  const Recorder* owner;
  std::uint64_t epoch;
  std::uint64_t lost;
  std::int64_t parent;
  std::uint32_t thread;
  std::uint32_t depth;
  std::uint32_t retryIn;  // events to drop before trying to grow again
};

ThreadState& CurrentThread();

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates the record at `path`. Returns "" or why it cannot; the
  // recorder then records nothing.
  std::string Open(const std::string& path);
  // Cuts the file after the last block handed out and closes it. No thread
  // may write afterwards.
  void Close();
  // In a child forked from the recording process: records nothing from now
  // on, and Close then unmaps and closes without cutting the file or
  // writing into it, which stay the parent's.
  void Disown() {
    epoch = 0;
    disowned = true;
  }

  // Writes one event at the thread's depth with `link`, and the texts after
  // it. Returns its sequence number, or -1 when it was dropped.
  std::int64_t Emit(ThreadState& thread, Kind kind, Op op, const Body& body,
                    std::int64_t link, const Text* texts = nullptr,
                    std::size_t textCount = 0);
  // Counts an event that never reached the record.
  void Lose(ThreadState& thread) {
    ++thread.lost;
    unreported.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  Slot* Claim(ThreadState& thread, std::size_t count);
  bool NewWindow(ThreadState& thread);
  bool Restart(ThreadState& thread);
  void NoteWritten(std::size_t block);
  unsigned char* Segment(std::size_t index);

  RecordFile file;
  std::uint64_t epoch = 0;
  bool disowned = false;
  // On a cache line of its own: every event increments it, and every
  // event reads `epoch` and the file's state.
  alignas(64) std::atomic<std::uint64_t> nextSeq{0};
  alignas(64) std::atomic<std::uint32_t> threads{0};
  // Block 0 holds the header.
  std::atomic<std::size_t> nextBlock{1};
  // One past the last block that holds anything.
  std::atomic<std::size_t> usedBlocks{1};
  std::atomic<unsigned char*> segments[vek_trace_record::kMaxSegments] = {};
  std::mutex growing;
  // Events dropped and not yet counted in a lost event.
  std::atomic<std::uint64_t> unreported{0};
};

// One call or callback in the record: its event when it starts, its result
// when it ends, and the thread's nesting in between.
class Span {
 public:
  Span(Recorder& into, Kind kind, Op operation, const Body& body)
      : recorder(into), thread(CurrentThread()), op(operation) {
    seq = recorder.Emit(thread, kind, op, body, thread.parent);
    if (seq >= 0) {
      outer = thread.parent;
      thread.parent = seq;
      ++thread.depth;
    }
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void End(const Body& result) {
    if (seq < 0) {
      // The result of a call the record lost is lost with it.
      recorder.Lose(thread);
      return;
    }
    --thread.depth;
    thread.parent = outer;
    recorder.Emit(thread, Kind::kResult, op, result, seq);
  }
  // Inside the catch handler of the exception that is leaving; `written`
  // holds what the call wrote before it.
  void Threw(Body written = Body());

 private:
  Recorder& recorder;
  ThreadState& thread;
  const Op op;
  std::int64_t seq = -1;
  std::int64_t outer = -1;
};

// Runs `call` for `span`, recording an exception that leaves it before it
// goes on unchanged: the same object, rethrown.
template <class Call>
auto Forward(Span& span, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    span.Threw();
    throw;
  }
}

}  // namespace vek_trace

#endif  // VEK_TRACE_RECORDER_H_
