// SPDX-License-Identifier: Apache-2.0
#include "support/failing_new.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vek_test {
namespace {

// Routes the global new and delete operators through one allocating and one freeing function.
// Allocate asks the calling thread's countdown whether to fail before it touches the heap; the
// throwing forms add only the conversion of null to bad_alloc. The count of live blocks is shared
// by all threads, while arming, disarming and the count of attempts concern the calling thread
// alone.
std::atomic<long> liveBlocks{0};

// Per thread, so that allocations of other threads (the test framework, a
// checking thread) neither count nor fail.
struct Countdown {
  bool armed = false;
  bool failLater = false;
  long nth = 0;
  long seen = 0;
};
thread_local Countdown countdown;

// Counts the attempt before comparing, so a failed one counts too. With nth 3, attempts 1 and 2
// succeed and 3 fails; attempt 4 succeeds unless failLater is set.
bool NextAllocationFails() {
  Countdown& c = countdown;
  if (!c.armed) {
    return false;
  }
  ++c.seen;
  return c.seen == c.nth || (c.failLater && c.seen > c.nth);
}

void* Allocate(std::size_t size, std::size_t alignment) {
  // An injected failure leaves before the heap is touched, so liveBlocks stays balanced.
  if (NextAllocationFails()) {
    return nullptr;
  }
  // operator new must return a non-null pointer even for size 0, but malloc(0) may return null,
  // which would look like a failure here.
  if (size == 0) {
    size = 1;
  }
  void* block = nullptr;
  // malloc already aligns for max_align_t; only stricter alignments need posix_memalign.
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (posix_memalign(&block, alignment, size) != 0) {
    block = nullptr;
  }
  if (block != nullptr) {
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Allocate(size, alignment);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void Free(void* block) noexcept {
  // Deleting null is legal and matches no counted block, so it must not lower the count.
  if (block != nullptr) {
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    // free accepts blocks from both malloc and posix_memalign, which is why the delete forms can
    // ignore size and alignment.
    std::free(block);
  }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void ArmAllocationFailure(long nth, bool failLater) {
  // Replaces the whole countdown, so arming again discards the earlier target and count.
  countdown = Countdown{true, failLater, nth, 0};
}

void DisarmAllocationFailure() { countdown.armed = false; }

long AllocationsSinceArmed() { return countdown.seen; }

long LiveAllocations() { return liveBlocks.load(); }

}  // namespace vek_test

using vek_test::AllocateOrThrow;
using vek_test::Free;
using vek_test::kPlain;

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
// The nothrow forms call Allocate directly: an exception leaving a noexcept function would end the
// process.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vek_test::Allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vek_test::Allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  return vek_test::Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return vek_test::Allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Free(block);
}
void operator delete(void* block, std::align_val_t) noexcept { Free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  Free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  Free(block);
}
void operator delete(void* block, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  Free(block);
}
void operator delete[](void* block, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  Free(block);
}
