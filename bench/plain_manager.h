// SPDX-License-Identifier: Apache-2.0
// The obvious implementation of the same binary interface, as a yardstick:
// node-based ordered maps for every table, one std::recursive_mutex for the
// manager and a std::mutex per device, the minimum rescanned on every
// change. Built into the benchmarks only and driven through the same
// descriptor-style creation entry and views as the module.
#ifndef VEK_BENCH_PLAIN_MANAGER_H_
#define VEK_BENCH_PLAIN_MANAGER_H_

#include "vek/interfaces.h"

namespace vek_bench {
namespace plain {

// The creation entry, with the module's signature: one shared manager per
// process while a reference to it is held.
Status MakeInstance(void*, void*, void*, void*, InterfaceId id,
                    void** instance);

}  // namespace plain
}  // namespace vek_bench

#endif  // VEK_BENCH_PLAIN_MANAGER_H_
