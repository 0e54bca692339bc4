// SPDX-License-Identifier: Apache-2.0
// Everything that differs between the module's platforms, in one place: the
// lock primitives, their static-analysis annotations and the export of the
// descriptor table. The rest of the module is portable C++17.
//
//                 Linux (GCC, clang)            Windows (mingw-w64's GCC and
//                                               the platform's own compiler)
//   ModuleLock    std::mutex                    SRW lock
//   RecursiveLock futex word + owner thread     critical section
//                 and depth
//   DeviceMutex   futex word + owner thread     SRW lock + owner's thread id
//   the export    default visibility; a version PE has no visibility: the
//                 script hides everything else  linker exports the table
//                 (src/module/exports.map)      under its decorated name
//
// How the linker is told differs between the two Windows compilers; it is
// said in src/CMakeLists.txt.
#ifndef VEK_SRC_PLATFORM_H_
#define VEK_SRC_PLATFORM_H_

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// ThreadSanitizer sees the futex words below as mutexes through its
// annotation interface, as it sees the pthread and Windows locks through
// their calls: for the order in which they are taken, and for what one
// holder's writes make visible to the next. VEK_TSAN_MUTEX(event, ...) is
// the annotation __tsan_mutex_<event> there, and nothing in other builds.
#if !defined(_WIN32) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEK_TSAN 1
#endif
#endif
#if !defined(_WIN32) && defined(__SANITIZE_THREAD__)
#define VEK_TSAN 1
#endif
#if defined(VEK_TSAN)
#include <sanitizer/tsan_interface.h>
#define VEK_TSAN_MUTEX(event, ...) __tsan_mutex_##event(__VA_ARGS__)
#else
#define VEK_TSAN_MUTEX(event, ...) static_cast<void>(0)
#endif

// clang's thread-safety analysis (-Wthread-safety); empty elsewhere.
#if defined(__clang__)
#define VEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEK_THREAD_ANNOTATION(x)
#endif
#define VEK_CAPABILITY(name) VEK_THREAD_ANNOTATION(capability(name))
#define VEK_SCOPED_CAPABILITY VEK_THREAD_ANNOTATION(scoped_lockable)
#define VEK_GUARDED_BY(lock) VEK_THREAD_ANNOTATION(guarded_by(lock))
#define VEK_PT_GUARDED_BY(lock) VEK_THREAD_ANNOTATION(pt_guarded_by(lock))
#define VEK_REQUIRES(...) \
  VEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEK_ACQUIRE(...) VEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEK_RELEASE(...) VEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEK_EXCLUDES(...) VEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Test builds only (VEK_TESTING): a hook through which a test makes a device
// lock primitive report a failure, by returning the error code to report (0
// for none). In the shipped library the fault is the constant 0.
#if defined(VEK_TESTING)
namespace vek {
enum class DeviceLockStep { kCreate, kLock, kUnlock };
inline int (*deviceLockFaultForTesting)(DeviceLockStep) = nullptr;
}  // namespace vek
#define VEK_DEVICE_LOCK_FAULT(step)            \
  (::vek::deviceLockFaultForTesting == nullptr \
       ? 0                                     \
       : ::vek::deviceLockFaultForTesting(::vek::DeviceLockStep::step))
#else
#define VEK_DEVICE_LOCK_FAULT(step) 0
#endif

// Inlining hints for the hot paths. VEK_FLATTEN asks for every call inside
// a function to be inlined where the callee's body is visible (across the
// module's files in a build linked as one unit); VEK_NOINLINE keeps a rare,
// large path out of its callers, so that inlining those stays cheap. On the
// client calls and the walks, this saved 2 to 3 ns a call and about 3 ns a
// device walked (docs/performance.md). The platform's own compiler has no
// flatten; there it is only the noinline.
#if defined(__GNUC__) || defined(__clang__)
#define VEK_FLATTEN __attribute__((flatten))
#define VEK_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define VEK_FLATTEN
#define VEK_NOINLINE __declspec(noinline)
#else
#define VEK_FLATTEN
#define VEK_NOINLINE
#endif

// The descriptor table is the one symbol the module exports. On Windows the
// linker exports it, under the decorated name that the platform's own
// compiler gives it, so the declaration carries nothing; on ELF platforms it
// has default visibility, and a version script hides everything else.
#if defined(_WIN32)
#define VEK_EXPORT_DATA
#else
#define VEK_EXPORT_DATA __attribute__((visibility("default")))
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
  // A slim reader/writer lock taken exclusively: a constant initialiser and
  // nothing to destroy with either Windows compiler. (mingw-w64's std::mutex,
  // built on its threads library, has no constexpr constructor.)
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

#if !defined(_WIN32)
// A plain, non-recursive lock in one 32-bit word, whose waiters the kernel's
// futex calls put to sleep: the mutex under both module locks on Linux.
// Taking it free is one compare-and-swap and releasing it uncontended one
// exchange, both inline, where a pthread mutex's go through the C library.
// It cannot fail. The word is free, held, or contended: held, and a thread
// may be asleep waiting for it. A thread that finds it held marks it
// contended before it sleeps, and a release that finds the mark wakes one
// sleeper, which then tries again and marks it again, so no wake-up is
// lost while anyone waits.
// Waiters sleep at once, without spinning. Spinning waiters, whether they
// retry the lock or only watch it, take the lock's line, and those of the
// tables it guards, from the holder on every hand-over; sleeping ones let
// the running thread take the lock again while they are woken, which
// measured the highest throughput at 2 to 14 threads (docs/performance.md).
class FutexWord {
 public:
  FutexWord() noexcept;
  ~FutexWord();
  FutexWord(const FutexWord&) = delete;
  FutexWord& operator=(const FutexWord&) = delete;

  void Lock() noexcept;
  void Unlock() noexcept;

 private:
  // The slow paths, out of line.
  void LockContended() noexcept;
  void WakeOne() noexcept;

  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kContended = 2;
  std::atomic<std::uint32_t> word{kFree};
};
#endif

// The manager lock: recursive, because a provider callback runs with it held
// and may call back into the manager for other devices on the same thread.
// On Windows the critical section. Initialising, taking and releasing it do
// not fail.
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
  FutexWord word;
  // Keeps the word on a cache line of its own: threads that queue on it
  // take that line, and would otherwise take the holder's own fields below
  // and the tables after them from the holder with it.
  [[maybe_unused]] unsigned char wordLine[64 - sizeof(FutexWord)] = {};
  // The holder's thread, as in DeviceMutex: written only by the holder, so
  // a thread finds its own id there only while it holds the lock.
  std::atomic<pthread_t> owner{};
  // How many times the holder has taken the lock; only the holder touches
  // it, while it holds the lock.
  unsigned depth = 0;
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
  ~DeviceMutex();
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
  // The holder's thread, as on Windows: the relock check that an
  // error-checking mutex would make, at the cost of one comparison.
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

// The position of the highest set bit of a non-zero value.
inline unsigned FloorLog2(std::uint32_t value) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index = 0;
  _BitScanReverse(&index, value);
  return static_cast<unsigned>(index);
#else
  return 31u - static_cast<unsigned>(__builtin_clz(value));
#endif
}

// ---- Definitions -----------------------------------------------------------

#if defined(_WIN32)

inline void ModuleLock::Lock() { AcquireSRWLockExclusive(&lock); }
inline void ModuleLock::Unlock() { ReleaseSRWLockExclusive(&lock); }

inline RecursiveLock::RecursiveLock() {
  // A short spin before sleeping: the lock is held for a few hundred
  // nanoseconds by most operations.
  InitializeCriticalSectionAndSpinCount(&section, 4000);
}
inline RecursiveLock::~RecursiveLock() { DeleteCriticalSection(&section); }
inline void RecursiveLock::Lock() { EnterCriticalSection(&section); }
inline void RecursiveLock::Unlock() { LeaveCriticalSection(&section); }

inline DeviceMutex::DeviceMutex() {
  if (const int code = VEK_DEVICE_LOCK_FAULT(kCreate)) {
    platform_detail::ThrowLockError(code, "device lock");
  }
}
inline DeviceMutex::~DeviceMutex() = default;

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

#else

inline void ModuleLock::Lock() { mutex.lock(); }
inline void ModuleLock::Unlock() { mutex.unlock(); }

// The kernel reads the word as an aligned 32-bit integer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  alignof(std::atomic<std::uint32_t>) >= 4 &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain, lock-free 32-bit integer");

inline FutexWord::FutexWord() noexcept { VEK_TSAN_MUTEX(create, this, 0); }
inline FutexWord::~FutexWord() { VEK_TSAN_MUTEX(destroy, this, 0); }

inline void FutexWord::Lock() noexcept {
  VEK_TSAN_MUTEX(pre_lock, this, 0);
  std::uint32_t seen = kFree;
  if (!word.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    LockContended();
  }
  VEK_TSAN_MUTEX(post_lock, this, 0, 0);
}

inline void FutexWord::Unlock() noexcept {
  VEK_TSAN_MUTEX(pre_unlock, this, 0);
  if (word.exchange(kFree, std::memory_order_release) == kContended) {
    WakeOne();
  }
  VEK_TSAN_MUTEX(post_unlock, this, 0);
}

VEK_NOINLINE inline void FutexWord::LockContended() noexcept {
  // Whoever takes the word here leaves it marked contended: other threads
  // may still be asleep, and its release must wake one of them. The futex
  // wait returns at once if the word is no longer contended when the
  // kernel looks, and may return early for no reason; either way the loop
  // tries again.
  while (word.exchange(kContended, std::memory_order_acquire) != kFree) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr,
            0);
  }
}

VEK_NOINLINE inline void FutexWord::WakeOne() noexcept {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The manager lock's word counts its holder's nesting itself; the holder
// alone writes its thread and the depth beside the word. This measured 1.2
// to 1.4 times the throughput of a pthread mutex under the same counted
// recursion at 2 to 14 threads (at two threads on one device, bimodal in
// every build, by the median of many runs), and 4 to 5 ns less for each
// client call (docs/performance.md).
inline RecursiveLock::RecursiveLock() = default;
inline RecursiveLock::~RecursiveLock() = default;
inline void RecursiveLock::Lock() {
  const pthread_t self = pthread_self();
  if (pthread_equal(owner.load(std::memory_order_relaxed), self)) {
    ++depth;
    return;
  }
  word.Lock();
  owner.store(self, std::memory_order_relaxed);
  depth = 1;
}
inline void RecursiveLock::Unlock() {
  if (--depth == 0) {
    owner.store(pthread_t{}, std::memory_order_relaxed);
    word.Unlock();
  }
}

inline DeviceMutex::DeviceMutex() {
  if (const int code = VEK_DEVICE_LOCK_FAULT(kCreate)) {
    platform_detail::ThrowLockError(code, "device lock");
  }
}
inline DeviceMutex::~DeviceMutex() = default;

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

#endif

}  // namespace vek

#endif  // VEK_SRC_PLATFORM_H_
