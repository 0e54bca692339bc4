// SPDX-License-Identifier: Apache-2.0
// The reference count at its limit: taking one more reference, through
// AddRef or through the factory, is refused with std::overflow_error and the
// count stays as it was. Built against the test copy of the module's sources,
// whose objects let a test set the count directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "module/module.h"
#include "power/power_state_manager.h"
#include "vek/interfaces.h"

namespace vek {
namespace {

constexpr std::int32_t kLimit = std::numeric_limits<std::int32_t>::max();

PowerStateManager* ManagerOf(void* clientView) {
  return static_cast<PowerStateManager*>(
      static_cast<VEKPowerStateServiceClient*>(clientView));
}

Status Make(InterfaceId id, void** view) {
  return VEKDLLExportTable.makeInstance(nullptr, nullptr, nullptr, nullptr, id,
                                        view);
}

TEST(ReferenceLimitTest, AddRefAtTheLimitThrowsAndKeepsTheCount) {
  auto* manager = new PowerStateManager();
  auto* addRef =
      static_cast<VEKAddRef*>(manager->LookupInterface(INTERFACE_ADDREF));
  manager->SetReferenceCountForTesting(kLimit - 1);
  EXPECT_EQ(addRef->AddRef(), kLimit);
  EXPECT_THROW(addRef->AddRef(), std::overflow_error);
  EXPECT_EQ(manager->ReferenceCountForTesting(), kLimit);
  EXPECT_THROW(addRef->AddRef(), std::overflow_error);
  EXPECT_EQ(manager->ReferenceCountForTesting(), kLimit);
  // The count still counts: one reference fewer and AddRef works again.
  static_cast<VEKPowerState*>(manager)->Release();
  EXPECT_EQ(addRef->AddRef(), kLimit);
  manager->SetReferenceCountForTesting(1);
  static_cast<VEKPowerStateServiceClient*>(manager)->Release();
}

TEST(ReferenceLimitTest, TheFactoryAtTheLimitThrowsAndKeepsTheCount) {
  void* client = nullptr;
  ASSERT_EQ(Make(INTERFACE_CLIENT, &client), STATUS_OK);
  PowerStateManager* manager = ManagerOf(client);
  struct Case {
    const char* name;
    InterfaceId id;
  } const kCases[] = {{"client", INTERFACE_CLIENT},
                      {"provider", INTERFACE_PROVIDER},
                      {"system", INTERFACE_POWER_STATE}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    manager->SetReferenceCountForTesting(kLimit);
    void* view = &view;
    EXPECT_THROW(Make(c.id, &view), std::overflow_error);
    EXPECT_EQ(view, &view);
    EXPECT_EQ(manager->ReferenceCountForTesting(), kLimit);
    // Below the limit the same manager is shared again, and nothing was
    // built meanwhile.
    manager->SetReferenceCountForTesting(kLimit - 1);
    ASSERT_EQ(Make(c.id, &view), STATUS_OK);
    EXPECT_EQ(view, manager->LookupInterface(c.id));
    EXPECT_EQ(manager->ReferenceCountForTesting(), kLimit);
  }
  manager->SetReferenceCountForTesting(1);
  static_cast<VEKPowerStateServiceClient*>(client)->Release();
}

}  // namespace
}  // namespace vek
