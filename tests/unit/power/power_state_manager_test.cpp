// SPDX-License-Identifier: Apache-2.0
#include "power/power_state_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/asleep.h"
#include "support/recording_provider.h"
#include "unit/power/manager_test.h"

namespace vek {
namespace {

using vek_test::ManagerTest;
using vek_test::ProviderFailure;
using vek_test::RecordingProvider;
using vek_test::Told;

// The high half fills bits 32 to 63 and the low half bits 0 to 31, both as unsigned 32-bit
// patterns. A low half of -1 widened with its sign would fill the upper bits too, and the devices
// (0, -1) and (-1, -1) would share one key.
TEST(DeviceKeyTest, PacksBothHalvesWithoutSignExtension) {
  EXPECT_EQ(PowerStateManager::MakeDeviceKey(0, -1), 0x00000000FFFFFFFFull);
  EXPECT_EQ(PowerStateManager::MakeDeviceKey(-1, 0), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(PowerStateManager::MakeDeviceKey(5, 7), 0x0000000500000007ull);
  EXPECT_NE(PowerStateManager::MakeDeviceKey(0, -1),
            PowerStateManager::MakeDeviceKey(-1, -1));
}

TEST_F(ManagerTest, ClientIdsAreSharedByAllDevicesAndNeverReused) {
  // The id counter belongs to the class, not to a manager, so earlier tests in the same process
  // may have moved it. The expectations are therefore relative to its present value.
  const std::int32_t first = PowerStateManager::NextClientIdForTesting();
  EXPECT_EQ(RegisterAt(5, 7, 0), first);
  EXPECT_EQ(RegisterAt(9, 9, 0), first + 1);
  // The same device again: a new id but no second record, hence three clients on two devices
  // below.
  EXPECT_EQ(RegisterAt(5, 7, 0), first + 2);
  EXPECT_EQ(manager->ClientCountForTesting(), 3u);
  EXPECT_EQ(manager->DeviceCountForTesting(), 2u);
}

TEST_F(ManagerTest, NullIdLocationIsRefusedAndUsesUpNoId) {
  const std::int32_t next = PowerStateManager::NextClientIdForTesting();
  // Both entry points must refuse before they create a device or draw an id. The registration at
  // the end shows the latter: it gets the very id that was next before the two refusals.
  EXPECT_EQ(client->RegisterWithState(1, 1, 0, 0, 0, nullptr),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(client->Register(1, 1, 0, 0, nullptr), STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(manager->DeviceCountForTesting(), 0u);
  EXPECT_EQ(RegisterAt(1, 1, 0), next);
}

TEST_F(ManagerTest, RegistrationCreatesTheDeviceAtZeroWithoutSystemRequest) {
  struct Case {
    std::int32_t state;
    std::int32_t expected;
  } const kCases[] = {{5, 1}, {0, 0}, {-2, -2}};
  std::int32_t keyLow = 0;
  // A new device for each case keeps the request of one case out of the arbitration of the next. A
  // lone request becomes the state, capped at 1: 5 gives 1, while 0 and -2 stay as they are.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.state);
    RegisterAt(40, ++keyLow, c.state);
    EXPECT_EQ(StateOf(40, keyLow), c.expected);
  }
  std::int32_t id = 0;
  // Register takes no state, and the device ends up at 0 whatever the other two numbers are.
  EXPECT_EQ(client->Register(41, 0, 123, 456, &id), STATUS_OK);
  EXPECT_EQ(StateOf(41, 0), 0);
  std::int32_t state = 0;
  // Registering does not enter the system's request on a device; an attach or a SetSystemState
  // walk does that.
  EXPECT_FALSE(manager->FindDeviceForTesting(41, 0)->HasRequestForTesting(
      SYSTEM_CLIENT_ID, &state));
}

TEST_F(ManagerTest, TheIdIsWrittenBeforeTheProviderHearsOfTheRequest) {
  RecordingProvider callback;
  ASSERT_EQ(provider->AttachProvider(5, 7, &callback), STATUS_OK);
  std::int32_t id = -1;
  std::int32_t idSeenInCallback = -1;
  // Set after the attach, so it sees the registration's notification alone. If the id were written
  // later than that, the callback would copy -1 and the comparison below would fail.
  callback.onChange = [&](std::int32_t) { idSeenInCallback = id; };
  ASSERT_EQ(client->RegisterWithState(5, 7, 0, 0, 0, &id), STATUS_OK);
  EXPECT_EQ(idSeenInCallback, id);
  // One 0 comes from the attach and one from the registration: a request that leaves the state as
  // it was is told all the same.
  EXPECT_EQ(callback.told, (Told{0, 0}));
}

TEST_F(ManagerTest, UnknownIdsAreNotFoundAndChangeNothing) {
  const std::int32_t registered = RegisterAt(3, 3, -1);
  // This manager's sole client is `registered`. The list tries the system's own id, small and
  // negative numbers, the lowest integer and a number well past the last id, so a lookup has to
  // check both ends of its range.
  const std::int32_t kUnknown[] = {
      SYSTEM_CLIENT_ID, 1, 255, -1, std::numeric_limits<std::int32_t>::min(),
      registered + 1000};
  for (std::int32_t id : kUnknown) {
    SCOPED_TRACE(id);
    EXPECT_EQ(client->SetRequest(id, -9), STATUS_NOT_FOUND);
    EXPECT_EQ(client->ClearRequest(id), STATUS_NOT_FOUND);
    // A marker value: a call that answers STATUS_NOT_FOUND must leave the caller's location
    // untouched.
    std::int32_t state = 1234;
    EXPECT_EQ(client->GetDeviceState(id, &state), STATUS_NOT_FOUND);
    EXPECT_EQ(state, 1234);
  }
  EXPECT_EQ(manager->ClientCountForTesting(), 1u);
  EXPECT_EQ(manager->DeviceCountForTesting(), 1u);
  EXPECT_EQ(StateOf(3, 3), -1);
}

TEST_F(ManagerTest, GetDeviceStateWithNullLocationIsRefused) {
  RecordingProvider callback;
  provider->AttachProvider(2, 2, &callback);
  const std::int32_t id = RegisterAt(2, 2, 0);
  EXPECT_EQ(client->GetDeviceState(id, nullptr), STATUS_INVALID_ARGUMENT);
  // The null location is refused before the provider is asked, so its query count stays at zero.
  EXPECT_EQ(callback.queries, 0);
}

TEST_F(ManagerTest, ClearAndSetRequestKeepTheClientRegistered) {
  RecordingProvider callback;
  provider->AttachProvider(1, 2, &callback);
  const std::int32_t id = RegisterAt(1, 2, -3);
  // Clearing drops the request but not the client, so a second clear still finds the id. With no
  // request left the device stays at -3 instead of going back to 0, and the provider is told -3
  // each time.
  EXPECT_EQ(client->ClearRequest(id), STATUS_OK);
  EXPECT_EQ(client->ClearRequest(id), STATUS_OK);
  EXPECT_EQ(StateOf(1, 2), -3);
  // The same id can place a request again. It is the device's one request now, and 4 is capped to
  // 1.
  EXPECT_EQ(client->SetRequest(id, 4), STATUS_OK);
  EXPECT_EQ(StateOf(1, 2), 1);
  // In order: 0 from the attach, -3 from the registration, -3 from each of the two clears, 1 from
  // the new request.
  EXPECT_EQ(callback.told, (Told{0, -3, -3, -3, 1}));
}

// Clearing a request that is already gone must not take another client's
// entry with it, in particular the next larger id's, which is where a search
// for the missing id ends.
TEST_F(ManagerTest, ClearingAnAlreadyClearedRequestKeepsTheOtherRequests) {
  RecordingProvider callback;
  provider->AttachProvider(1, 3, &callback);
  const std::int32_t cleared = RegisterAt(1, 3, 0);
  const std::int32_t holder = RegisterAt(1, 3, -4);
  // Puts a system request of -1 beside the two clients' requests. After the first clear two
  // entries must remain, the system's -1 and the holder's -4, and the repeated clears must not
  // lower that number.
  system->SetSystemState(-1);
  ASSERT_EQ(client->ClearRequest(cleared), STATUS_OK);
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    EXPECT_EQ(client->ClearRequest(cleared), STATUS_OK);
    std::int32_t state = 0;
    EXPECT_TRUE(manager->FindDeviceForTesting(1, 3)->HasRequestForTesting(
        holder, &state));
    EXPECT_EQ(state, -4);
    EXPECT_TRUE(manager->FindDeviceForTesting(1, 3)->HasRequestForTesting(
        SYSTEM_CLIENT_ID, &state));
    EXPECT_EQ(state, -1);
    EXPECT_EQ(manager->FindDeviceForTesting(1, 3)->RequestCountForTesting(),
              2u);
  }
  // The holder's request still arbitrates: a larger system state cannot
  // raise the device above it.
  system->SetSystemState(1);
  EXPECT_EQ(StateOf(1, 3), -4);
  EXPECT_EQ(callback.told.back(), -4);
}

TEST_F(ManagerTest, GetDeviceStateAnswersFromProviderOrCache) {
  const std::int32_t id = RegisterAt(8, 8, -4);
  std::int32_t state = 0;
  // Without a provider the stored state is still delivered; the status alone tells the caller
  // where it came from.
  EXPECT_EQ(client->GetDeviceState(id, &state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, -4);
  RecordingProvider callback;
  callback.reportedState = 6;
  callback.reportedStatus = -55;
  provider->AttachProvider(8, 8, &callback);
  // The provider's answer passes through unchanged: the 6 is not capped to 1, and the state
  // arrives although the status is a failure.
  EXPECT_EQ(client->GetDeviceState(id, &state), -55);
  EXPECT_EQ(state, 6);
  // When the provider writes nothing, the caller's 31 survives; the stored -4 is not put in its
  // place.
  callback.writes = false;
  state = 31;
  EXPECT_EQ(client->GetDeviceState(id, &state), -55);
  EXPECT_EQ(state, 31);
}

TEST_F(ManagerTest, AttachToANewDeviceBeforeAnySystemStateTellsZeroOnce) {
  RecordingProvider callback;
  EXPECT_EQ(provider->AttachProvider(4, 4, &callback), STATUS_OK);
  // No system state has been set yet, so there is no system request to enter and no second
  // notification for it, unlike in the next test.
  EXPECT_EQ(callback.told, (Told{0}));
  EXPECT_EQ(manager->FindDeviceForTesting(4, 4)->RequestCountForTesting(), 0u);
}

TEST_F(ManagerTest, AttachAfterSystemStateTellsInitialThenArbitrated) {
  struct Case {
    std::int32_t systemState;
    Told expected;
  } const kCases[] = {{3, {3, 1}}, {-2, {-2, -2}}, {1, {1, 1}}, {0, {0, 0}}};
  std::int32_t keyLow = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.systemState);
    // A new device starts at the system state just as it was given, and that is told first.
    // Entering the system request then arbitrates and caps it, which is told second: 3 is told as
    // 3, then as 1. The second notification comes even when the value is the same, as with -2.
    system->SetSystemState(c.systemState);
    RecordingProvider callback;
    ASSERT_EQ(provider->AttachProvider(70, ++keyLow, &callback), STATUS_OK);
    EXPECT_EQ(callback.told, c.expected);
    DeviceRecord* record = manager->FindDeviceForTesting(70, keyLow);
    std::int32_t request = 0;
    EXPECT_TRUE(record->HasRequestForTesting(SYSTEM_CLIENT_ID, &request));
    EXPECT_EQ(request, c.systemState);
    EXPECT_EQ(record->RequestCountForTesting(), 1u);
    // `callback` ends with this iteration but the device stays in the table. Without the detach,
    // the next SetSystemState would walk to it and call an object that is gone.
    provider->DetachProvider(70, keyLow);
  }
}

TEST_F(ManagerTest, AttachToARegisteredDeviceAddsTheSystemRequest) {
  system->SetSystemState(-1);
  RegisterAt(6, 6, 0);
  RecordingProvider callback;
  provider->AttachProvider(6, 6, &callback);
  // The existing device is at 0 from its client, which is told first. The attach then adds the
  // system's -1, and the smaller of 0 and -1 is told second.
  EXPECT_EQ(callback.told, (Told{0, -1}));
}

TEST_F(ManagerTest, NullCallbackIsRefusedAndChangesNothing) {
  EXPECT_EQ(provider->AttachProvider(9, 1, nullptr), STATUS_INVALID_ARGUMENT);
  // A detach answers STATUS_NOT_FOUND for an unknown device, which shows that the refused attach
  // created none.
  EXPECT_EQ(provider->DetachProvider(9, 1), STATUS_NOT_FOUND);
  RecordingProvider callback;
  provider->AttachProvider(9, 2, &callback);
  // Nor may a refused attach displace the callback already in place: it hears nothing of the
  // attempt, and is still told of the registration that follows.
  EXPECT_EQ(provider->AttachProvider(9, 2, nullptr), STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(callback.told, (Told{0}));
  RegisterAt(9, 2, -1);
  EXPECT_EQ(callback.told, (Told{0, -1}));
}

TEST_F(ManagerTest, ReplacedProviderIsNeverToldAgain) {
  RecordingProvider first;
  RecordingProvider second;
  provider->AttachProvider(1, 1, &first);
  provider->AttachProvider(1, 1, &second);
  const std::int32_t id = RegisterAt(1, 1, -2);
  client->SetRequest(id, -3);
  EXPECT_EQ(first.told, (Told{0}));
  EXPECT_EQ(second.told, (Told{0, -2, -3}));
  // The system's 5 joins the client's -3; the smaller one wins, so the provider is told -3 again.
  system->SetSystemState(5);
  provider->AttachProvider(1, 1, &second);
  // Broken down: 0 at its attach, -2 and -3 from the client, -3 from the system state, and two
  // more from attaching again, once for the present state and once after the system request was
  // entered.
  EXPECT_EQ(second.told, (Told{0, -2, -3, -3, -3, -3}));
}

TEST_F(ManagerTest, DetachTellsNobodyAndLaterChangesAreStoredSilently) {
  const std::int32_t id = RegisterAt(2, 3, 0);
  // A detach succeeds for any known device, with or without a provider, so the repeated call
  // succeeds as well.
  EXPECT_EQ(provider->DetachProvider(2, 3), STATUS_OK);
  EXPECT_EQ(provider->DetachProvider(2, 3), STATUS_OK);
  RecordingProvider callback;
  provider->AttachProvider(2, 3, &callback);
  EXPECT_EQ(provider->DetachProvider(2, 3), STATUS_OK);
  // The request is stored with nobody told: the status below reports no provider, yet the state
  // read is the new -8.
  client->SetRequest(id, -8);
  std::int32_t state = 0;
  EXPECT_EQ(client->GetDeviceState(id, &state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, -8);
  EXPECT_EQ(callback.told, (Told{0}));
  EXPECT_EQ(callback.queries, 0);
}

TEST_F(ManagerTest, SetSystemStateVisitsDevicesInUnsignedKeyOrder) {
  std::vector<std::pair<std::int32_t, std::int32_t>> visited;
  // Logs which device was told rather than the state, so that the order of the walk can be
  // compared.
  struct Keyed : PowerStateCallback {
    std::vector<std::pair<std::int32_t, std::int32_t>>* log = nullptr;
    std::pair<std::int32_t, std::int32_t> key;
    void OnStateChanged(std::int32_t) override { log->push_back(key); }
    Status QueryState(std::int32_t* state) override {
      *state = 0;
      return STATUS_OK;
    }
  };
  // Attached out of order on purpose. Halves compare as unsigned, so a low half of -1 is
  // 0xFFFFFFFF: (0, -1) comes after (0, 1) but before (1, 0), and (-1, 0) comes last.
  const std::pair<std::int32_t, std::int32_t> kCreated[] = {
      {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {0, 0}};
  Keyed callbacks[5];
  for (int i = 0; i < 5; ++i) {
    callbacks[i].log = &visited;
    callbacks[i].key = kCreated[i];
    provider->AttachProvider(kCreated[i].first, kCreated[i].second,
                             &callbacks[i]);
  }
  // Drops the entries logged by the attaches, leaving those of the one walk.
  visited.clear();
  EXPECT_EQ(system->SetSystemState(0), STATUS_OK);
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {
      {0, 0}, {0, 1}, {0, -1}, {1, 0}, {-1, 0}};
  EXPECT_EQ(visited, expected);
}

TEST_F(ManagerTest, SetSystemStateTellsEveryProviderOnEveryCall) {
  RecordingProvider a;
  RecordingProvider b;
  provider->AttachProvider(1, 0, &a);
  provider->AttachProvider(2, 0, &b);
  RegisterAt(2, 0, -4);
  system->SetSystemState(2);
  system->SetSystemState(2);
  // The first device has the system request alone, so 2 is capped to 1 and told twice although the
  // second call changes nothing. On the second device the client's -4 stays below the system's 2
  // and is what gets told.
  EXPECT_EQ(a.told, (Told{0, 1, 1}));
  EXPECT_EQ(b.told, (Told{0, -4, -4, -4}));
}

TEST_F(ManagerTest, SetSystemStateWithNoDevicesReachesLaterAttaches) {
  EXPECT_EQ(system->SetSystemState(4), STATUS_OK);
  EXPECT_EQ(manager->DeviceCountForTesting(), 0u);
  RecordingProvider callback;
  provider->AttachProvider(3, 1, &callback);
  // The walk had no device to reach, but the manager keeps the value: the device created later
  // starts at 4 and is then arbitrated to 1.
  EXPECT_EQ(callback.told, (Told{4, 1}));
}

TEST_F(ManagerTest, OverallStateIsTheSmallestReportedStateCappedAtOne) {
  // With no device at all the answer is the cap itself, 1.
  EXPECT_EQ(system->GetOverallState(), 1);
  RecordingProvider reportsFive;
  reportsFive.reportedState = 5;
  provider->AttachProvider(1, 1, &reportsFive);
  RegisterAt(1, 1, 0);
  // The device's own state is 0 here, since its client asks for 0. An answer of 1 shows that the
  // provider's report of 5, capped, is what counts while one is attached.
  EXPECT_EQ(system->GetOverallState(), 1);
  RecordingProvider failsWithMinusThree;
  failsWithMinusThree.reportedState = -3;
  failsWithMinusThree.reportedStatus = -999;
  provider->AttachProvider(1, 2, &failsWithMinusThree);
  // A failing status does not discard the state that came with it: the smallest of 1, 5 and -3 is
  // -3.
  EXPECT_EQ(system->GetOverallState(), -3);
  // This provider was attached for two of the walks and the other one for the last, so each walk
  // asked each provider once.
  EXPECT_EQ(reportsFive.queries, 2);
  EXPECT_EQ(failsWithMinusThree.queries, 1);
}

TEST_F(ManagerTest, OverallStateCountsADetachedDeviceWithItsCachedState) {
  RecordingProvider callback;
  callback.reportedState = 1;
  provider->AttachProvider(1, 1, &callback);
  provider->DetachProvider(1, 1);
  // The detached provider would report 1, but it is no longer asked. The device's stored 0 counts
  // instead; an answer of 1 would mean that the device was skipped.
  EXPECT_EQ(system->GetOverallState(), 0);
}

TEST_F(ManagerTest, OverallStateIgnoresAProviderThatWritesNothing) {
  RecordingProvider silent;
  silent.writes = false;
  // The status claims success although no state is written; no stray value may enter the minimum
  // on the strength of it.
  silent.reportedStatus = STATUS_OK;
  system->SetSystemState(1);
  provider->AttachProvider(1, 1, &silent);
  EXPECT_EQ(system->GetOverallState(), 1);
}

TEST_F(ManagerTest, SystemStateReachesRegisteredDevicesOnlyAtTheNextCall) {
  system->SetSystemState(-1);
  // A registration does not pick up the system state, so the device holds its client's 0 alone and
  // the overall state is 0 although the system asked for -1. The next SetSystemState walk enters
  // that request, and the smaller value, -1, wins.
  RegisterAt(12, 0, 0);
  EXPECT_EQ(system->GetOverallState(), 0);
  system->SetSystemState(-1);
  EXPECT_EQ(system->GetOverallState(), -1);
  system->SetSystemState(0);
  RegisterAt(13, 0, 7);
  // The 7 is capped to 1. Had the system's 0 been entered at registration, the state would be 0.
  EXPECT_EQ(StateOf(13, 0), 1);
}

TEST_F(ManagerTest, ExhaustedClientIdsFailBeforeAnythingIsWritten) {
  // The counter is shared by the whole process, so it is put back at the end; otherwise later
  // tests would find no ids left.
  const std::int32_t saved = PowerStateManager::NextClientIdForTesting();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // Leaves exactly one id to hand out. The first registration takes kMax - 1 and moves the counter
  // to kMax, which is itself not given out: the next registration throws, with the id location,
  // the device table and the client list as they were.
  PowerStateManager::SetNextClientIdForTesting(kMax - 1);
  EXPECT_EQ(RegisterAt(1, 1, 0), kMax - 1);
  std::int32_t id = 4321;
  EXPECT_THROW(client->RegisterWithState(2, 2, 0, 0, 0, &id),
               std::overflow_error);
  EXPECT_EQ(id, 4321);
  EXPECT_EQ(manager->FindDeviceForTesting(2, 2), nullptr);
  EXPECT_EQ(manager->ClientCountForTesting(), 1u);
  EXPECT_EQ(PowerStateManager::NextClientIdForTesting(), kMax);
  // The lock was released on the way out.
  EXPECT_EQ(system->SetSystemState(0), STATUS_OK);
  PowerStateManager::SetNextClientIdForTesting(saved);
}

TEST_F(ManagerTest, ThrowingProviderDuringRegistrationLeavesTheIdUnknown) {
  RecordingProvider callback;
  provider->AttachProvider(5, 5, &callback);
  callback.throwOnChange = true;
  std::int32_t id = -1;
  EXPECT_THROW(client->RegisterWithState(5, 5, -2, 0, 0, &id), ProviderFailure);
  // The id was written before the provider threw, and the request stays on the device. The client
  // was not entered, though, so the id does not resolve and cannot be used to change that request.
  EXPECT_GE(id, FIRST_CLIENT_ID);
  std::int32_t request = 0;
  EXPECT_TRUE(
      manager->FindDeviceForTesting(5, 5)->HasRequestForTesting(id, &request));
  EXPECT_EQ(client->SetRequest(id, 0), STATUS_NOT_FOUND);
  callback.throwOnChange = false;
  // The id of the failed registration is used up, not handed out a second time.
  EXPECT_EQ(RegisterAt(5, 5, 0), id + 1);
}

TEST_F(ManagerTest, ThrowingFirstNotificationLeavesTheNewDeviceUnstored) {
  RecordingProvider callback;
  callback.throwOnChange = true;
  EXPECT_THROW(provider->AttachProvider(6, 6, &callback), ProviderFailure);
  // A new device is stored after its first notification has returned, so a throw from there leaves
  // no record behind, and the detach below finds no device.
  EXPECT_EQ(manager->FindDeviceForTesting(6, 6), nullptr);
  EXPECT_EQ(provider->DetachProvider(6, 6), STATUS_NOT_FOUND);
}

TEST_F(ManagerTest, ThrowingMidWalkLeavesLaterDevicesWithTheOldRequest) {
  RecordingProvider first;
  RecordingProvider failing;
  RecordingProvider last;
  provider->AttachProvider(0, 1, &first);
  provider->AttachProvider(0, 2, &failing);
  provider->AttachProvider(0, 3, &last);
  system->SetSystemState(-1);
  failing.throwOnChange = true;
  // All three devices hold -1 at this point, so a device that still shows -1 afterwards was not
  // reached by the walk.
  EXPECT_THROW(system->SetSystemState(-5), ProviderFailure);
  // The walk stopped at the device whose provider threw: it and the one
  // before hold the new request and were told it; the one after was not.
  struct Case {
    std::int32_t keyLow;
    const RecordingProvider& told;
    std::int32_t request;
  } const kCases[] = {{1, first, -5}, {2, failing, -5}, {3, last, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keyLow);
    std::int32_t request = 0;
    EXPECT_TRUE(manager->FindDeviceForTesting(0, c.keyLow)
                    ->HasRequestForTesting(SYSTEM_CLIENT_ID, &request));
    EXPECT_EQ(request, c.request);
    ASSERT_FALSE(c.told.told.empty());
    // This holds for the throwing provider too, because it records the value before it throws.
    EXPECT_EQ(c.told.told.back(), c.request);
  }
  // systemState is already new: a fresh device starts there.
  failing.throwOnChange = false;
  RecordingProvider fresh;
  provider->AttachProvider(0, 4, &fresh);
  // Both notifications carry -5: the starting state, then the arbitration with the system request.
  EXPECT_EQ(fresh.told, (Told{-5, -5}));
}

TEST_F(ManagerTest, ACallbackMayCallBackForAnotherDevice) {
  RecordingProvider other;
  provider->AttachProvider(2, 0, &other);
  const std::int32_t otherClient = RegisterAt(2, 0, 0);
  RecordingProvider callback;
  provider->AttachProvider(1, 0, &callback);
  // A notification may work on a different device: the thread can take the manager lock again
  // while holding it, and the other device's own lock is free.
  callback.onChange = [&](std::int32_t state) {
    client->SetRequest(otherClient, state - 10);
  };
  RegisterAt(1, 0, -1);
  // The registration puts the first device at -1, and the callback then asks for -1 - 10 = -11 on
  // the second.
  EXPECT_EQ(other.told.back(), -11);
}

// The device table is a tree: devices that a callback names during a walk
// split the leaf under the walk and the nodes above it, and the walk must
// still visit every device once, in key order, going on after the one it
// visited.
TEST_F(ManagerTest, WalksVisitEveryDeviceOnceWhileCallbacksNameNewDevices) {
  RecordingProvider first;
  RecordingProvider naming;
  RecordingProvider last;
  provider->AttachProvider(0, 10, &first);
  provider->AttachProvider(0, 20, &naming);
  provider->AttachProvider(0, 30, &last);
  std::int32_t named = 0;
  // Each run names 66 devices at keys unused so far. The first takes low halves 0, 25 and 1000 to
  // 1063, the second 1, 26 and 1064 to 1127, so the runs never meet in a device.
  const auto nameDevices = [&] {
    // Before, between and after the visited devices, enough to split leaves.
    RegisterAt(0, named, 0);
    RegisterAt(0, 25 + named, 0);
    for (int i = 0; i < 64; ++i) {
      RegisterAt(0, 1000 + 64 * named + i, 0);
    }
    ++named;
  };
  naming.onChange = [&](std::int32_t) { nameDevices(); };
  system->SetSystemState(-1);
  // The naming moves from the state notifications to the queries, so that the second walk is the
  // one disturbed from here on.
  naming.onChange = nullptr;
  EXPECT_EQ(first.told, (Told{0, -1}));
  EXPECT_EQ(naming.told, (Told{0, -1}));
  EXPECT_EQ(last.told, (Told{0, -1}));
  std::int32_t request = 0;
  // Named after the walk passed them: no system request. Named ahead of it:
  // reached, as a walk over a tree would reach them.
  EXPECT_FALSE(manager->FindDeviceForTesting(0, 0)->HasRequestForTesting(
      SYSTEM_CLIENT_ID, &request));
  EXPECT_TRUE(manager->FindDeviceForTesting(0, 25)->HasRequestForTesting(
      SYSTEM_CLIENT_ID, &request));
  EXPECT_EQ(request, -1);

  naming.onQuery = nameDevices;
  // Devices such as (0, 25) have no provider and count with their stored state, which the first
  // walk set to -1.
  EXPECT_EQ(system->GetOverallState(), -1);
  EXPECT_EQ(first.queries, 1);
  EXPECT_EQ(naming.queries, 1);
  EXPECT_EQ(last.queries, 1);
  // The three attached devices and two runs of 66, 135 in all.
  EXPECT_EQ(manager->DeviceCountForTesting(), 3u + 2u * 66u);
}

// Client ids are entries at their offset from the first id; a callback that
// registers while a registration is under way takes the next id, and every
// id must resolve to its own device.
TEST_F(ManagerTest, ARegistrationInsideARegistrationKeepsEveryIdResolvable) {
  RecordingProvider callback;
  provider->AttachProvider(1, 0, &callback);
  std::int32_t inner = -1;
  callback.onChange = [&](std::int32_t) {
    // Registers once. The later registration and the requests below notify this callback again and
    // must not nest further.
    if (inner == -1) {
      inner = RegisterAt(2, 0, 0);
    }
  };
  const std::int32_t outer = RegisterAt(1, 0, 0);
  const std::int32_t after = RegisterAt(1, 0, 0);
  // The outer registration draws its id before it notifies, so the inner one gets the following
  // number although it finishes first. The entries are thus completed out of order, and the loop
  // checks that each id still leads to its own device.
  ASSERT_EQ(inner, outer + 1);
  for (std::int32_t id : {outer, inner, after}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(client->SetRequest(id, -3), STATUS_OK);
  }
  EXPECT_EQ(StateOf(1, 0), -3);
  EXPECT_EQ(StateOf(2, 0), -3);
  EXPECT_EQ(client->SetRequest(after + 1, 0), STATUS_NOT_FOUND);
}

TEST_F(ManagerTest, ACallbackCallingBackForItsOwnDeviceGetsASystemError) {
  RecordingProvider callback;
  provider->AttachProvider(1, 0, &callback);
  const std::int32_t id = RegisterAt(1, 0, 0);
  // The device's lock is held during its notification. Taking it again on the same thread raises
  // an error instead of waiting forever, and as the callback does not catch it, the error leaves
  // through the outer SetRequest.
  callback.onChange = [&](std::int32_t) { client->SetRequest(id, 0); };
  try {
    client->SetRequest(id, -1);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
  }
  callback.onChange = nullptr;
  // Succeeds because the exception released the locks on its way out.
  EXPECT_EQ(client->SetRequest(id, -2), STATUS_OK);
  EXPECT_EQ(StateOf(1, 0), -2);
}

// An attach stores a new device only after its provider heard the first
// state; a call naming the device from that notification must still fail on
// the device's lock like any own-device call, and the attach keep its record
// and callback, also when the call comes from a further new device's first
// notification inside it.
TEST_F(ManagerTest, AFirstNotificationNamingItsOwnNewDeviceGetsASystemError) {
  RecordingProvider other;
  std::int32_t innerId = -1;
  struct Case {
    const char* name;
    std::function<void(std::int32_t keyLow)> call;
    // Devices the case leaves stored besides the attach's own.
    std::size_t alsoStored = 0;
  } const kCases[] = {
      {"RegisterWithState",
       [&](std::int32_t keyLow) {
         client->RegisterWithState(9, keyLow, -6, 0, 0, &innerId);
       }},
      {"Register",
       [&](std::int32_t keyLow) {
         client->Register(9, keyLow, 0, 0, &innerId);
       }},
      {"AttachProvider",
       [&](std::int32_t keyLow) {
         provider->AttachProvider(9, keyLow, &other);
       }},
      {"DetachProvider",
       [&](std::int32_t keyLow) { provider->DetachProvider(9, keyLow); }},
      {"from a nested new device's first notification",
       [&](std::int32_t keyLow) {
         RecordingProvider nested;
         // The error is not caught here, so it leaves through the nested attach. That device's
         // first notification has then failed and it is not stored, so nothing keeps a pointer to
         // the local `nested`.
         nested.onChange = [&](std::int32_t) {
           client->RegisterWithState(9, keyLow, -6, 0, 0, &innerId);
         };
         provider->AttachProvider(10, keyLow, &nested);
       }},
      // The nested attach's end must leave the outer device pending.
      {"after a nested new device's first notification ended",
       [&](std::int32_t keyLow) {
         provider->AttachProvider(10, keyLow, &other);
         client->RegisterWithState(9, keyLow, -6, 0, 0, &innerId);
       },
       1},
  };
  // Makes every attach below notify twice, with the starting -1 and with the arbitrated -1. The
  // call under test runs inside the first of them, before the device is stored.
  system->SetSystemState(-1);
  std::int32_t keyLow = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++keyLow;
    const std::size_t devices = manager->DeviceCountForTesting();
    const std::size_t clients = manager->ClientCountForTesting();
    RecordingProvider callback;
    bool refused = false;
    bool first = true;
    callback.onChange = [&](std::int32_t) {
      // True for the first notification alone; later ones come when the device is in the table and
      // are just recorded.
      if (!std::exchange(first, false)) {
        return;
      }
      try {
        c.call(keyLow);
      } catch (const std::system_error& error) {
        // Caught inside the notification, so the attach around it goes on and can return
        // STATUS_OK.
        refused = error.code() == std::errc::resource_deadlock_would_occur;
      }
    };
    EXPECT_EQ(provider->AttachProvider(9, keyLow, &callback), STATUS_OK);
    EXPECT_TRUE(refused);
    EXPECT_EQ(callback.told, (Told{-1, -1}));
    EXPECT_EQ(manager->ClientCountForTesting(), clients);
    std::int32_t state = 0;
    // Whatever the refused call left in `innerId`, it must not resolve to a client.
    EXPECT_EQ(client->GetDeviceState(innerId, &state), STATUS_NOT_FOUND);
    // One record, the attach's, with the system request and the callback.
    ASSERT_NE(manager->FindDeviceForTesting(9, keyLow), nullptr);
    EXPECT_TRUE(manager->FindDeviceForTesting(9, keyLow)->HasRequestForTesting(
        SYSTEM_CLIENT_ID, &state));
    EXPECT_EQ(StateOf(9, keyLow), -1);
    // An ordinary registration now reaches the stored record: its -3 is below the system's -1, and
    // the attached callback hears it.
    const std::int32_t later = RegisterAt(9, keyLow, -3);
    EXPECT_EQ(callback.told, (Told{-1, -1, -3}));
    callback.reportedState = -3;
    EXPECT_EQ(client->GetDeviceState(later, &state), STATUS_OK);
    EXPECT_EQ(state, -3);
    EXPECT_EQ(manager->DeviceCountForTesting(), devices + 1u + c.alsoStored);
    // `callback` ends with this iteration, so the device must not keep it.
    provider->DetachProvider(9, keyLow);
  }
}

// A QueryState asked by GetDeviceState or by GetOverallState's walk runs
// with its device's lock held, like OnStateChanged: a call from it for its
// own device is refused with a system error, which leaves through the reading
// operation, and both locks are free afterwards.
TEST_F(ManagerTest, AQueryCallingBackForItsOwnDeviceGetsASystemError) {
  RecordingProvider callback;
  provider->AttachProvider(4, 0, &callback);
  const std::int32_t id = RegisterAt(4, 0, -2);
  // The last two calls name no device, but their walk reaches this one and fails on its lock just
  // the same.
  struct Inner {
    const char* name;
    std::function<void()> call;
  } const kInner[] = {
      {"SetRequest", [&] { client->SetRequest(id, 0); }},
      {"ClearRequest", [&] { client->ClearRequest(id); }},
      {"GetDeviceState",
       [&] {
         std::int32_t state = 0;
         client->GetDeviceState(id, &state);
       }},
      {"RegisterWithState",
       [&] {
         std::int32_t other = 0;
         client->RegisterWithState(4, 0, 0, 0, 0, &other);
       }},
      {"AttachProvider", [&] { provider->AttachProvider(4, 0, &callback); }},
      {"DetachProvider", [&] { provider->DetachProvider(4, 0); }},
      {"SetSystemState", [&] { system->SetSystemState(0); }},
      {"GetOverallState", [&] { system->GetOverallState(); }},
  };
  struct Outer {
    const char* name;
    std::function<void()> read;
  } const kOuter[] = {
      {"GetDeviceState",
       [&] {
         std::int32_t state = 0;
         client->GetDeviceState(id, &state);
       }},
      {"GetOverallState", [&] { system->GetOverallState(); }},
  };
  const std::size_t clients = manager->ClientCountForTesting();
  for (const Outer& outer : kOuter) {
    for (const Inner& inner : kInner) {
      SCOPED_TRACE(std::string(outer.name) + " asking, " + inner.name);
      bool refused = false;
      callback.onQuery = [&] {
        try {
          inner.call();
        } catch (const std::system_error& error) {
          // Notes the refusal at its source, then lets the error travel on, since the outer read
          // is expected to fail with it as well.
          refused = error.code() == std::errc::resource_deadlock_would_occur;
          throw;
        }
      };
      try {
        outer.read();
        ADD_FAILURE() << "no exception";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
      }
      EXPECT_TRUE(refused);
      callback.onQuery = nullptr;
      // Nothing changed, and another thread finds both locks free.
      EXPECT_EQ(manager->ClientCountForTesting(), clients);
      std::int32_t state = 0;
      Status status = -1;
      // Asked from a second thread because this one could take the manager lock again even if a
      // hold had been left behind. In that case the other thread would wait and the join would not
      // return.
      std::thread other([&] { status = client->GetDeviceState(id, &state); });
      other.join();
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_EQ(StateOf(4, 0), -2);
      EXPECT_EQ(callback.told.back(), -2);
    }
  }
}

// SetSystemState holds the manager lock for its whole walk: with a provider
// blocked inside it, no other operation of any kind completes until the walk
// has told its last device, whichever device the operation names.
TEST_F(ManagerTest, SetSystemStateExcludesEveryOtherOperationForItsWholeWalk) {
  RecordingProvider early;
  RecordingProvider last;
  provider->AttachProvider(0, 1, &early);
  const std::int32_t earlyClient = RegisterAt(0, 1, 0);
  const std::int32_t lateClient = RegisterAt(0, 9, 0);
  provider->AttachProvider(0, 9, &last);
  // Stays open until armed, so that its own attach does not block. `entered` tells the test that
  // the walk is inside; `release` stays set once given, so the SetSystemState queued below passes
  // through without stopping.
  struct Blocking : PowerStateCallback {
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    void OnStateChanged(std::int32_t) override {
      if (!armed) {
        return;
      }
      entered = true;
      while (!release) {
        std::this_thread::yield();
      }
    }
    Status QueryState(std::int32_t* state) override {
      *state = 0;
      return STATUS_OK;
    }
  } blocking;
  // Key (0, 5) lies between the two other devices, so when the walk stops here it has passed (0,
  // 1) and still has (0, 9) ahead.
  provider->AttachProvider(0, 5, &blocking);
  blocking.armed = true;

  // One counter stamps the end of the walk and of each operation, so their order can be compared
  // without a clock.
  std::atomic<int> sequence{0};
  std::atomic<int> walkEnded{0};
  std::thread::id walkerId;
  last.onChange = [&](std::int32_t) {
    // The queued ClearRequest and SetSystemState notify this provider too, from their own threads.
    // Without the check they would overwrite the stamp of the walk under test.
    if (std::this_thread::get_id() == walkerId) {
      walkEnded = ++sequence;
    }
  };
  struct Operation {
    const char* name;
    std::function<void()> run;
  };
  RecordingProvider attached;
  const Operation kOperations[] = {
      {"RegisterWithState before the blocked device",
       [&] {
         std::int32_t id = 0;
         client->RegisterWithState(0, 0, 0, 0, 0, &id);
       }},
      {"SetRequest on an already walked device",
       [&] { client->SetRequest(earlyClient, -1); }},
      {"ClearRequest on a device still to walk",
       [&] { client->ClearRequest(lateClient); }},
      {"GetDeviceState",
       [&] {
         std::int32_t state = 0;
         client->GetDeviceState(earlyClient, &state);
       }},
      {"AttachProvider to a new device",
       [&] { provider->AttachProvider(7, 7, &attached); }},
      {"DetachProvider", [&] { provider->DetachProvider(0, 1); }},
      {"SetSystemState", [&] { system->SetSystemState(-3); }},
      {"GetOverallState", [&] { system->GetOverallState(); }},
  };
  constexpr std::size_t kCount = sizeof kOperations / sizeof kOperations[0];
  std::vector<std::atomic<int>> completed(kCount);
  std::vector<std::atomic<long>> threadIds(kCount);
  std::thread walker([&] {
    walkerId = std::this_thread::get_id();
    system->SetSystemState(-2);
  });
  while (!blocking.entered) {
    std::this_thread::yield();
  }
  std::atomic<std::size_t> started{0};
  std::vector<std::thread> others;
  for (std::size_t i = 0; i < kCount; ++i) {
    others.emplace_back([&, i] {
      // Stored before the operation starts, because the wait below looks at these ids to see
      // whether the threads are asleep.
      threadIds[i] = vek_test::ThisThreadId();
      ++started;
      kOperations[i].run();
      completed[i] = ++sequence;
    });
  }
  while (started < kCount) {
    std::this_thread::yield();
  }
  // Until every operation has either wrongly got in and completed, or is
  // queued asleep on the lock, as correct ones stay until the walk ends.
  vek_test::WaitUntilAsleepOrDone(
      threadIds, [&](std::size_t i) { return completed[i] != 0; },
      std::chrono::milliseconds(100));
  blocking.release = true;
  walker.join();
  for (std::thread& thread : others) {
    thread.join();
  }
  // Zero would mean that the walk never told its last device, and the comparisons below would pass
  // without proving anything.
  ASSERT_NE(walkEnded, 0);
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(kOperations[i].name);
    EXPECT_GT(completed[i], walkEnded);
  }
}

TEST_F(ManagerTest, DestructionCallsNoProvider) {
  RecordingProvider callback;
  callback.throwOnChange = true;
  callback.throwOnQuery = true;
  system->SetSystemState(0);
  // A failed attach stores nothing, so the callback must be attached again, on (2, 2), for the
  // manager to have a provider when it goes.
  ASSERT_THROW(provider->AttachProvider(1, 1, &callback), ProviderFailure);
  RegisterAt(2, 2, 0);
  callback.throwOnChange = false;
  provider->AttachProvider(2, 2, &callback);
  const std::size_t told = callback.told.size();
  // Releases the manager here instead of in TearDown, which skips its own release once `client` is
  // null. `throwOnQuery` is still set, so a query would throw as well as be counted.
  system->Release();
  client = nullptr;
  EXPECT_EQ(callback.told.size(), told);
  EXPECT_EQ(callback.queries, 0);
}

// Waiters sleep on the manager lock: a callback that holds it for a long
// time still lets every waiter through, each exactly once, after it returns.
TEST_F(ManagerTest, WaitersQueuedBehindASlowCallbackAllComplete) {
  RecordingProvider slow;
  provider->AttachProvider(9, 0, &slow);
  const std::int32_t slowClient = RegisterAt(9, 0, 0);
  constexpr int kWaiters = 4;
  std::vector<RecordingProvider> callbacks(kWaiters);
  std::vector<std::int32_t> ids;
  for (int t = 0; t < kWaiters; ++t) {
    // Every waiter gets a device of its own, so the manager lock is the one thing they compete for
    // with the slow callback.
    provider->AttachProvider(9, t + 1, &callbacks[t]);
    ids.push_back(RegisterAt(9, t + 1, 0));
  }
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  slow.onChange = [&](std::int32_t) {
    holding = true;
    while (!release) {
      std::this_thread::yield();
    }
  };
  std::thread holder([&] { client->SetRequest(slowClient, -1); });
  // The waiters start after the callback is known to be inside and holding the lock; otherwise
  // some could finish before there is anything to wait for.
  while (!holding) {
    std::this_thread::yield();
  }
  std::vector<std::thread> waiters;
  std::vector<std::atomic<long>> waiterIds(kWaiters);
  std::vector<std::atomic<bool>> finished(kWaiters);
  for (int t = 0; t < kWaiters; ++t) {
    waiters.emplace_back([&, t] {
      waiterIds[t] = vek_test::ThisThreadId();
      for (int i = 0; i < 100; ++i) {
        client->SetRequest(ids[t], -i);
      }
      finished[t] = true;
    });
  }
  // The callback holds the lock until every waiter is queued asleep on it
  // (or, wrongly, got through).
  vek_test::WaitUntilAsleepOrDone(
      waiterIds, [&](std::size_t t) { return finished[t].load(); },
      std::chrono::milliseconds(50));
  release = true;
  holder.join();
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  for (int t = 0; t < kWaiters; ++t) {
    SCOPED_TRACE(t);
    // One notification for the attach, one for the registration and one for each of the 100
    // requests. A lost call would make it fewer, a repeated one more.
    EXPECT_EQ(callbacks[t].told.size(), 2u + 100u);
    EXPECT_EQ(callbacks[t].told.back(), -99);
  }
  EXPECT_EQ(slow.told.back(), -1);
}

TEST_F(ManagerTest, ConcurrentClientsNeverShareAnIdAndProviderSeesEveryChange) {
  struct Counting : PowerStateCallback {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> told{0};
    void OnStateChanged(std::int32_t) override {
      // A nonzero count on entry means that another thread is inside the same callback. The
      // members are atomic so that such an overlap is detected without itself being a data race.
      if (inside.fetch_add(1) != 0) {
        overlapped = true;
      }
      ++told;
      inside.fetch_sub(1);
    }
    Status QueryState(std::int32_t* state) override {
      *state = 0;
      return STATUS_OK;
    }
  } shared;
  provider->AttachProvider(0, 0, &shared);
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  // Sized before the threads start. Each thread appends to its own list, so the lists need no
  // lock.
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::int32_t id = 0;
        // Half on the shared device, half on a device of the thread's own.
        const std::int32_t keyLow = (i % 2 == 0) ? 0 : t + 1;
        client->RegisterWithState(0, keyLow, i % 3 - 1, 0, 0, &id);
        ids[t].push_back(id);
        client->SetRequest(id, i % 5 - 2);
        std::int32_t state = 0;
        client->GetDeviceState(id, &state);
        client->ClearRequest(id);
        system->GetOverallState();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<std::int32_t> all;
  for (const auto& list : ids) {
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  // Once sorted, an id handed out twice would stand next to itself. The count below, 8 * 500 =
  // 4000, shows that no round is left out.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_FALSE(shared.overlapped);
  // Attach, and three changes per round on the shared device.
  EXPECT_EQ(shared.told, 1 + kThreads * (kRounds / 2) * 3);
}

}  // namespace
}  // namespace vek
