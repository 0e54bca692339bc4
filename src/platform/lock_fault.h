// SPDX-License-Identifier: Apache-2.0
// Test builds only (VEK_TESTING): a hook through which a test makes a device
// lock primitive report a failure, by returning the error code to report (0
// for none). In the shipped library the fault is the constant 0.
#ifndef VEK_SRC_PLATFORM_LOCK_FAULT_H_
#define VEK_SRC_PLATFORM_LOCK_FAULT_H_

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

#endif  // VEK_SRC_PLATFORM_LOCK_FAULT_H_
