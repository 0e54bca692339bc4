// SPDX-License-Identifier: Apache-2.0
// The module's locks on Linux; included by platform/locks.h only.
#ifndef VEK_SRC_PLATFORM_LOCK_LINUX_H_
#define VEK_SRC_PLATFORM_LOCK_LINUX_H_

#include "platform/locks.h"

namespace vek {

inline void ModuleLock::Lock() { mutex.lock(); }
inline void ModuleLock::Unlock() { mutex.unlock(); }

// A take tries the word first: a free lock costs one compare-and-swap,
// which records the holder as well. Only a failed try asks whether this
// thread is the holder; a nested take is then an increment.
inline RecursiveLock::RecursiveLock() = default;
inline RecursiveLock::~RecursiveLock() = default;
inline void RecursiveLock::Lock() {
  const OwnerWord::Thread self = OwnerWord::Self();
  bool held = false;
  if (word.TryLock(self, &held)) {
    return;
  }
  if (held) {
    ++nested;
    return;
  }
  word.LockAfterTry(self);
}
inline void RecursiveLock::Unlock() {
  if (nested != 0) {
    --nested;
    return;
  }
  word.Unlock();
}

inline void DeviceMutex::Lock() {
  int code = VEK_DEVICE_LOCK_FAULT(kLock);
  const pthread_t self = pthread_self();
  if (code == 0 && pthread_equal(owner.load(std::memory_order_relaxed), self)) {
    code = static_cast<int>(std::errc::resource_deadlock_would_occur);
  }
  if (code != 0) {
    platform_detail::ThrowLockError(code, "device lock");
  }
  lock.Lock();
  owner.store(self, std::memory_order_relaxed);
}

inline int DeviceMutex::Unlock() noexcept {
  // Only the holder releases: the scoped guard that took the lock.
  owner.store(pthread_t{}, std::memory_order_relaxed);
  lock.Unlock();
  // An injected failure comes after the release, like a primitive that finds
  // the lock not held by the caller: either way the caller does not hold it.
  return VEK_DEVICE_LOCK_FAULT(kUnlock);
}

}  // namespace vek

#endif  // VEK_SRC_PLATFORM_LOCK_LINUX_H_
