// SPDX-License-Identifier: Apache-2.0
// The power state manager's test fixture.
#ifndef VEK_TESTS_UNIT_POWER_MANAGER_TEST_H_
#define VEK_TESTS_UNIT_POWER_MANAGER_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "power/power_state_manager.h"
#include "vek/interfaces.h"

namespace vek_test {

// A manager reached only through its views, as the parties reach it.
class ManagerTest : public ::testing::Test {
 protected:
  // The three views are cast from lookups on one manager, so a change made through one is seen
  // through the others. `manager` itself serves the ForTesting calls.
  void SetUp() override {
    manager = new vek::PowerStateManager();
    client = static_cast<VEKPowerStateServiceClient*>(
        manager->LookupInterface(INTERFACE_CLIENT));
    provider = static_cast<VEKPowerStateServiceProvider*>(
        manager->LookupInterface(INTERFACE_PROVIDER));
    system = static_cast<VEKPowerState*>(
        manager->LookupInterface(INTERFACE_POWER_STATE));
  }
  // A single Release, through `client`, ends the fixture's use of the manager. A test that
  // releases the manager itself must set `client` to null, or it would be released again here.
  void TearDown() override {
    if (client != nullptr) {
      client->Release();
    }
  }

  std::int32_t RegisterAt(std::int32_t keyHigh, std::int32_t keyLow,
                          std::int32_t state) {
    // A refusal is recorded without ending the test; the caller then gets -1 unless the call wrote
    // an id.
    std::int32_t id = -1;
    EXPECT_EQ(client->RegisterWithState(keyHigh, keyLow, state, 0, 0, &id),
              STATUS_OK);
    return id;
  }

  std::int32_t StateOf(std::int32_t keyHigh, std::int32_t keyLow) {
    // An unknown device fails the test and yields 0, so that no null record is followed.
    vek::DeviceRecord* record = manager->FindDeviceForTesting(keyHigh, keyLow);
    EXPECT_NE(record, nullptr);
    return record == nullptr ? 0 : record->EffectiveStateForTesting();
  }

  vek::PowerStateManager* manager = nullptr;
  VEKPowerStateServiceClient* client = nullptr;
  VEKPowerStateServiceProvider* provider = nullptr;
  VEKPowerState* system = nullptr;
};

using Told = std::vector<std::int32_t>;

}  // namespace vek_test

#endif  // VEK_TESTS_UNIT_POWER_MANAGER_TEST_H_
