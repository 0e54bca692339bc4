// SPDX-License-Identifier: Apache-2.0
// The module's three locks, each a small annotated wrapper of one platform
// primitive with a scoped guard. Their definitions are per platform:
//
//                 Linux (lock_linux.h)          Windows (lock_windows.h)
//   ModuleLock    std::mutex                    SRW lock
//   RecursiveLock futex word holding its owner, critical section
//                 + nesting count
//   DeviceMutex   futex word + owner thread     SRW lock + owner's thread id
#ifndef VEK_SRC_PLATFORM_LOCKS_H_
#define VEK_SRC_PLATFORM_LOCKS_H_

#include <atomic>
#include <exception>
#include <system_error>

#include "platform/annotations.h"
#include "platform/lock_fault.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>

#include <mutex>

#include "platform/futex_word.h"
#include "platform/owner_word.h"
#endif

namespace vek {

// The module-wide lock that makes creating the shared manager one step.
// Constant-initialised, so loading the module runs no code for it.
class VEK_CAPABILITY("mutex") ModuleLock {
 public:
  constexpr ModuleLock() noexcept = default;
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

  void Lock() VEK_ACQUIRE();
  void Unlock() VEK_RELEASE();

 private:
#if defined(_WIN32)
  // Constant-initialised with both Windows compilers, where mingw-w64's
  // std::mutex has no constexpr constructor.
  SRWLOCK lock = SRWLOCK_INIT;
#else
  std::mutex mutex;
#endif
};

class VEK_SCOPED_CAPABILITY ModuleLockGuard {
 public:
  explicit ModuleLockGuard(ModuleLock& held) VEK_ACQUIRE(held) : lock(held) {
    lock.Lock();
  }
  ~ModuleLockGuard() VEK_RELEASE() { lock.Unlock(); }
  ModuleLockGuard(const ModuleLockGuard&) = delete;
  ModuleLockGuard& operator=(const ModuleLockGuard&) = delete;

 private:
  ModuleLock& lock;
};

// The manager lock: recursive, because a provider callback runs with it held
// and may call back into the manager for other devices on the same thread.
// Initialising, taking and releasing it do not fail.
class VEK_CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Lock() VEK_ACQUIRE();
  void Unlock() VEK_RELEASE();

 private:
#if defined(_WIN32)
  CRITICAL_SECTION section;
#else
  // Taking the word records the holder too, so a hand-over moves the
  // word's line alone and the holder writes nothing else. The padding keeps
  // the tables that follow off that line.
  OwnerWord word;
  // How often the holder has taken the lock beyond its first take; only
  // the holder touches it, and only a nested take writes it.
  unsigned nested = 0;
  [[maybe_unused]] unsigned char
      lockLine[64 - sizeof(OwnerWord) - sizeof(unsigned)] = {};
#endif
};

class VEK_SCOPED_CAPABILITY RecursiveLockGuard {
 public:
  explicit RecursiveLockGuard(RecursiveLock& held) VEK_ACQUIRE(held)
      : lock(held) {
    lock.Lock();
  }
  ~RecursiveLockGuard() VEK_RELEASE() { lock.Unlock(); }
  RecursiveLockGuard(const RecursiveLockGuard&) = delete;
  RecursiveLockGuard& operator=(const RecursiveLockGuard&) = delete;

 private:
  RecursiveLock& lock;
};

// A device record's lock: plain and not recursive. Failures of creating,
// taking and releasing it are reported as std::system_error. It checks its
// owner, so a thread that takes it again while holding it (a provider
// callback that calls back for its own device) gets
// resource_deadlock_would_occur instead of waiting forever.
class VEK_CAPABILITY("mutex") DeviceMutex {
 public:
  DeviceMutex();
  ~DeviceMutex() = default;
  DeviceMutex(const DeviceMutex&) = delete;
  DeviceMutex& operator=(const DeviceMutex&) = delete;

  void Lock() VEK_ACQUIRE();
  // Releases the lock. Returns 0, or the error code of a release that
  // failed; the caller does not hold the lock afterwards either way. It does
  // not throw, so that the scoped guard decides whether to report.
  int Unlock() noexcept VEK_RELEASE();

 private:
#if defined(_WIN32)
  SRWLOCK lock = SRWLOCK_INIT;
  // The holder's thread id, 0 when free. Written only by the holder; read
  // by any thread, which can find its own id there only if it is the holder.
  std::atomic<DWORD> owner{0};
#else
  FutexWord lock;
  // The holder's thread, as on Windows: the relock check an error-checking
  // mutex would make, at the cost of one comparison.
  std::atomic<pthread_t> owner{};
#endif
};

namespace platform_detail {
[[noreturn]] inline void ThrowLockError(int code, const char* what) {
  throw std::system_error(code, std::generic_category(), what);
}
}  // namespace platform_detail

// Holds a DeviceMutex for one record operation. A failure to release it is
// reported as std::system_error from the destructor, unless an exception is
// already leaving: that first exception is the one that reaches the caller.
// Only a failed release asks whether one is, which keeps the common path free
// of the thread-local lookup that question costs.
class VEK_SCOPED_CAPABILITY DeviceMutexGuard {
 public:
  explicit DeviceMutexGuard(DeviceMutex& held) VEK_ACQUIRE(held) : mutex(held) {
    mutex.Lock();
  }
  ~DeviceMutexGuard() noexcept(false) VEK_RELEASE() {
    const int code = mutex.Unlock();
    if (code != 0 && std::uncaught_exceptions() == 0) {
      platform_detail::ThrowLockError(code, "device unlock");
    }
  }
  DeviceMutexGuard(const DeviceMutexGuard&) = delete;
  DeviceMutexGuard& operator=(const DeviceMutexGuard&) = delete;

 private:
  DeviceMutex& mutex;
};

// A device lock that cannot be created reports it as the primitive would.
inline DeviceMutex::DeviceMutex() {
  if (const int code = VEK_DEVICE_LOCK_FAULT(kCreate)) {
    platform_detail::ThrowLockError(code, "device lock");
  }
}

}  // namespace vek

#if defined(_WIN32)
#include "platform/lock_windows.h"
#else
#include "platform/lock_linux.h"
#endif

#endif  // VEK_SRC_PLATFORM_LOCKS_H_
