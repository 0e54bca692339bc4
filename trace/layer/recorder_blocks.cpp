// SPDX-License-Identifier: Apache-2.0
// The record's blocks: the file's segments mapped as they are needed, a
// thread's window handed out, begun over and appended (or moved round a
// bounded record's ring), and the windows of threads that ended handed on.
#include <algorithm>
#include <cstring>

#include "recorder.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace vek_trace {

using vek_trace_record::kBlockBytes;
using vek_trace_record::kSegmentBlocks;
using vek_trace_record::kSegmentBytes;

unsigned char* Recorder::Segment(std::size_t index) {
  if (index >= vek_trace_record::kMaxSegments) {
    return nullptr;
  }
  unsigned char* base = segments[index].load(std::memory_order_acquire);
  if (base != nullptr) {
    return base;
  }
  LayerLockGuard guard(growing);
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

void Recorder::NoteWritten(std::size_t block) {
  std::size_t used = usedBlocks.load(std::memory_order_relaxed);
  while (used <= block && !usedBlocks.compare_exchange_weak(used, block + 1)) {
  }
}

// Seal() reads the blocks handed out after it marks the record sealed, and a
// block is used only where the mark is not seen after it was handed out.
unsigned char* Recorder::Usable(std::size_t block) {
  NoteWritten(block);
  unsigned char* base =
      sealed.load() ? nullptr : Segment(block / kSegmentBlocks);
  return base != nullptr ? base + (block % kSegmentBlocks) * kBlockBytes
                         : nullptr;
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
    unsigned char* window = Usable(block);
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

void Recorder::GiveRingBlock(std::size_t block) {
  if (ringBlocks != 0 && block >= vek_trace_record::kFirstRingBlock) {
    writing[block - vek_trace_record::kFirstRingBlock].store(
        0, std::memory_order_release);
  }
}

#if defined(_WIN32)
// Threads' ends are not watched on Windows: a fiber-local callback may run
// after the thread's thread-locals are gone. A window stays its thread's.
void Recorder::Watch(ThreadState&) {}
void Recorder::StopWatching() {}
#else
void Recorder::Watch(ThreadState& thread) {
  LayerLockGuard guard(retiring);
  if (!watching) {
    pthread_key_t key;
    if (pthread_key_create(&key, &Recorder::ThreadEnded) != 0) {
      return;
    }
    watchKey = static_cast<unsigned long>(key);
    watching = true;
  }
  pthread_setspecific(static_cast<pthread_key_t>(watchKey), &thread);
}

// Before the layer's code may go: no thread's end calls into it after.
void Recorder::StopWatching() {
  LayerLockGuard guard(retiring);
  if (watching) {
    pthread_key_delete(static_cast<pthread_key_t>(watchKey));
    watching = false;
  }
}
#endif

void Recorder::ThreadEnded(void* state) {
  auto& thread = *static_cast<ThreadState*>(state);
  if (thread.owner != nullptr) {
    thread.owner->Retire(thread);
  }
}

// A thread that ended inside no call hands its window on where it has
// room; a bounded record's block goes back to the ring otherwise. Its
// events stay where they are.
void Recorder::Retire(ThreadState& thread) {
  if (thread.epoch != epoch || epoch == 0 || thread.window == nullptr ||
      thread.depth != 0) {
    return;
  }
  LayerLockGuard guard(retiring);
  if (static_cast<std::size_t>(thread.end - thread.next) >= kRoomToHandOn &&
      retiredCount < kMostRetired && !sealed.load()) {
    retired[retiredCount++] = {thread.window, thread.next, thread.block};
  } else {
    GiveRingBlock(thread.block);
  }
  thread.window = nullptr;
}

bool Recorder::Adopt(ThreadState& thread) {
  Retired taken{};
  {
    LayerLockGuard guard(retiring);
    if (retiredCount == 0) {
      return false;
    }
    taken = retired[--retiredCount];
  }
  thread.window = taken.window;
  thread.block = taken.block;
  thread.end = taken.window + kBlockBytes - 1;
  thread.lastTicks = Ticks();
  // At the zero that ends the events before, which stays until the clock
  // event is complete.
  thread.next = StoreClock(taken.next, thread);
  return true;
}

// Starts the window over with the thread's next round. It reads as empty
// until its clock event is complete: the events it held are in the file.
void Recorder::StartWindow(ThreadState& thread) {
  thread.window[0] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread.lastTicks = Ticks();
  thread.next = StoreClock(thread.window, thread);
  thread.end = thread.window + kBlockBytes - 1;
}

// Appends the events in the thread's window to the file as a new block and
// starts the window over (in a bounded record, moves it round the ring); the
// first time, gives the thread its window, in a bounded record the first
// block (which holds the record's start) or one of the ring. The window's
// events stay where they are until the write succeeded.
bool Recorder::Restart(ThreadState& thread) {
  if (epoch == 0) {
    return false;
  }
  if (thread.owner != this || thread.epoch != epoch) {
    thread = ThreadState{};
    thread.owner = this;
    thread.epoch = epoch;
    thread.thread = threads.fetch_add(1, std::memory_order_relaxed) + 1;
    Watch(thread);
    if (Adopt(thread)) {
      return true;
    }
  }
  if (thread.window == nullptr) {
    const std::size_t block = nextBlock.fetch_add(1);
    if (ringBlocks != 0 && block >= vek_trace_record::kFirstRingBlock) {
      if (!TakeRingBlock(thread)) {
        return false;
      }
    } else if ((thread.window = Usable(block)) == nullptr) {
      return false;
    } else {
      thread.block = block;
    }
  } else if (ringBlocks != 0) {
    const std::size_t old = thread.block;
    if (!TakeRingBlock(thread)) {
      return false;
    }
    ++thread.round;
    StartWindow(thread);
    GiveRingBlock(old);
    return true;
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

}  // namespace vek_trace
