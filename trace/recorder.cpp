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

// Makes the slot's other stores come first, so that a slot whose kind is
// set is complete in the file whenever the process stops. The process's own
// stores reach the shared mapping in program order once the compiler keeps
// them in it; no other thread reads the slot.
void Commit(Slot& slot, Kind kind) {
  std::atomic_signal_fence(std::memory_order_release);
  slot.kind = kind;
}

std::size_t TextSlots(const Text* texts, std::size_t count) {
  std::size_t slots = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = std::min(texts[i].size, kMaxTextBytes);
    slots += (size + kTextPerSlot - 1) / kTextPerSlot;
  }
  return slots;
}

Slot* WriteText(Slot* slot, std::uint64_t seq, const Text& text) {
  const std::size_t size = std::min(text.size, kMaxTextBytes);
  for (std::size_t done = 0; done < size; done += kTextPerSlot) {
    const std::size_t part = std::min(kTextPerSlot, size - done);
    slot->seq = seq;
    slot->op = static_cast<Op>(text.field);
    slot->depth = static_cast<std::uint16_t>(part);
    std::memcpy(reinterpret_cast<unsigned char*>(slot) + offsetof(Slot, timeNs),
                text.data + done, part);
    Commit(*slot, Kind::kText);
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
  if (dropped != 0 && first != nullptr) {
    Slot& lost = reinterpret_cast<Slot*>(first)[1];
    lost.seq = nextSeq.fetch_add(1);
    lost.timeNs = Ticks();
    lost.link = -1;
    lost.key = dropped;
    Commit(lost, Kind::kLost);
  }
  std::size_t mapped = 0;
  for (std::size_t i = 0; i < vek_trace_record::kMaxSegments; ++i) {
    if (segments[i].load() != nullptr) {
      mapped = i + 1;
    }
  }
  const std::size_t blocks =
      std::min(nextBlock.load(), mapped * kSegmentBlocks);
  file.Close(static_cast<std::uint64_t>(std::max<std::size_t>(blocks, 1)) *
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

bool Recorder::NewBlock(ThreadState& thread) {
  if (epoch == 0) {
    return false;
  }
  if (thread.owner != this || thread.epoch != epoch) {
    thread = ThreadState{nullptr, nullptr, this, epoch, 0, -1, 0, 0, 0};
    thread.thread = threads.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  const std::size_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
  unsigned char* base = Segment(block / kSegmentBlocks);
  if (base == nullptr) {
    thread.next = thread.end = nullptr;
    return false;
  }
  thread.next = reinterpret_cast<Slot*>(
      base + (block % kSegmentBlocks) * vek_trace_record::kBlockBytes);
  thread.end = thread.next + kBlockSlots;
  // Each block starts with the clocks side by side, so that a reader
  // follows the cycle counter's drift.
  Slot& clock = *thread.next++;
  clock.thread = thread.thread;
  clock.timeNs = Ticks();
  clock.key = static_cast<std::uint64_t>(NowNs());
  Commit(clock, Kind::kClock);
  return true;
}

Slot* Recorder::Claim(ThreadState& thread, std::size_t count) {
  const std::size_t needed = count + (thread.lost != 0 ? 1 : 0);
  if (thread.owner != this || thread.epoch != epoch ||
      static_cast<std::size_t>(thread.end - thread.next) < needed) {
    // A file that could not grow is tried again every 1024 events only.
    if (thread.retryIn != 0 && thread.owner == this) {
      --thread.retryIn;
      return nullptr;
    }
    if (!NewBlock(thread)) {
      thread.retryIn = 1023;
      return nullptr;
    }
  }
  if (thread.lost != 0) {
    Slot& lost = *thread.next++;
    lost.seq = nextSeq.fetch_add(1, std::memory_order_relaxed);
    lost.thread = thread.thread;
    lost.depth = static_cast<std::uint16_t>(thread.depth);
    lost.timeNs = Ticks();
    lost.link = thread.parent;
    lost.key = thread.lost;
    Commit(lost, Kind::kLost);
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
  slot = text;
  slot->seq = seq;
  slot->op = op;
  slot->depth = static_cast<std::uint16_t>(thread.depth);
  slot->thread = thread.thread;
  slot->timeNs = Ticks();
  slot->link = link;
  slot->manager = body.manager;
  slot->view = body.view;
  slot->flags = body.flags;
  slot->a[0] = body.a[0];
  slot->a[1] = body.a[1];
  slot->key = body.key;
  slot->provider = body.provider;
  Commit(*slot, kind);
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
