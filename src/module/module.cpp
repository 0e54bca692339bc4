// SPDX-License-Identifier: Apache-2.0
// The module boundary: the exported descriptor table and the creation entry
// that hands out the one shared manager.
#include <cstdint>

#include "module/descriptor_table.h"
#include "module/module.h"
#include "platform.h"
#include "power/power_state_manager.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek {

namespace {

ModuleLock moduleLock;
// The manager handed out by AcquireSharedManager, or null. Cleared by the
// manager's own destructor, before its memory is freed.
PowerStateManager* sharedManager VEK_GUARDED_BY(moduleLock) = nullptr;

Status MakeInstance(void* /*hostArgument1*/, void* /*hostArgument2*/,
                    void* /*hostArgument3*/, void* /*hostArgument4*/,
                    InterfaceId interfaceId, void** instance) {
  if (interfaceId != INTERFACE_CLIENT && interfaceId != INTERFACE_PROVIDER &&
      interfaceId != INTERFACE_POWER_STATE) {
    if (instance != nullptr) {
      *instance = nullptr;
    }
    return STATUS_INVALID_ARGUMENT;
  }
  // There is nowhere to put the view: create nothing and take no reference.
  if (instance == nullptr) {
    return STATUS_INVALID_ARGUMENT;
  }
  PowerStateManager& manager = AcquireSharedManager();
  *instance = manager.LookupInterface(interfaceId);
  return STATUS_OK;
}

}  // namespace

PowerStateManager& AcquireSharedManager() {
  ModuleLockGuard guard(moduleLock);
  // A manager whose count already reached 0 is being destroyed on another
  // thread, which waits for this lock to forget it: build a new one instead.
  if (sharedManager != nullptr && sharedManager->AddRefUnlessZero()) {
    return *sharedManager;
  }
  // Recorded only once construction has completed.
  PowerStateManager* created = new PowerStateManager();
  sharedManager = created;
  return *created;
}

void ForgetSharedManager(const PowerStateManager* dying) noexcept {
  ModuleLockGuard guard(moduleLock);
  if (sharedManager == dying) {
    sharedManager = nullptr;
  }
}

}  // namespace vek

// The one exported symbol. Every field is fixed when the module is built;
// constant initialisation means loading runs no code of the module's own.
VEK_EXPORT_DATA VEKSessionService::DLLExportTable VEKDLLExportTable =
    vek::DescriptorTable(&vek::MakeInstance);
