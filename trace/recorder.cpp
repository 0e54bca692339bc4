// SPDX-License-Identifier: Apache-2.0
#include "recorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#define VEK_TRACE_TICKS() static_cast<std::int64_t>(__rdtsc())
#elif defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define VEK_TRACE_TICKS() static_cast<std::int64_t>(__rdtsc())
#endif

namespace vek_trace {

using vek_trace_record::kBlockSlots;
using vek_trace_record::kMaxTextBytes;
using vek_trace_record::kSegmentBlocks;
using vek_trace_record::kSlotBytes;
using vek_trace_record::kTextPerSlot;

// The slots a call at the outer level keeps free for its callbacks and
// result, so that they rarely append the window.
constexpr std::size_t kRoomForACall = 32;

namespace {

thread_local ThreadState currentThread;

std::int64_t NowNs() {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The events' clock: the cycle counter, a few nanoseconds to read, where
// the processor has one; else the monotonic clock itself.
std::int64_t Ticks() {
#if defined(VEK_TRACE_TICKS)
  return VEK_TRACE_TICKS();
#else
  return NowNs();
#endif
}

// The nanoseconds a tick lasts, measured over a fifth of a millisecond.
double MeasureTick(std::int64_t& anchorTicks, std::int64_t& anchorNs) {
  anchorNs = NowNs();
  anchorTicks = Ticks();
#if defined(VEK_TRACE_TICKS)
  std::int64_t ns = anchorNs;
  std::int64_t ticks = anchorTicks;
  while (ns - anchorNs < 200000) {
    ns = NowNs();
    ticks = Ticks();
  }
  return ticks > anchorTicks ? static_cast<double>(ns - anchorNs) /
                                   static_cast<double>(ticks - anchorTicks)
                             : 1.0;
#else
  return 1.0;
#endif
}

// Stores `slot` at `into` with `kind`, so that a slot whose kind is set is
// complete in the file whenever the process stops: the kind is cleared
// first (a window's slot holds an older event, already appended) and set
// last. The process's own stores reach the shared mapping in program order
// once the compiler keeps them in it; no other thread reads the slot.
void Store(Slot& into, const Slot& slot, Kind kind) {
  into.kind = Kind::kEmpty;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  auto* bytes = reinterpret_cast<unsigned char*>(&into);
  const auto* from = reinterpret_cast<const unsigned char*>(&slot);
  std::memcpy(bytes, from, offsetof(Slot, kind));
  std::memcpy(bytes + offsetof(Slot, kind) + 1, from + offsetof(Slot, kind) + 1,
              kSlotBytes - offsetof(Slot, kind) - 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  into.kind = kind;
}

std::size_t TextSlots(const Text* texts, std::size_t count) {
  std::size_t slots = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = std::min(texts[i].size, kMaxTextBytes);
    slots += (size + kTextPerSlot - 1) / kTextPerSlot;
  }
  return slots;
}

// A text's slots carry the event's sequence number and their place in the
// text (in `thread`), so that a reader joins them whatever copies of them
// the record holds.
Slot* WriteText(Slot* slot, std::uint64_t seq, const Text& text) {
  const std::size_t size = std::min(text.size, kMaxTextBytes);
  std::uint32_t part = 0;
  for (std::size_t done = 0; done < size; done += kTextPerSlot) {
    const std::size_t length = std::min(kTextPerSlot, size - done);
    Slot piece{};
    piece.seq = seq;
    piece.op = static_cast<Op>(text.field);
    piece.depth = static_cast<std::uint16_t>(length);
    piece.thread = part++;
    std::memcpy(
        reinterpret_cast<unsigned char*>(&piece) + offsetof(Slot, timeNs),
        text.data + done, length);
    Store(*slot, piece, Kind::kText);
    ++slot;
  }
  return slot;
}

}  // namespace

ThreadState& CurrentThread() { return currentThread; }

std::string Recorder::Open(const std::string& path) {
  std::string problem = file.Create(path);
  if (!problem.empty()) {
    return problem;
  }
  unsigned char* first = file.MapSegment(0);
  if (first == nullptr) {
    file.Close(0);
    return "cannot grow the file";
  }
  vek_trace_record::Header header{};
  std::memcpy(header.magic, vek_trace_record::kMagic, sizeof header.magic);
  header.version = vek_trace_record::kFormatVersion;
  header.slotBytes = kSlotBytes;
  header.blockSlots = kBlockSlots;
  header.nsPerTick = MeasureTick(header.anchorTicks, header.anchorNs);
  std::memcpy(first, &header, sizeof header);
  segments[0].store(first, std::memory_order_release);
  // Tells this recorder's blocks from those a thread kept of an earlier
  // one at the same address.
  epoch = static_cast<std::uint64_t>(NowNs()) | 1;
  return std::string();
}

void Recorder::Close() {
  // What was dropped and never counted goes into the header's block.
  const std::uint64_t dropped = unreported.exchange(0);
  unsigned char* first = segments[0].load();
  if (dropped != 0 && first != nullptr && !disowned) {
    Slot lost{};
    lost.seq = nextSeq.fetch_add(1);
    lost.timeNs = Ticks();
    lost.link = -1;
    lost.key = dropped;
    Store(reinterpret_cast<Slot*>(first)[1], lost, Kind::kLost);
  }
  file.Close(disowned ? 0
                      : static_cast<std::uint64_t>(usedBlocks.load()) *
                            vek_trace_record::kBlockBytes);
  for (auto& segment : segments) {
    segment.store(nullptr);
  }
  epoch = 0;
}

unsigned char* Recorder::Segment(std::size_t index) {
  if (index >= vek_trace_record::kMaxSegments) {
    return nullptr;
  }
  unsigned char* base = segments[index].load(std::memory_order_acquire);
  if (base != nullptr) {
    return base;
  }
  std::lock_guard<std::mutex> guard(growing);
  base = segments[index].load(std::memory_order_acquire);
  if (base == nullptr) {
    base = file.MapSegment(index);
    segments[index].store(base, std::memory_order_release);
  }
  return base;
}

void Recorder::NoteWritten(std::size_t block) {
  std::size_t used = usedBlocks.load(std::memory_order_relaxed);
  while (used <= block && !usedBlocks.compare_exchange_weak(
                              used, block + 1, std::memory_order_relaxed)) {
  }
}

// Gives the thread its window: a block of the mapped file of its own.
bool Recorder::NewWindow(ThreadState& thread) {
  const std::size_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
  unsigned char* base = Segment(block / kSegmentBlocks);
  if (base == nullptr) {
    return false;
  }
  NoteWritten(block);
  thread.window = reinterpret_cast<Slot*>(
      base + (block % kSegmentBlocks) * vek_trace_record::kBlockBytes);
  thread.next = thread.window;
  return true;
}

// Appends the events in the thread's window to the file as a new block and
// starts the window over; the first time, maps the window. The window's
// events stay where they are until the write succeeded.
bool Recorder::Restart(ThreadState& thread) {
  if (epoch == 0) {
    return false;
  }
  if (thread.owner != this || thread.epoch != epoch) {
    thread =
        ThreadState{nullptr, nullptr, nullptr, this, epoch, 0, -1, 0, 0, 0};
    thread.thread = threads.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  if (thread.window == nullptr) {
    if (!NewWindow(thread)) {
      return false;
    }
  } else {
    const std::size_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
    const auto bytes =
        static_cast<std::size_t>(thread.next - thread.window) * kSlotBytes;
    if (!file.Write(block * std::uint64_t{vek_trace_record::kBlockBytes},
                    thread.window, bytes)) {
      return false;
    }
    NoteWritten(block);
    thread.next = thread.window;
  }
  thread.end = thread.window + kBlockSlots;
  // Each block starts with the clocks side by side, so that a reader
  // follows the cycle counter's drift.
  Slot clock{};
  clock.thread = thread.thread;
  clock.timeNs = Ticks();
  clock.key = static_cast<std::uint64_t>(NowNs());
  Store(*thread.next++, clock, Kind::kClock);
  return true;
}

Slot* Recorder::Claim(ThreadState& thread, std::size_t count) {
  const std::size_t needed = count + (thread.lost != 0 ? 1 : 0);
  const bool foreign = thread.owner != this || thread.epoch != epoch;
  const std::size_t room =
      foreign ? 0 : static_cast<std::size_t>(thread.end - thread.next);
  // The window is appended early, at an event outside every other call: a
  // callback runs under the module's lock, and the write would hold it.
  if (room < needed || (thread.depth == 0 && room < kRoomForACall)) {
    bool restarted = false;
    // A file that could not grow is tried again every 1024 events only.
    if (thread.retryIn != 0 && !foreign) {
      --thread.retryIn;
    } else {
      restarted = Restart(thread);
      thread.retryIn = restarted ? 0 : 1023;
    }
    if (!restarted && room < needed) {
      return nullptr;
    }
  }
  if (thread.lost != 0) {
    Slot lost{};
    lost.seq = nextSeq.fetch_add(1, std::memory_order_relaxed);
    lost.thread = thread.thread;
    lost.depth = static_cast<std::uint16_t>(thread.depth);
    lost.timeNs = Ticks();
    lost.link = thread.parent;
    lost.key = thread.lost;
    Store(*thread.next++, lost, Kind::kLost);
    unreported.fetch_sub(thread.lost, std::memory_order_relaxed);
    thread.lost = 0;
  }
  Slot* claimed = thread.next;
  thread.next += count;
  return claimed;
}

std::int64_t Recorder::Emit(ThreadState& thread, Kind kind, Op op,
                            const Body& body, std::int64_t link,
                            const Text* texts, std::size_t textCount) {
  const std::size_t extra = TextSlots(texts, textCount);
  Slot* slot = Claim(thread, 1 + extra);
  if (slot == nullptr) {
    Lose(thread);
    return -1;
  }
  const std::uint64_t seq = nextSeq.fetch_add(1, std::memory_order_relaxed);
  // The texts come first: a record cut after the event holds all of them.
  Slot* text = slot;
  for (std::size_t i = 0; i < textCount; ++i) {
    text = WriteText(text, seq, texts[i]);
  }
  // Stored field by field in place: no copy through the stack.
  Slot& event = *text;
  event.kind = Kind::kEmpty;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  event.seq = seq;
  event.op = op;
  event.depth = static_cast<std::uint16_t>(thread.depth);
  event.thread = thread.thread;
  event.timeNs = Ticks();
  event.link = link;
  event.manager = body.manager;
  event.view = body.view;
  event.flags = body.flags;
  event.spare[0] = event.spare[1] = 0;
  event.a[0] = body.a[0];
  event.a[1] = body.a[1];
  event.key = body.key;
  event.provider = body.provider;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  event.kind = kind;
  return static_cast<std::int64_t>(seq);
}

void Span::Threw(Body written) {
  if (seq < 0) {
    recorder.Lose(thread);
    return;
  }
  --thread.depth;
  thread.parent = outer;
  written.flags |= vek_trace_record::kFlagThrew;
  // The type's name as the runtime has it; the decoder makes it readable.
  const char* type = "unknown";
#if defined(__GNUC__)
  if (const std::type_info* current = abi::__cxa_current_exception_type()) {
    type = current->name();
    written.flags |= vek_trace_record::kFlagTypeMangled;
  }
#endif
  const char* what = nullptr;
  try {
    throw;
  } catch (const std::exception& error) {
#if !defined(__GNUC__)
    type = typeid(error).name();
#endif
    what = error.what();
    written.flags |= vek_trace_record::kFlagHasWhat;
  } catch (...) {
  }
  Text texts[2] = {{TextField::kThrewType, type, std::strlen(type)},
                   {TextField::kThrewWhat, what, what ? std::strlen(what) : 0}};
  recorder.Emit(thread, Kind::kResult, op, written, seq, texts,
                what != nullptr ? 2 : 1);
}

}  // namespace vek_trace
