// SPDX-License-Identifier: Apache-2.0
// The contention grid's floors: SetRequest of the same shape as the module's
// with nothing but its locking left. A virtual call, the outer lock of the
// kind named, an inner lock word for the device, two stores and the call
// into the provider. What differs between the floors is only how the outer
// lock hands over between threads.
#ifndef VEK_BENCH_CONTENTION_FLOOR_H_
#define VEK_BENCH_CONTENTION_FLOOR_H_

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/futex_word.h"
#include "vek/interfaces.h"

namespace vek_bench {
namespace contention {

// The C library's adaptive mutex: a bounded spin in iterations, then sleep.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }

 private:
  pthread_mutex_t mutex;
};

// The module's lock word, which sleeps at once when it finds the word held.
class Word {
 public:
  void lock() { word.Lock(); }
  void unlock() { word.Unlock(); }

 private:
  vek::FutexWord word;
};

// A lock word that first spins, reading the word, for at most `kSpin` of
// wall time, then sleeps as the module's does.
class SpinThenFutex {
 public:
  static constexpr std::chrono::nanoseconds kSpin{1000};

  void lock() {
    std::uint32_t seen = 0;
    if (word.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
      return;
    }
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
      for (int i = 0; i < 4; ++i) {
        __builtin_ia32_pause();
      }
      seen = 0;
      if (word.load(std::memory_order_relaxed) == 0 &&
          word.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
        return;
      }
    } while (std::chrono::steady_clock::now() < until);
    while (word.exchange(2, std::memory_order_acquire) != 0) {
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    }
  }
  void unlock() {
    if (word.exchange(0, std::memory_order_release) == 2) {
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<std::uint32_t> word{0};
};

// What every floor is called through: one virtual call per SetRequest.
class Calls {
 public:
  virtual ~Calls() = default;
  virtual Status SetRequest(std::size_t device, std::int32_t state) = 0;
};

struct alignas(64) Device {
  vek::FutexWord lock;
  std::int32_t request = 0;
  std::int32_t effectiveState = 0;
  PowerStateCallback* callback = nullptr;
};

template <class Outer>
class Floor final : public Calls {
 public:
  Floor(std::size_t count, PowerStateCallback* const* callbacks)
      : devices(new Device[count]) {
    for (std::size_t d = 0; d < count; ++d) {
      devices[d].callback = callbacks[d];
    }
  }

  __attribute__((noinline)) Status SetRequest(std::size_t device,
                                              std::int32_t state) override {
    std::lock_guard<Outer> guard(outer);
    Device& record = devices[device];
    record.lock.Lock();
    record.request = state;
    record.effectiveState = state;
    record.callback->OnStateChanged(state);
    record.lock.Unlock();
    return STATUS_OK;
  }

 private:
  alignas(64) Outer outer;
  std::unique_ptr<Device[]> devices;
};

}  // namespace contention
}  // namespace vek_bench

#endif  // VEK_BENCH_CONTENTION_FLOOR_H_
