// SPDX-License-Identifier: Apache-2.0
// The module's locks on Windows; included by platform/locks.h only.
#ifndef VEK_SRC_PLATFORM_LOCK_WINDOWS_H_
#define VEK_SRC_PLATFORM_LOCK_WINDOWS_H_

#include "platform/locks.h"

namespace vek {

inline void ModuleLock::Lock() { AcquireSRWLockExclusive(&lock); }
inline void ModuleLock::Unlock() { ReleaseSRWLockExclusive(&lock); }

inline RecursiveLock::RecursiveLock() {
  // A short spin before sleeping: most operations hold the lock briefly.
  InitializeCriticalSectionAndSpinCount(&section, 4000);
}
inline RecursiveLock::~RecursiveLock() { DeleteCriticalSection(&section); }
inline void RecursiveLock::Lock() { EnterCriticalSection(&section); }
inline void RecursiveLock::Unlock() { LeaveCriticalSection(&section); }

inline void DeviceMutex::Lock() {
  if (const int code = VEK_DEVICE_LOCK_FAULT(kLock)) {
    platform_detail::ThrowLockError(code, "device lock");
  }
  const DWORD self = GetCurrentThreadId();
  if (owner.load(std::memory_order_relaxed) == self) {
    platform_detail::ThrowLockError(
        static_cast<int>(std::errc::resource_deadlock_would_occur),
        "device lock");
  }
  AcquireSRWLockExclusive(&lock);
  owner.store(self, std::memory_order_relaxed);
}

inline int DeviceMutex::Unlock() noexcept {
  if (owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) {
    return static_cast<int>(std::errc::operation_not_permitted);
  }
  owner.store(0, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&lock);
  // An injected failure comes after the release, like a primitive that finds
  // the lock not held by the caller: either way the caller does not hold it.
  return VEK_DEVICE_LOCK_FAULT(kUnlock);
}

}  // namespace vek

#endif  // VEK_SRC_PLATFORM_LOCK_WINDOWS_H_
