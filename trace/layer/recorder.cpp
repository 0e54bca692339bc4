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
#if defined(VEK_TRACE_CYCLES) && !defined(_MSC_VER)
#include <cpuid.h>
#endif

namespace vek_trace {

using vek_trace_record::HeaderByte;
using vek_trace_record::kBlockBytes;
using vek_trace_record::kHeaderBytes;
using vek_trace_record::kMaxEventBytes;
using vek_trace_record::kMaxTextBytes;
using vek_trace_record::kMaxTextOverhead;
using vek_trace_record::kSegmentBlocks;
using vek_trace_record::kSegmentBytes;
using vek_trace_record::PutKey;
using vek_trace_record::PutNumber;
using vek_trace_record::PutRaw64;
using vek_trace_record::ZigZag;

namespace {

thread_local ThreadState currentThread;

std::int64_t NowNs() {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

#if defined(VEK_TRACE_CYCLES)
std::int64_t CycleCount() { return static_cast<std::int64_t>(__rdtsc()); }

// Whether the cycle counter runs at one rate on every processor, in every
// power state (the invariant counter): only such a counter orders the
// events of different threads.
bool InvariantCycleCounter() {
  unsigned registers[4] = {0, 0, 0, 0};
#if defined(_MSC_VER)
  int values[4];
  __cpuid(values, static_cast<int>(0x80000000u));
  if (static_cast<unsigned>(values[0]) < 0x80000007u) {
    return false;
  }
  __cpuid(values, static_cast<int>(0x80000007u));
  registers[3] = static_cast<unsigned>(values[3]);
#else
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) <
          0x80000007u ||
      __get_cpuid(0x80000007u, &registers[0], &registers[1], &registers[2],
                  &registers[3]) == 0) {
    return false;
  }
#endif
  return (registers[3] & (1u << 8)) != 0;
}

// The nanoseconds a tick of the cycle counter lasts, measured over a fifth
// of a millisecond.
double MeasureTick(std::int64_t& anchorTicks, std::int64_t& anchorNs) {
  anchorNs = NowNs();
  anchorTicks = CycleCount();
  std::int64_t ns = anchorNs;
  std::int64_t ticks = anchorTicks;
  while (ns - anchorNs < 200000) {
    ns = NowNs();
    ticks = CycleCount();
  }
  return ticks > anchorTicks ? static_cast<double>(ns - anchorNs) /
                                   static_cast<double>(ticks - anchorTicks)
                             : 0.0;
}
#endif

std::size_t BytesFor(const Text* texts, std::size_t count) {
  std::size_t bytes = kMaxEventBytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += kMaxTextOverhead + std::min(texts[i].size, kMaxTextBytes);
  }
  return bytes;
}

// Writes the clock event that starts a block at `at`, with the zero that
// ends the block's events after it; the header byte last.
unsigned char* StoreClock(unsigned char* at, std::uint32_t thread,
                          std::uint64_t round, std::uint64_t before,
                          std::int64_t ticks) {
  unsigned char* end = PutNumber(at + 1, thread);
  end = PutNumber(end, round);
  end = PutNumber(end, before);
  end = PutRaw64(end, static_cast<std::uint64_t>(ticks));
  end = PutRaw64(end, static_cast<std::uint64_t>(NowNs()));
  *end = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  at[0] = HeaderByte(Kind::kClock, Op::kNone);
  return end;
}

}  // namespace

ThreadState& CurrentThread() { return currentThread; }

std::int64_t Recorder::MonotonicNs() { return NowNs(); }

// The clock is calibrated before the file is made, so that the file is
// named as soon as it can be.
std::string Recorder::Open(const std::string& path, std::uint64_t limit,
                           const std::uint32_t (&process)[4]) {
  vek_trace_record::Header header{};
  std::memcpy(header.magic, vek_trace_record::kMagic, sizeof header.magic);
  header.version = vek_trace_record::kFormatVersion;
  header.headerBytes = kHeaderBytes;
  header.blockBytes = kBlockBytes;
  std::memcpy(header.process, process, sizeof header.process);
#if defined(VEK_TRACE_CYCLES)
  cycles = InvariantCycleCounter();
  if (cycles) {
    header.nsPerTick = MeasureTick(header.anchorTicks, header.anchorNs);
    cycles = header.nsPerTick > 0;
  }
#endif
  if (!cycles) {
    header.anchorNs = NowNs();
    header.anchorTicks = header.anchorNs;
    header.nsPerTick = 0;
  }
  if (limit != 0) {
    const std::uint64_t most =
        std::uint64_t{kSegmentBlocks} * vek_trace_record::kMaxSegments;
    blocks = static_cast<std::size_t>(std::max<std::uint64_t>(
        std::min(limit / kBlockBytes, most),
        vek_trace_record::kFirstRingBlock + vek_trace_record::kMinRingBlocks));
    ringBlocks = blocks - vek_trace_record::kFirstRingBlock;
    writing.reset(new (std::nothrow) std::atomic<unsigned char>[ringBlocks]());
    if (!writing) {
      return "cannot allocate its ring";
    }
  }
  std::string problem = file.Create(path);
  if (!problem.empty()) {
    return problem;
  }
  unsigned char* first = Segment(0);
  if (first == nullptr) {
    file.Close(0);
    return "cannot grow the file";
  }
  std::memcpy(first, &header, sizeof header);
  problem = file.Publish();
  if (!problem.empty()) {
    segments[0].store(nullptr);
    return problem;
  }
  // Tells this recorder's windows from those a thread kept of an earlier
  // one at the same address.
  epoch = static_cast<std::uint64_t>(NowNs()) | 1;
  return std::string();
}

void Recorder::Close() {
  // What was dropped and never counted goes into the header's block, as
  // the events of a thread 0.
  const std::uint64_t dropped = unreported.exchange(0);
  unsigned char* first = segments[0].load();
  if (dropped != 0 && first != nullptr && !disowned) {
    ThreadState closing{};
    closing.lastTicks = Ticks();
    unsigned char* at =
        StoreClock(first + kHeaderBytes, 0, 0, 0, closing.lastTicks);
    Body lost;
    lost.key = dropped;
    StoreEvent(closing, at, Kind::kLost, Op::kNone, lost);
  }
  file.Close(disowned ? 0 : CutBytes());
  for (auto& segment : segments) {
    segment.store(nullptr);
  }
  epoch = 0;
}

void Recorder::Seal() {
  sealed.store(true);
  if (disowned) {
    return;
  }
#if defined(_WIN32)
  // The file cannot be cut while mapped; the process's other threads are
  // gone by the time the layer is unloaded at its exit.
  Close();
#else
  file.Cut(CutBytes());
#endif
}

// One past the last block handed out: in a bounded record, at most all of
// its blocks.
std::uint64_t Recorder::CutBytes() const {
  std::size_t used =
      std::max(usedBlocks.load(), ringBlocks != 0 ? 0 : nextBlock.load());
  if (ringBlocks != 0) {
    used = std::min(used, blocks);
  }
  return static_cast<std::uint64_t>(used) * kBlockBytes;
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
    // A bounded record's last segment holds only its last blocks.
    std::size_t bytes = kSegmentBytes;
    if (blocks != 0) {
      const std::size_t first = index * kSegmentBlocks;
      bytes = first < blocks
                  ? std::min(kSegmentBlocks, blocks - first) * kBlockBytes
                  : 0;
    }
    base = bytes != 0 ? file.MapSegment(index, bytes) : nullptr;
    segments[index].store(base, std::memory_order_release);
  }
  return base;
}

unsigned char* Recorder::Block(std::size_t block) {
  unsigned char* base = Segment(block / kSegmentBlocks);
  return base != nullptr ? base + (block % kSegmentBlocks) * kBlockBytes
                         : nullptr;
}

void Recorder::NoteWritten(std::size_t block) {
  std::size_t used = usedBlocks.load(std::memory_order_relaxed);
  while (used <= block && !usedBlocks.compare_exchange_weak(used, block + 1)) {
  }
}

// Seal() reads the blocks handed out after it marks the record sealed, and a
// block is used only where the mark is not seen after it was handed out.
bool Recorder::Usable(std::size_t block) {
  NoteWritten(block);
  return !sealed.load();
}

// Gives the thread its window: a block of the mapped file of its own. In a
// bounded record the first goes to the thread that opens it, and holds its
// start; the others come from the ring.
bool Recorder::NewWindow(ThreadState& thread) {
  const std::size_t block = nextBlock.fetch_add(1);
  if (ringBlocks != 0 && block >= vek_trace_record::kFirstRingBlock) {
    return TakeRingBlock(thread);
  }
  if (!Usable(block)) {
    return false;
  }
  thread.window = Block(block);
  thread.block = block;
  return thread.window != nullptr;
}

// The ring's next block that no thread is writing, for the thread's window;
// false when every one is taken.
bool Recorder::TakeRingBlock(ThreadState& thread) {
  for (std::size_t tried = 0; tried < ringBlocks; ++tried) {
    const auto slot = static_cast<std::size_t>(
        ringNext.fetch_add(1, std::memory_order_relaxed) % ringBlocks);
    if (writing[slot].exchange(1, std::memory_order_acquire) != 0) {
      continue;
    }
    const std::size_t block = vek_trace_record::kFirstRingBlock + slot;
    unsigned char* window = Usable(block) ? Block(block) : nullptr;
    if (window == nullptr) {
      writing[slot].store(0, std::memory_order_release);
      return false;
    }
    thread.window = window;
    thread.block = block;
    return true;
  }
  return false;
}

bool Recorder::MoveWindow(ThreadState& thread) {
  const std::size_t old = thread.block;
  if (!TakeRingBlock(thread)) {
    return false;
  }
  ++thread.round;
  StartWindow(thread);
  if (old >= vek_trace_record::kFirstRingBlock) {
    writing[old - vek_trace_record::kFirstRingBlock].store(
        0, std::memory_order_release);
  }
  return true;
}

// Starts the window over with the thread's next round. It reads as empty
// until its clock event is complete: the events it held are in the file.
void Recorder::StartWindow(ThreadState& thread) {
  thread.window[0] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread.lastTicks = Ticks();
  thread.next = StoreClock(thread.window, thread.thread, thread.round,
                           thread.events, thread.lastTicks);
  thread.end = thread.window + kBlockBytes - 1;
}

// Appends the events in the thread's window to the file as a new block and
// starts the window over (in a bounded record, moves the window on); the
// first time, maps the window. The window's events stay where they are
// until the write succeeded.
bool Recorder::Restart(ThreadState& thread) {
  if (epoch == 0) {
    return false;
  }
  if (thread.owner != this || thread.epoch != epoch) {
    thread = ThreadState{};
    thread.owner = this;
    thread.epoch = epoch;
    thread.thread = threads.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  if (thread.window == nullptr) {
    if (!NewWindow(thread)) {
      thread.window = nullptr;
      return false;
    }
  } else if (ringBlocks != 0) {
    return MoveWindow(thread);
  } else {
    const std::size_t block = nextBlock.fetch_add(1);
    const auto bytes = static_cast<std::size_t>(thread.next - thread.window);
    if (sealed.load() ||
        !file.Write(block * std::uint64_t{kBlockBytes}, thread.window, bytes)) {
      return false;
    }
    NoteWritten(block);
    ++thread.round;
  }
  StartWindow(thread);
  return true;
}

unsigned char* Recorder::Claim(ThreadState& thread, std::size_t bytes) {
  const bool foreign = thread.owner != this || thread.epoch != epoch;
  std::size_t room =
      foreign ? 0 : static_cast<std::size_t>(thread.end - thread.next);
  const std::size_t report = thread.lost != 0 ? kMaxEventBytes : 0;
  if (room < bytes + thread.kept + report ||
      (thread.depth == 0 && room < kRoomForACall)) {
    // A file that could not grow is tried again every 1024 events only.
    if (thread.retryIn != 0 && !foreign) {
      --thread.retryIn;
    } else if (Restart(thread)) {
      thread.retryIn = 0;
      room = static_cast<std::size_t>(thread.end - thread.next);
    } else {
      thread.retryIn = 1023;
    }
  }
  if (room < bytes + thread.kept) {
    return nullptr;
  }
  if (thread.lost != 0 && room >= bytes + thread.kept + kMaxEventBytes) {
    Body lost;
    lost.key = thread.lost;
    thread.next = StoreEvent(thread, thread.next, Kind::kLost, Op::kNone, lost);
    unreported.fetch_sub(thread.lost, std::memory_order_relaxed);
    thread.lost = 0;
  }
  return thread.next;
}

unsigned char* Recorder::StoreTexts(unsigned char* at, unsigned char* end,
                                    const Text* texts, std::size_t textCount) {
  at[1] = static_cast<unsigned char>(at[1] | vek_trace_record::kFieldTexts);
  *end++ = static_cast<unsigned char>(textCount);
  for (std::size_t i = 0; i < textCount; ++i) {
    const std::size_t size = std::min(texts[i].size, kMaxTextBytes);
    *end++ = static_cast<unsigned char>(texts[i].field);
    end = PutNumber(end, size);
    if (size != 0) {
      std::memcpy(end, texts[i].data, size);
    }
    end += size;
  }
  return end;
}

bool Recorder::Emit(ThreadState& thread, Kind kind, Op op, const Body& body,
                    const Text* texts, std::size_t textCount) {
  unsigned char* at = Room(thread, BytesFor(texts, textCount));
  if (at == nullptr) {
    Lose(thread);
    return false;
  }
  thread.next = StoreEvent(thread, at, kind, op, body, nullptr, nullptr, texts,
                           textCount);
  return true;
}

void Recorder::EmitResult(ThreadState& thread, Op op, const Body& body,
                          const Text* texts, std::size_t textCount) {
  thread.kept -= std::min(thread.kept, kMaxEventBytes);
  unsigned char* at = Room(thread, BytesFor(texts, textCount));
  if (at == nullptr) {
    // The room the call kept holds the result without its texts.
    textCount = 0;
    at = Room(thread, kMaxEventBytes);
  }
  if (at == nullptr) {
    Lose(thread);
    return;
  }
  thread.next = StoreEvent(thread, at, Kind::kResult, op, body, nullptr,
                           nullptr, texts, textCount);
}

void Span::Threw(Body written) {
  if (!recorded) {
    recorder.Lose(thread);
    return;
  }
  --thread.depth;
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
  recorder.EmitResult(thread, op, written, texts, what != nullptr ? 2 : 1);
}

}  // namespace vek_trace
