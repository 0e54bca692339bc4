// SPDX-License-Identifier: Apache-2.0
// The writing side of the record (record_format.h). Each thread writes its
// events into a window of its own, one block of the mapped file used over
// and over: an event is a read of the cycle counter and a few stores, with
// no lock, allocation, shared counter or formatting, as a provider's
// callback runs under the module's lock, where anything shared would queue
// every thread (even a fence before the read, which would order threads'
// events exactly, halves the throughput of 4 threads). A full window is
// appended to the file by one write call and begun over; it stays in the
// file too, so a killed process leaves every event it stored. An event that
// finds no room is dropped and counted, and the count written as a lost
// event once there is room again, or at the close. A call's result always
// finds room: the call keeps it when its own event is written.
#ifndef VEK_TRACE_RECORDER_H_
#define VEK_TRACE_RECORDER_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "layer_lock.h"
#include "record_file.h"
#include "record_format.h"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#define VEK_TRACE_CYCLES 1
#elif defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define VEK_TRACE_CYCLES 1
#endif

namespace vek_trace {

using vek_trace_record::FixedFields;
using vek_trace_record::Kind;
using vek_trace_record::kMaxEventBytes;
using vek_trace_record::Op;
using vek_trace_record::TextField;
using vek_trace_record::View;
// An event's own fields (record_format.h says what each holds).
using Body = vek_trace_record::Fields;

struct Text {
  TextField field;
  const char* data;
  std::size_t size;
};

class Recorder;

// The calling thread's window and its place in the nesting of calls.
// Plain data: a thread-local with a destructor would keep the layer from
// being unloaded.
struct ThreadState {
  unsigned char* window;  // the thread's block of the mapped file
  unsigned char* next;    // where its next event goes
  unsigned char* end;     // the window's end, less the byte that ends it
  Recorder* owner;
  std::uint64_t epoch;
  std::uint64_t lost;
  std::int64_t lastTicks;  // the time of the window's last event
  std::uint64_t round;     // the window's place among the thread's blocks
  std::uint64_t events;    // the events the thread wrote before this one
  std::size_t block;       // the window's block in the file
  std::size_t kept;        // bytes kept for the results of open calls
  std::uint32_t thread;
  std::uint32_t depth;
  std::uint32_t retryIn;  // events to drop before trying to grow again
};

ThreadState& CurrentThread();

inline std::int64_t NowNs() {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates the record at `path`, made by `process`; with a `limit` (not
  // 0) bounded to it, keeping the newest events. Returns "" or why not.
  std::string Open(const std::string& path, std::uint64_t limit,
                   const std::uint32_t (&process)[4]);
  // Cuts the file after the last block handed out and closes it.
  void Close();
  // For a process that ends while threads may still write into their
  // windows: hands out no block from now on and cuts the file after them.
  void Seal();
  // In a child forked from the recording process: records nothing, and
  // leaves the file to the parent (Close only unmaps and closes it).
  void Disown() {
    epoch = 0;
    disowned = true;
  }
  // Writes one event, with its texts (a result without them where only the
  // room its call kept is left). Returns false when it was dropped.
  bool Emit(ThreadState& thread, Kind kind, Op op, const Body& body,
            const Text* texts = nullptr, std::size_t textCount = 0);
  // Counts an event that never reached the record.
  void Lose(ThreadState& thread) {
    ++thread.lost;
    unreported.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  template <bool>
  friend class BasicSpan;

  // Writes the call's event and keeps room for its result. With `end`, the
  // event has room for its end in place (record_format.h), at `*end`. With
  // `fixed`, its bytes stand for the body's manager, key and provider.
  bool EmitCall(ThreadState& thread, Kind kind, Op op, const Body& body,
                unsigned char** end, const FixedFields* fixed) {
    unsigned char* at = Room(thread, 2 * kMaxEventBytes);
    if (at == nullptr) {
      Lose(thread);
      return false;
    }
    thread.next = StoreEvent(thread, at, kind, op, body, end, fixed);
    thread.kept += kMaxEventBytes;
    return true;
  }
  // Writes the result of a call EmitCall wrote, in the room it kept.
  void EmitResult(ThreadState& thread, Op op, const Body& body) {
    thread.kept -= std::min(thread.kept, kMaxEventBytes);
    unsigned char* at = Room(thread, kMaxEventBytes);
    if (at == nullptr) {
      Lose(thread);
      return;
    }
    thread.next = StoreEvent(thread, at, Kind::kResult, op, body);
  }
  // The result of a call an exception left, inside its catch handler:
  // `written` with the exception's type and message.
  void EmitThrown(ThreadState& thread, Op op, Body written);
  // Ends the callback EmitCall wrote with `end` in place where no event
  // came after it in the window's `round` (a window begun over can end
  // there with other events) and its end is near enough; else writes its
  // result.
  void EndInPlace(ThreadState& thread, Op op, unsigned char* end,
                  std::uint64_t round) {
    const std::uint64_t since = static_cast<std::uint64_t>(Ticks()) -
                                static_cast<std::uint64_t>(thread.lastTicks);
    if (thread.next != end + vek_trace_record::kEndBytes ||
        thread.round != round || thread.epoch != epoch ||
        since >= vek_trace_record::kFarTime) {
      EmitResult(thread, op, Body());
      return;
    }
    vek_trace_record::PutRaw32(end, static_cast<std::uint32_t>(since));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    end[4] = 1;
    ++thread.events;
    thread.kept -= std::min(thread.kept, kMaxEventBytes);
  }
  // Where the thread's next event of `bytes` goes, leaving the room kept
  // for its open calls' results; its window is appended and begun over when
  // full. Null when there is no room.
  unsigned char* Room(ThreadState& thread, std::size_t bytes) {
    if (thread.owner == this && thread.epoch == epoch && thread.lost == 0 &&
        static_cast<std::size_t>(thread.end - thread.next) >=
            bytes + thread.kept + kRoomForACall) {
      return thread.next;
    }
    return Claim(thread, bytes);
  }
  unsigned char* Claim(ThreadState& thread, std::size_t bytes);
  // Writes the event at `at`, the zero that ends the window's events after
  // it, then its header byte over the zero that ended them before. Returns
  // where it ends. The clock is read first and its time written last, in a
  // fixed number of bytes, so that the fields are stored during the read.
  unsigned char* StoreEvent(ThreadState& thread, unsigned char* at, Kind kind,
                            Op op, const Body& body,
                            unsigned char** inPlaceEnd = nullptr,
                            const FixedFields* fixed = nullptr,
                            const Text* texts = nullptr,
                            std::size_t textCount = 0) {
    using namespace vek_trace_record;
    const std::int64_t ticks = Ticks();
    unsigned char* end = StoreFields(at, body, fixed);
    if (textCount != 0) {
      end = StoreTexts(at, end, texts, textCount);
    }
    end = PutTime(end, ticks, thread.lastTicks);
    thread.lastTicks = ticks;
    ++thread.events;
    if (inPlaceEnd != nullptr) {
      at[1] = static_cast<unsigned char>(at[1] | kFieldEnd);
      *inPlaceEnd = end;
      end = PutRaw32(end, 0);
      *end++ = 0;
    }
    *end = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    at[0] = HeaderByte(kind, op);
    return end;
  }
  static unsigned char* StoreFields(unsigned char* at, const Body& body,
                                    const FixedFields* fixed) {
    using namespace vek_trace_record;
    unsigned char* end = at + 2;
    unsigned fields = 0;
    if (fixed != nullptr) {
      std::memcpy(end, fixed->bytes, sizeof fixed->bytes);
      end += fixed->size;
      fields = fixed->fields;
    } else {
      end = PutFixed(end, fields, body.manager, body.key, body.provider);
    }
    if (body.view != View::kNone || body.flags != 0) {
      fields |= kFieldViewFlags;
      end[0] = static_cast<unsigned char>(body.view);
      end[1] = body.flags;
      end += 2;
    }
    if (body.a[0] != 0) {
      fields |= kFieldA0;
      end = PutNumber(end, ZigZag(body.a[0]));
    }
    if (body.a[1] != 0) {
      fields |= kFieldA1;
      end = PutNumber(end, ZigZag(body.a[1]));
    }
    at[1] = static_cast<unsigned char>(fields);
    return end;
  }
  // Writes the texts of the event at `at` from `end` on.
  static unsigned char* StoreTexts(unsigned char* at, unsigned char* end,
                                   const Text* texts, std::size_t textCount);
  // Writes the clock event that starts the thread's events at `at` as
  // StoreEvent writes an event.
  static unsigned char* StoreClock(unsigned char* at,
                                   const ThreadState& thread);
  // The events' clock: the cycle counter, where the processor has one that
  // runs at one rate on every processor, else the monotonic clock.
  std::int64_t Ticks() const {
#if defined(VEK_TRACE_CYCLES)
    if (cycles) {
      return static_cast<std::int64_t>(__rdtsc());
    }
#endif
    return NowNs();
  }

  // The room a call at the outer level wants for its callbacks and result,
  // so that they rarely append the window under the module's lock.
  static constexpr std::size_t kRoomForACall = 512;
  bool Restart(ThreadState& thread);
  void StartWindow(ThreadState& thread);
  // Moves the thread's window to the ring's oldest block no thread writes.
  bool TakeRingBlock(ThreadState& thread);
  void GiveRingBlock(std::size_t block);
  // The memory of a block handed out; null once the record is sealed (the
  // file may end before it) or where it cannot be mapped.
  unsigned char* Usable(std::size_t block);
  void NoteWritten(std::size_t block);
  unsigned char* Segment(std::size_t index);
  std::uint64_t CutBytes() const;
  void MarkClosed();
  // As a thread ends: hands its window on to the next thread that starts
  // (Adopt), or gives a bounded record's block back to the ring.
  static void ThreadEnded(void* state);
  bool Adopt(ThreadState& thread);
  void Retire(ThreadState& thread);
  // Has ThreadEnded called when the calling thread ends.
  void Watch(ThreadState& thread);
  void StopWatching();

  RecordFile file;
  std::uint64_t epoch = 0;
  bool disowned = false;
  bool cycles = false;  // the events' clock is the cycle counter
  alignas(64) std::atomic<std::uint32_t> threads{0};
  // Block 0 holds the header.
  std::atomic<std::size_t> nextBlock{1};
  // One past the last block that holds anything.
  std::atomic<std::size_t> usedBlocks{1};
  // Each mapped once, under `growing`, and read without it.
  std::atomic<unsigned char*> segments[vek_trace_record::kMaxSegments] = {};
  LayerLock growing;
  // A bounded record: its blocks, the ring's (0 unbounded), which of the
  // ring's blocks a thread is writing, and the next to try.
  std::size_t blocks = 0;
  std::size_t ringBlocks = 0;
  std::unique_ptr<std::atomic<unsigned char>[]> writing;
  alignas(64) std::atomic<std::uint64_t> ringNext{0};
  std::atomic<bool> sealed{false};
  // The windows of threads that ended, with room left.
  struct Retired {
    unsigned char* window;
    unsigned char* next;
    std::size_t block;
  };
  static constexpr std::size_t kMostRetired = 256;
  static constexpr std::size_t kRoomToHandOn = 2048;
  LayerLock retiring;
  Retired retired[kMostRetired] VEK_GUARDED_BY(retiring) = {};
  std::size_t retiredCount VEK_GUARDED_BY(retiring) = 0;
  // The key whose destructor tells of a thread's end (where there is one).
  bool watching VEK_GUARDED_BY(retiring) = false;
  unsigned long watchKey VEK_GUARDED_BY(retiring) = 0;
  // Events dropped and not yet counted in a lost event.
  std::atomic<std::uint64_t> unreported{0};
};

// One call or callback in the record: its event when it starts, the
// thread's nesting while it runs, and its end: the result End writes, the
// exception Threw writes, or when it goes out of scope before either, a
// result without fields. A callback's span with `kEndInPlace` writes that
// end in its own event.
template <bool kEndInPlace>
class BasicSpan {
 public:
  // A call's (or the layer's own event of `kind`).
  BasicSpan(Recorder& into, Kind kind, Op operation, const Body& body)
      : recorder(into), thread(CurrentThread()), op(operation) {
    static_assert(!kEndInPlace, "a call writes its result");
    Start(recorder.EmitCall(thread, kind, op, body, nullptr, nullptr));
  }
  // A forwarding callback's: `fixed` holds its manager, device and host
  // callback.
  BasicSpan(Recorder& into, Op operation, const FixedFields& fixed,
            const Body& body)
      : recorder(into), thread(CurrentThread()), op(operation) {
    unsigned char** endAt = nullptr;
    if constexpr (kEndInPlace) {
      endAt = &end.at;
    }
    Start(recorder.EmitCall(thread, Kind::kCallback, op, body, endAt, &fixed));
  }
  BasicSpan(const BasicSpan&) = delete;
  BasicSpan& operator=(const BasicSpan&) = delete;
  ~BasicSpan() {
    if (ended) {
      return;
    }
    if constexpr (kEndInPlace) {
      if (recorded) {
        --thread.depth;
        recorder.EndInPlace(thread, op, end.at, end.round);
        return;
      }
    }
    End(Body());
  }

  // Runs `call`, recording an exception that leaves it before it goes on
  // unchanged: the same object, rethrown.
  template <class Call>
  auto Forward(Call&& call) -> decltype(call()) {
    try {
      return call();
    } catch (...) {
      Threw();
      throw;
    }
  }
  void End(const Body& result) {
    if (Ending()) {
      recorder.EmitResult(thread, op, result);
    }
    ended = true;
  }
  // Inside the catch handler of the exception that is leaving;
  // `written` holds what the call wrote before it.
  void Threw(const Body& written = Body()) {
    if (Ending()) {
      recorder.EmitThrown(thread, op, written);
    }
    ended = true;
  }

 private:
  void Start(bool written) {
    recorded = written;
    if (written) {
      ++thread.depth;
      if constexpr (kEndInPlace) {
        end.round = thread.round;
      }
    }
  }
  // Whether the end is to be written; the end of a call the record lost is
  // lost with it. (The caller marks it ended after it, so that the check
  // when the span goes out of scope is known to pass.)
  bool Ending() {
    if (!recorded) {
      recorder.Lose(thread);
      return false;
    }
    --thread.depth;
    return true;
  }

  Recorder& recorder;
  ThreadState& thread;
  const Op op;
  bool recorded = false;
  bool ended = false;
  // Where the end in place goes, in which round of the window.
  struct InPlace {
    unsigned char* at = nullptr;
    std::uint64_t round = 0;
  };
  struct None {};
  std::conditional_t<kEndInPlace, InPlace, None> end;
};

using Span = BasicSpan<false>;

}  // namespace vek_trace

#endif  // VEK_TRACE_RECORDER_H_
