// SPDX-License-Identifier: Apache-2.0
// The manager lock on its own: mutual exclusion under many threads, nested
// acquisitions by the holder, and no lost wake-up. A test that would hang
// is ended by a watchdog that fails it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locks.h"
#include "support/asleep.h"

namespace vek {
namespace {

// Runs `body` on the calling thread; if it has not returned within
// `limit`, prints what was running and ends the process with a failure.
template <typename Body>
void WithWatchdog(std::chrono::seconds limit, const char* what, Body body) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (!finished.wait_for(hold, limit, [&] { return done; })) {
      std::fprintf(stderr, "watchdog: %s did not finish in %lld s\n", what,
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
  body();
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
}

constexpr std::chrono::seconds kLimit{120};

// Takes or releases the lock `times` times on the calling thread. The static
// lock analysis does not model a recursive lock, nor a hold that spans
// statements of a test, so these two are not analysed.
void Take(RecursiveLock& lock, int times)
    VEK_THREAD_ANNOTATION(no_thread_safety_analysis) {
  for (int i = 0; i < times; ++i) {
    lock.Lock();
  }
}
void Give(RecursiveLock& lock, int times)
    VEK_THREAD_ANNOTATION(no_thread_safety_analysis) {
  for (int i = 0; i < times; ++i) {
    lock.Unlock();
  }
}

// Every thread increments a shared counter that nothing but the lock
// protects, at nesting depths 1 to 3, and checks on the way in that nobody
// else is inside. A lock that admits two holders loses increments or finds
// somebody inside; one that loses a wake-up hangs and the watchdog fails.
TEST(RecursiveLockTest, ExcludesOtherThreadsAtEveryDepthAndLosesNoWakeUp) {
  struct Case {
    int threads;
    int rounds;
    bool pause;  // yield inside, so that waiters pile up and sleep
  };
  constexpr Case kCases[] = {{2, 200000, false},
                             {4, 100000, false},
                             {16, 20000, false},
                             {16, 2000, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.threads << " threads, pause " << c.pause);
    RecursiveLock lock;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    WithWatchdog(kLimit, "the mutual-exclusion run", [&] {
      std::vector<std::thread> workers;
      for (int t = 0; t < c.threads; ++t) {
        workers.emplace_back([&, t] {
          for (int i = 0; i < c.rounds; ++i) {
            const int depth = 1 + (i + t) % 3;
            Take(lock, depth);
            if (inside.fetch_add(1) != 0) {
              overlaps.fetch_add(1);
            }
            ++counter;
            if (c.pause && i % 4 == 0) {
              std::this_thread::yield();
            }
            inside.fetch_sub(1);
            Give(lock, depth);
          }
        });
      }
      for (std::thread& worker : workers) {
        worker.join();
      }
    });
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(c.threads) * c.rounds);
  }
}

// The holder takes the lock again without waiting, and the lock stays held
// until the last of its releases: a thread waiting meanwhile (asleep by
// then) gets it only after that, and is woken for it.
TEST(RecursiveLockTest, HolderNestsAndOthersWaitForItsLastRelease) {
  RecursiveLock lock;
  std::atomic<bool> entered{false};
  WithWatchdog(kLimit, "the nested hold", [&] {
    Take(lock, 3);
    Give(lock, 2);
    std::vector<std::atomic<long>> waiterId(1);
    std::thread waiter([&] {
      waiterId[0] = vek_test::ThisThreadId();
      RecursiveLockGuard guard(lock);
      entered.store(true);
    });
    Take(lock, 1);
    Give(lock, 1);
    vek_test::WaitUntilAsleepOrDone(
        waiterId, [&](std::size_t) { return entered.load(); },
        std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "taken while the holder still held it";
    Give(lock, 1);
    waiter.join();
  });
  EXPECT_TRUE(entered.load());
  // Free again: this thread takes it at once.
  WithWatchdog(kLimit, "the lock after the hand-over",
               [&] { RecursiveLockGuard guard(lock); });
}

// Several sleepers behind one holder, and the holder's thread taking and
// releasing the lock again while they are woken: every one of them must
// still get the lock, whichever releases wake them.
TEST(RecursiveLockTest, EverySleeperBehindAHolderGetsTheLock) {
  constexpr int kSleepers = 8;
  RecursiveLock lock;
  std::atomic<int> done{0};
  WithWatchdog(kLimit, "the sleepers", [&] {
    Take(lock, 1);
    std::vector<std::thread> sleepers;
    std::vector<std::atomic<long>> sleeperIds(kSleepers);
    for (int t = 0; t < kSleepers; ++t) {
      sleepers.emplace_back([&, t] {
        sleeperIds[t] = vek_test::ThisThreadId();
        RecursiveLockGuard guard(lock);
        done.fetch_add(1);
      });
    }
    vek_test::WaitUntilAsleepOrDone(
        sleeperIds, [&](std::size_t) { return done.load() != 0; },
        std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0);
    Give(lock, 1);
    // Take and release it quickly meanwhile, racing the woken ones.
    for (int i = 0; i < 1000; ++i) {
      RecursiveLockGuard guard(lock);
    }
    for (std::thread& sleeper : sleepers) {
      sleeper.join();
    }
  });
  EXPECT_EQ(done.load(), kSleepers);
}

}  // namespace
}  // namespace vek
