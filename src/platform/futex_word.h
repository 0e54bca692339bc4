// SPDX-License-Identifier: Apache-2.0
// Linux only: a plain lock in one 32-bit word whose waiters sleep in the
// kernel's futex calls, the mutex under both module locks there.
#ifndef VEK_SRC_PLATFORM_FUTEX_WORD_H_
#define VEK_SRC_PLATFORM_FUTEX_WORD_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
// Lock() sleeps at once; LockAfterTry() first spins briefly (below).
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

  // Takes the word if it is free. A failed try changes nothing.
  bool TryLock() noexcept {
    VEK_TSAN_MUTEX(pre_lock, this, __tsan_mutex_try_lock);
    std::uint32_t seen = kFree;
    const bool taken = word.compare_exchange_strong(
        seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    VEK_TSAN_MUTEX(post_lock, this,
                   taken ? __tsan_mutex_try_lock
                         : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                   0);
    return taken;
  }

  // Lock after a TryLock that failed. If nobody sleeps on the word and no
  // other thread spins for it, spins reading it for at most kSpinTime, then
  // waits in the kernel. A holder usually keeps the word for tens of
  // nanoseconds, and a sleep and a wake-up cost microseconds, the releaser's
  // among them: spinning pays when a call finds the word held now and then.
  // Only one spinner, and none once threads sleep, so that spinners do not
  // take the line from the holder and sleepers are not overtaken for long.
  void LockAfterTry() noexcept {
    VEK_TSAN_MUTEX(pre_lock, this, 0);
    if (!SpinUntilTaken()) {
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
  // Claims the spinner's mark on a held word and spins for it. A release
  // that finds the mark wakes nobody: the spinner is awake. Returns whether
  // it took the word; if not, the caller sleeps.
  VEK_NOINLINE bool SpinUntilTaken() noexcept {
    std::uint32_t seen = kHeld;
    if (!word.compare_exchange_strong(seen, kSpun, std::memory_order_relaxed,
                                      std::memory_order_relaxed) &&
        seen != kFree) {
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    do {
      for (int i = 0; i < kReadsPerClockRead; ++i) {
        seen = kFree;
        if (word.load(std::memory_order_relaxed) == kFree &&
            word.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return true;
        }
        CpuRelax();
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  VEK_NOINLINE void WakeOne() noexcept {
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kContended = 2;
  // Held, and one thread spins for it; nobody sleeps.
  static constexpr std::uint32_t kSpun = 3;
  // How long a spinner waits at most, and how many reads of the word it
  // makes between two reads of the clock; a pause takes up to tens of
  // nanoseconds, so the spin is bounded in time, not in rounds.
  static constexpr std::chrono::nanoseconds kSpinTime{1000};
  static constexpr int kReadsPerClockRead = 4;
  std::atomic<std::uint32_t> word{kFree};
};

// The kernel reads the word as an aligned 32-bit integer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  alignof(std::atomic<std::uint32_t>) >= 4 &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain, lock-free 32-bit integer");

}  // namespace vek

#endif  // VEK_SRC_PLATFORM_FUTEX_WORD_H_
