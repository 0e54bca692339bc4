// SPDX-License-Identifier: Apache-2.0
// The layer's lock: a std::mutex under the module's thread-safety
// annotations, so that clang checks that each field it guards is touched
// only with it held, and its scoped guard.
#ifndef VEK_TRACE_LAYER_LOCK_H_
#define VEK_TRACE_LAYER_LOCK_H_

#include <mutex>

#include "platform/annotations.h"

namespace vek_trace {

class VEK_CAPABILITY("mutex") LayerLock {
 public:
  LayerLock() = default;
  LayerLock(const LayerLock&) = delete;
  LayerLock& operator=(const LayerLock&) = delete;

  void Lock() VEK_ACQUIRE() { mutex.lock(); }
  void Unlock() VEK_RELEASE() { mutex.unlock(); }

 private:
  std::mutex mutex;
};

class VEK_SCOPED_CAPABILITY LayerLockGuard {
 public:
  explicit LayerLockGuard(LayerLock& held) VEK_ACQUIRE(held) : lock(held) {
    lock.Lock();
  }
  ~LayerLockGuard() VEK_RELEASE() { lock.Unlock(); }
  LayerLockGuard(const LayerLockGuard&) = delete;
  LayerLockGuard& operator=(const LayerLockGuard&) = delete;

 private:
  LayerLock& lock;
};

}  // namespace vek_trace

#endif  // VEK_TRACE_LAYER_LOCK_H_
