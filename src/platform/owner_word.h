// SPDX-License-Identifier: Apache-2.0
// Linux only: the manager lock's word, which holds its holder's thread
// itself, so that taking the lock records the holder in the same
// compare-and-swap. Waiters sleep in the kernel's futex calls on the word's
// low 32 bits, where its flags are.
#ifndef VEK_SRC_PLATFORM_OWNER_WORD_H_
#define VEK_SRC_PLATFORM_OWNER_WORD_H_

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/compiler.h"
#include "platform/futex_word.h"

namespace vek {

// The word is 0 when free, else the holder's thread with two flags in its
// low bits, which a thread's id leaves free (it points to an aligned
// record): kContended once a thread may sleep waiting, kSpinner while one
// thread spins for it. Only the taker writes the thread, by a
// compare-and-swap from 0, and only the holder's release clears it, so a
// thread finds itself there only while it holds the word. Waiters only add
// flags. A release that finds kContended wakes one sleeper.
//
// A waiter spins if nobody sleeps and nobody else spins, reading the word
// for at most kSpinTime. A holder usually keeps the word for tens of
// nanoseconds, and a sleep and a wake-up cost microseconds, the releaser's
// among them: spinning pays when a call finds the word held now and then.
// One spinner at most, and none once threads sleep, keeps spinners from
// taking the line from the holder and sleepers from being overtaken long.
class OwnerWord {
 public:
  using Thread = std::uintptr_t;

  OwnerWord() noexcept { VEK_TSAN_MUTEX(create, this, 0); }
  ~OwnerWord() { VEK_TSAN_MUTEX(destroy, this, 0); }
  OwnerWord(const OwnerWord&) = delete;
  OwnerWord& operator=(const OwnerWord&) = delete;

  // The calling thread as the word holds it: never 0, low bits clear.
  static Thread Self() noexcept {
    static_assert(sizeof(pthread_t) == sizeof(Thread),
                  "a thread's id fits the word");
    const pthread_t self = pthread_self();
    Thread thread;
    std::memcpy(&thread, &self, sizeof thread);
    return thread;
  }

  // Takes the word if it is free. If not, reports whether `self` holds it.
  bool TryLock(Thread self, bool* held) noexcept {
    VEK_TSAN_MUTEX(pre_lock, this, __tsan_mutex_try_lock);
    Thread seen = 0;
    const bool taken = word.compare_exchange_strong(
        seen, self, std::memory_order_acquire, std::memory_order_relaxed);
    VEK_TSAN_MUTEX(post_lock, this,
                   taken ? __tsan_mutex_try_lock
                         : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                   0);
    *held = !taken && (seen & ~kFlags) == self;
    return taken;
  }

  // Lock after a TryLock that failed for another holder: spins, then sleeps.
  void LockAfterTry(Thread self) noexcept {
    VEK_TSAN_MUTEX(pre_lock, this, 0);
    if (!SpinUntilTaken(self)) {
      SleepUntilTaken(self);
    }
    VEK_TSAN_MUTEX(post_lock, this, 0, 0);
  }

  void Unlock() noexcept {
    VEK_TSAN_MUTEX(pre_unlock, this, 0);
    if ((word.exchange(0, std::memory_order_release) & kContended) != 0) {
      WakeOne();
    }
    VEK_TSAN_MUTEX(post_unlock, this, 0);
  }

 private:
  static constexpr Thread kContended = 1;
  static constexpr Thread kSpinner = 2;
  static constexpr Thread kFlags = kContended | kSpinner;
  // A pause takes up to tens of nanoseconds, so the spin is bounded in
  // time, with a read of the clock every few reads of the word.
  static constexpr std::chrono::nanoseconds kSpinTime{1000};
  static constexpr int kReadsPerClockRead = 4;

  // Claims kSpinner and spins. Returns whether it took the word; if not, or
  // if the word has a spinner or sleepers already, the caller sleeps. The
  // flag goes with the release.
  VEK_NOINLINE bool SpinUntilTaken(Thread self) noexcept {
    Thread seen = word.load(std::memory_order_relaxed);
    while (seen != 0 && (seen & kFlags) == 0 &&
           !word.compare_exchange_weak(seen, seen | kSpinner,
                                       std::memory_order_relaxed,
                                       std::memory_order_relaxed)) {
    }
    if ((seen & kFlags) != 0) {
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    do {
      for (int i = 0; i < kReadsPerClockRead; ++i) {
        seen = 0;
        if (word.load(std::memory_order_relaxed) == 0 &&
            word.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return true;
        }
        CpuRelax();
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Marks the word contended and sleeps while it stays so. Whoever takes
  // the word here leaves it marked: others may still sleep, and its release
  // must wake one. The wait returns at once if the word's low half changed,
  // and may return early for no reason; either way the loop looks again.
  VEK_NOINLINE void SleepUntilTaken(Thread self) noexcept {
    Thread seen = word.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == 0) {
        if (word.compare_exchange_weak(seen, self | kContended,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if ((seen & kContended) == 0 &&
          !word.compare_exchange_weak(seen, seen | kContended,
                                      std::memory_order_relaxed,
                                      std::memory_order_relaxed)) {
        continue;
      }
      syscall(SYS_futex, LowHalf(), FUTEX_WAIT_PRIVATE,
              static_cast<std::uint32_t>(seen | kContended), nullptr, nullptr,
              0);
      seen = word.load(std::memory_order_relaxed);
    }
  }

  VEK_NOINLINE void WakeOne() noexcept {
    syscall(SYS_futex, LowHalf(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // The kernel reads 32 bits: the word's low half, where the flags are.
  void* LowHalf() noexcept {
    char* const bytes = reinterpret_cast<char*>(&word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return bytes + (sizeof(Thread) - sizeof(std::uint32_t));
#else
    return bytes;
#endif
  }

  std::atomic<Thread> word{0};
};

static_assert(sizeof(std::atomic<OwnerWord::Thread>) ==
                      sizeof(OwnerWord::Thread) &&
                  std::atomic<OwnerWord::Thread>::is_always_lock_free,
              "the word is a plain, lock-free integer");

}  // namespace vek

#endif  // VEK_SRC_PLATFORM_OWNER_WORD_H_
