// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "stress/soak/context.h"

#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
#include "support/failing_new.h"
#endif

namespace vek_soak {

// Renders a worker's nested calls as text and carries one injected allocation failure across
// several stretches of work. Show copies the frames into the shown fields, and Describe reads only
// those, never the frames. GiveAllocations arms the countdown and TakeAllocations settles it, so
// both must run on the same thread, in that order.
thread_local Worker* current = nullptr;

void Describe(const Worker& worker, char* out, std::size_t size) {
  int used = worker.quiet ? std::snprintf(out, size, "main thread")
                          : std::snprintf(out, size, "thread %d", worker.index);
  const int depth = worker.shownDepth.load();
  for (int level = 0; level < depth && level < kMaxDepth; ++level) {
    const int kind = worker.shownKind[level].load();
    used += std::snprintf(out + used, size - static_cast<std::size_t>(used),
                          "%s %s(device %d)", level == 0 ? ":" : " >",
                          kOpNames[kind], worker.shownDevice[level].load());
    // snprintf returns the length it wanted, so a cut text leaves used at or past size; another
    // round would wrap the unsigned size - used.
    if (static_cast<std::size_t>(used) >= size) {
      break;
    }
  }
  if (depth == 0 && static_cast<std::size_t>(used) < size) {
    std::snprintf(out + used, size - static_cast<std::size_t>(used), "%s",
                  worker.finished ? ": finished" : ": between calls");
  }
}

int LowestLocked(unsigned locked) {
  for (int device = 0; device < kDevices; ++device) {
    if ((locked & (1u << device)) != 0) {
      return device;
    }
  }
  return kDevices;
}

void Show(Worker& worker) {
  for (int level = 0; level < worker.depth; ++level) {
    worker.shownKind[level] = worker.frames[level].op.kind;
    worker.shownDevice[level] = worker.frames[level].op.device;
  }
  // Stored last, so that a reader who sees the new depth finds its levels already filled in.
  worker.shownDepth = worker.depth;
}

void GiveAllocations(Worker& worker) {
#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
  if (worker.allocationsToGo > 0) {
    vek_test::ArmAllocationFailure(worker.allocationsToGo, false);
  }
#else
  (void)worker;
#endif
}

bool TakeAllocations(Worker& worker) {
#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
  if (worker.allocationsToGo == 0) {
    return false;
  }
  const long seen = vek_test::AllocationsSinceArmed();
  vek_test::DisarmAllocationFailure();
  if (seen >= worker.allocationsToGo) {
    worker.allocationsToGo = 0;
    ++worker.injected;
    return true;
  }
  // No failure yet, so the rest carries over: with 5 to go and 3 seen, the next GiveAllocations
  // arms the 2nd allocation.
  worker.allocationsToGo -= seen;
#else
  (void)worker;
#endif
  return false;
}

}  // namespace vek_soak
