// SPDX-License-Identifier: Apache-2.0
// The blocks the module allocates through the host's operator new, counted
// while alive (tests/host/module_blocks.cpp). On Linux the module's
// allocations reach the program's operator new; a Windows DLL carries its own
// heap functions, so there only the module's behaviour tells.
#ifndef VEK_TESTS_HOST_MODULE_BLOCKS_H_
#define VEK_TESTS_HOST_MODULE_BLOCKS_H_

#include <atomic>

#if !defined(_WIN32)
#define VEK_HOST_SEES_MODULE_BLOCKS 1

namespace vek_host {

// Set on a thread for as long as it calls only into the module.
extern thread_local bool callingModule;
// The tagged blocks alive now.
extern std::atomic<long> liveModuleBlocks;

}  // namespace vek_host
#endif

#endif  // VEK_TESTS_HOST_MODULE_BLOCKS_H_
