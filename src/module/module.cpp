// SPDX-License-Identifier: Apache-2.0
// The module boundary: the exported descriptor table and the creation entry
// that hands out the one shared manager.
#include <cstdint>

#include "module/descriptor_table.h"
#include "module/module.h"
#include "platform/locks.h"
#include "power/power_state_manager.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek {

namespace {

ModuleLock moduleLock;
// The manager handed out by AcquireSharedManager, or null. Cleared by the
// manager's own destructor, before its memory is freed.
PowerStateManager* sharedManager VEK_GUARDED_BY(moduleLock) = nullptr;

// The shared manager's destroy hook: the module forgets the dying manager
// if it is still the one recorded. It may not be: once its count reached 0,
// an acquire may have built and recorded a successor.
void ForgetSharedManager(const PowerStateManager* dying) noexcept {
#if defined(VEK_TESTING)
  if (sharedManagerDyingForTesting != nullptr) {
    sharedManagerDyingForTesting();
  }
#endif
  ModuleLockGuard guard(moduleLock);
  if (sharedManager == dying) {
    sharedManager = nullptr;
  }
}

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
  PowerStateManager* created = new PowerStateManager(&ForgetSharedManager);
  sharedManager = created;
  return *created;
}

}  // namespace vek

// The one exported symbol. Every field is fixed when the module is built;
// constant initialisation means loading runs no code of the module's own.
VEK_EXPORT_DATA VEKSessionService::DLLExportTable VEKDLLExportTable =
    vek::DescriptorTable(&vek::MakeInstance);

namespace {

constexpr bool SameText(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || SameText(a + 1, b + 1));
}

}  // namespace

// Hosts find the table by the contract's name for it, which is the plain
// C++ name on ELF and what the PE export is decorated from.
#define VEK_NAME_OF(identifier) #identifier
static_assert(SameText(VEK_NAME_OF(VEKDLLExportTable),
                       VEKSessionService::TABLE_SYMBOL_ELF),
              "the exported table has the contract's name");
#undef VEK_NAME_OF
