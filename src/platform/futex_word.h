// SPDX-License-Identifier: Apache-2.0
// Linux only: a plain lock in one 32-bit word whose waiters sleep in the
// kernel's futex calls, the device lock's mutex there. Also defines the
// ThreadSanitizer hooks of the module's lock words.
#ifndef VEK_SRC_PLATFORM_FUTEX_WORD_H_
#define VEK_SRC_PLATFORM_FUTEX_WORD_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/compiler.h"

// ThreadSanitizer sees a futex word as a mutex through its annotation
// interface, as it sees the pthread locks through their calls: for lock
// order, and for what one holder's writes make visible to the next.
// VEK_TSAN_MUTEX(event, ...) is __tsan_mutex_<event> there, else nothing.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VEK_TSAN 1
#endif
#if defined(VEK_TSAN)
#include <sanitizer/tsan_interface.h>
#define VEK_TSAN_MUTEX(event, ...) __tsan_mutex_##event(__VA_ARGS__)
#else
#define VEK_TSAN_MUTEX(event, ...) static_cast<void>(0)
#endif

namespace vek {

// Taking it free is one compare-and-swap and releasing it uncontended one
// exchange, both inline. It cannot fail. The word is free, held, or
// contended (held, and a thread may be asleep waiting): a thread that finds
// it held marks it contended before it sleeps, and a release that finds the
// mark wakes one sleeper, so no wake-up is lost while anyone waits.
// Waiters sleep at once: a device lock is only ever taken under the
// manager lock, so in the module's own use no thread waits for it.
class FutexWord {
 public:
  FutexWord() noexcept { VEK_TSAN_MUTEX(create, this, 0); }
  ~FutexWord() { VEK_TSAN_MUTEX(destroy, this, 0); }
  FutexWord(const FutexWord&) = delete;
  FutexWord& operator=(const FutexWord&) = delete;

  void Lock() noexcept {
    VEK_TSAN_MUTEX(pre_lock, this, 0);
    std::uint32_t seen = kFree;
    if (!word.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      LockContended();
    }
    VEK_TSAN_MUTEX(post_lock, this, 0, 0);
  }

  void Unlock() noexcept {
    VEK_TSAN_MUTEX(pre_unlock, this, 0);
    if (word.exchange(kFree, std::memory_order_release) == kContended) {
      WakeOne();
    }
    VEK_TSAN_MUTEX(post_unlock, this, 0);
  }

 private:
  // Whoever takes the word here leaves it marked contended: others may
  // still sleep, and its release must wake one. The wait returns at once if
  // the word is no longer contended, and may return early for no reason;
  // either way the loop tries again.
  VEK_NOINLINE void LockContended() noexcept {
    while (word.exchange(kContended, std::memory_order_acquire) != kFree) {
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, kContended, nullptr,
              nullptr, 0);
    }
  }
  VEK_NOINLINE void WakeOne() noexcept {
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kContended = 2;
  std::atomic<std::uint32_t> word{kFree};
};

// The kernel reads the word as an aligned 32-bit integer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  alignof(std::atomic<std::uint32_t>) >= 4 &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain, lock-free 32-bit integer");

}  // namespace vek

#endif  // VEK_SRC_PLATFORM_FUTEX_WORD_H_
