// SPDX-License-Identifier: Apache-2.0
// The module boundary: the exported descriptor table, and the module's side
// of the shared manager's lifetime.
#ifndef VEK_SRC_MODULE_MODULE_H_
#define VEK_SRC_MODULE_MODULE_H_

#include "platform/compiler.h"
#include "vek/session_service.h"

// The one exported symbol; the host finds it by name after loading.
extern VEK_EXPORT_DATA VEKSessionService::DLLExportTable VEKDLLExportTable;

namespace vek {

class PowerStateManager;

// Returns the shared manager with one reference added for the caller,
// constructing it if there is none, or if the one recorded is already being
// destroyed by its last Release. One serialised step for the whole module.
// Construction failure leaves as std::bad_alloc with nothing recorded.
PowerStateManager& AcquireSharedManager();

#if defined(VEK_TESTING)
// Test builds only: called by a dying shared manager before the module
// forgets it, so that a test can hold the manager in that window.
inline void (*sharedManagerDyingForTesting)() = nullptr;
#endif

}  // namespace vek

#endif  // VEK_SRC_MODULE_MODULE_H_
