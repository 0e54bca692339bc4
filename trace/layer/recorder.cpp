// SPDX-License-Identifier: Apache-2.0
#include "recorder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif
#if defined(VEK_TRACE_CYCLES) && !defined(_MSC_VER)
#include <cpuid.h>
#endif

namespace vek_trace {

using vek_trace_record::kBlockBytes;
using vek_trace_record::kHeaderBytes;
using vek_trace_record::kMaxTextBytes;
using vek_trace_record::kSegmentBlocks;
using vek_trace_record::PutNumber;
using vek_trace_record::PutRaw64;

namespace {

thread_local ThreadState currentThread;

#if defined(VEK_TRACE_CYCLES)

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
  anchorTicks = static_cast<std::int64_t>(__rdtsc());
  std::int64_t ns = anchorNs;
  std::int64_t ticks = anchorTicks;
  while (ns - anchorNs < 200000) {
    ns = NowNs();
    ticks = static_cast<std::int64_t>(__rdtsc());
  }
  return ticks > anchorTicks ? static_cast<double>(ns - anchorNs) /
                                   static_cast<double>(ticks - anchorTicks)
                             : 0.0;
}
#endif

// The bytes of `text` the record keeps: at most kMaxTextBytes, cut where a
// character starts, so that a UTF-8 text stays one.
std::size_t KeptBytes(const Text& text) {
  if (text.size <= kMaxTextBytes) {
    return text.size;
  }
  std::size_t size = kMaxTextBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data);
  // A character has at most three bytes after its first.
  for (int back = 0; back < 3 && (bytes[size] & 0xC0) == 0x80; ++back) {
    --size;
  }
  return (bytes[size] & 0xC0) == 0x80 ? kMaxTextBytes : size;
}

std::size_t BytesFor(const Text* texts, std::size_t count) {
  std::size_t bytes = kMaxEventBytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += vek_trace_record::kMaxTextOverhead +
             std::min(texts[i].size, kMaxTextBytes);
  }
  return bytes;
}

}  // namespace

unsigned char* Recorder::StoreClock(unsigned char* at,
                                    const ThreadState& thread) {
  unsigned char* end = PutNumber(at + 1, thread.thread);
  end = PutNumber(end, thread.round);
  end = PutNumber(end, thread.events);
  end = PutRaw64(end, static_cast<std::uint64_t>(thread.lastTicks));
  end = PutRaw64(end, static_cast<std::uint64_t>(NowNs()));
  *end = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  at[0] = vek_trace_record::HeaderByte(Kind::kClock, Op::kNone);
  return end;
}

ThreadState& CurrentThread() { return currentThread; }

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
  StopWatching();
  // What was dropped and never counted goes into the header's block, as
  // the events of a thread 0.
  const std::uint64_t dropped = unreported.exchange(0);
  unsigned char* first = segments[0].load();
  if (dropped != 0 && first != nullptr && !disowned) {
    ThreadState closing{};
    closing.lastTicks = Ticks();
    unsigned char* at = StoreClock(first + kHeaderBytes, closing);
    Body lost;
    lost.key = dropped;
    StoreEvent(closing, at, Kind::kLost, Op::kNone, lost);
  }
  MarkClosed();
  file.Close(disowned ? 0 : CutBytes());
  for (auto& segment : segments) {
    segment.store(nullptr);
  }
  epoch = 0;
}

void Recorder::Seal() {
  StopWatching();
  sealed.store(true);
  if (disowned) {
    return;
  }
  MarkClosed();
#if defined(_WIN32)
  // The file cannot be cut while mapped; the process's other threads are
  // gone by the time the layer is unloaded at its exit.
  Close();
#else
  file.Cut(CutBytes());
#endif
}

void Recorder::MarkClosed() {
  unsigned char* first = segments[0].load();
  const std::uint32_t closed = 1;
  if (first != nullptr && !disowned) {
    std::memcpy(first + offsetof(vek_trace_record::Header, closed), &closed,
                sizeof closed);
  }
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
    const std::size_t size = KeptBytes(texts[i]);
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
  if (at == nullptr && kind == Kind::kResult) {
    // The room the call kept holds its result without the texts.
    textCount = 0;
    at = Room(thread, kMaxEventBytes);
  }
  if (at == nullptr) {
    Lose(thread);
    return false;
  }
  thread.next = StoreEvent(thread, at, kind, op, body, nullptr, nullptr, texts,
                           textCount);
  return true;
}

void Recorder::EmitThrown(ThreadState& thread, Op op, Body written) {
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
  const Text texts[2] = {
      {TextField::kThrewType, type, std::strlen(type)},
      {TextField::kThrewWhat, what, what ? std::strlen(what) : 0}};
  thread.kept -= std::min(thread.kept, kMaxEventBytes);
  Emit(thread, Kind::kResult, op, written, texts, what != nullptr ? 2 : 1);
}

}  // namespace vek_trace
