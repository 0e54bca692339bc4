// SPDX-License-Identifier: Apache-2.0
// A replacement of every form of the global operator new and delete, for
// the test executables that link failing_new.cpp: it counts the blocks that
// are alive, and on the thread that armed it counts allocations and makes a
// chosen one fail with std::bad_alloc (or nullptr for the nothrow forms).
#ifndef VEK_TESTS_SUPPORT_FAILING_NEW_H_
#define VEK_TESTS_SUPPORT_FAILING_NEW_H_

namespace vek_test {

// From now on, on the calling thread only, the `nth` allocation (1 for the
// next one) fails; with `failLater`, every allocation after it fails too.
// Resets the count of allocations seen.
void ArmAllocationFailure(long nth, bool failLater);
// Stops failing; the count of allocations seen stays readable.
void DisarmAllocationFailure();
// Allocations attempted on the arming thread since it armed, failed ones
// included.
long AllocationsSinceArmed();
// Blocks obtained from operator new and not yet given back, on all threads.
long LiveAllocations();

}  // namespace vek_test

#endif  // VEK_TESTS_SUPPORT_FAILING_NEW_H_
