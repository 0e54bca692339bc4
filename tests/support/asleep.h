// SPDX-License-Identifier: Apache-2.0
// Waiting until other threads of a test are asleep in the kernel, as a
// thread queued on a lock is, instead of sleeping for a while and hoping
// they got there. On Linux a thread's /proc/self/task/TID/syscall names the
// system call it sleeps in; elsewhere the threads cannot be watched and the
// wait is a fixed pause, which the caller's comment owns up to.
#ifndef VEK_TESTS_SUPPORT_ASLEEP_H_
#define VEK_TESTS_SUPPORT_ASLEEP_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vek_test {

// The calling thread's id, to hand to WaitUntilAsleepOrDone; 0 where
// threads cannot be watched.
inline long ThisThreadId() {
#if defined(__linux__)
  return static_cast<long>(syscall(SYS_gettid));
#else
  return 0;
#endif
}

// Whether thread `id` of this process sleeps in a futex wait, the call every
// lock's waiters sleep in on Linux.
inline bool AsleepInAFutexWait(long id) {
#if defined(__linux__)
  std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
  long number = -1;
  return static_cast<bool>(file >> number) && number == SYS_futex;
#else
  (void)id;
  return false;
#endif
}

// Waits until every thread of `ids` has either finished its part
// (`done(i)` for the i-th) or sleeps in a futex wait, all of them at once,
// seen twice in a row so that a thread passing through a short wait on the
// way is not taken for a queued one. Each id is 0 until its thread wrote
// it. Where threads cannot be watched, pauses for `unwatched` instead.
template <class Done>
void WaitUntilAsleepOrDone(const std::vector<std::atomic<long>>& ids, Done done,
                           std::chrono::milliseconds unwatched) {
#if defined(__linux__)
  (void)unwatched;
  int settled = 0;
  while (settled < 2) {
    bool all = true;
    for (std::size_t i = 0; i < ids.size() && all; ++i) {
      const long id = ids[i].load();
      all = done(i) || (id != 0 && AsleepInAFutexWait(id));
    }
    settled = all ? settled + 1 : 0;
    std::this_thread::yield();
  }
#else
  (void)ids;
  (void)done;
  std::this_thread::sleep_for(unwatched);
#endif
}

}  // namespace vek_test

#endif  // VEK_TESTS_SUPPORT_ASLEEP_H_
