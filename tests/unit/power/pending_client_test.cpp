// SPDX-License-Identifier: Apache-2.0
// Client ids whose registration is under way: each stays unknown until its
// own registration returns, however registrations nest.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/recording_provider.h"
#include "unit/power/manager_test.h"

namespace vek_test {
namespace {

// A registration whose notification registers on another device: inside
// the inner notification both ids are pending, and after the inner
// registration returns the outer one still is. Every call naming a pending
// id answers STATUS_NOT_FOUND; resolving it instead would reach a device
// whose lock this thread holds in a notification, and throw.
TEST_F(ManagerTest,
       OuterPendingIdsStayUnknownInsideAndAfterANestedRegistration) {
  struct Call {
    const char* name;
    std::function<Status(std::int32_t id)> call;
  } const kCalls[] = {
      {"SetRequest",
       [&](std::int32_t id) { return client->SetRequest(id, -4); }},
      {"ClearRequest",
       [&](std::int32_t id) { return client->ClearRequest(id); }},
      {"GetDeviceState",
       [&](std::int32_t id) {
         std::int32_t state = 0;
         return client->GetDeviceState(id, &state);
       }},
  };
  std::vector<std::string> checked;
  const auto expectPending = [&](const std::string& where, std::int32_t id) {
    checked.push_back(where);
    for (const Call& c : kCalls) {
      SCOPED_TRACE(where + ": " + c.name + " with id " + std::to_string(id));
      try {
        EXPECT_EQ(c.call(id), STATUS_NOT_FOUND);
      } catch (const std::system_error& error) {
        ADD_FAILURE() << "threw: " << error.what();
      }
    }
  };
  RecordingProvider outerDevice;
  RecordingProvider innerDevice;
  provider->AttachProvider(1, 0, &outerDevice);
  provider->AttachProvider(2, 0, &innerDevice);
  std::int32_t outer = -1;
  std::int32_t inner = -1;
  bool nesting = true;
  innerDevice.onChange = [&](std::int32_t) {
    if (!nesting) {
      return;
    }
    expectPending("inside the inner notification", outer);
    expectPending("inside the inner notification", inner);
  };
  outerDevice.onChange = [&](std::int32_t) {
    if (!nesting) {
      return;
    }
    EXPECT_EQ(client->RegisterWithState(2, 0, -2, 0, 0, &inner), STATUS_OK);
    expectPending("after the inner registration returned", outer);
  };
  ASSERT_EQ(client->RegisterWithState(1, 0, -1, 0, 0, &outer), STATUS_OK);
  nesting = false;
  EXPECT_EQ(checked.size(), 3u);
  // Both registrations returned: both ids resolve, with their requests.
  EXPECT_EQ(StateOf(1, 0), -1);
  EXPECT_EQ(StateOf(2, 0), -2);
  for (std::int32_t id : {outer, inner}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(client->SetRequest(id, -3), STATUS_OK);
  }
  EXPECT_EQ(StateOf(1, 0), -3);
  EXPECT_EQ(StateOf(2, 0), -3);
}

}  // namespace
}  // namespace vek_test
