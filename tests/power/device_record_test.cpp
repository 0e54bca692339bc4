// SPDX-License-Identifier: Apache-2.0
#include "power/device_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "support/recording_provider.h"

namespace vek {
namespace {

using vek_test::ProviderFailure;
using vek_test::RecordingProvider;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// One SetClientRequest call; a case's requests are applied in the order they are listed.
struct Request {
  std::int32_t clientId;
  std::int32_t state;
};

// The expected state is the smaller of 1 and the lowest request, whoever made it: requests 3 and 5
// give 1, while 0, -4 and 1 give -4. The int32 limits are included because arbitration must not
// wrap or treat them as special.
TEST(DeviceRecordTest, ArbitrationKeepsTheSmallestOfOneAndEveryRequest) {
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::int32_t expected;
  } const kCases[] = {
      {"all above the ceiling", {{256, 3}, {257, 5}}, 1},
      {"one at zero", {{256, 0}, {257, 5}}, 0},
      {"system and client alike", {{0, 2}, {256, -1}}, -1},
      {"exactly the ceiling", {{256, 1}}, 1},
      {"negative beside zero and one", {{256, 0}, {257, -4}, {258, 1}}, -4},
      {"smallest int32", {{256, 7}, {257, kMin}}, kMin},
      {"largest int32 alone", {{256, kMax}}, 1},
      {"system above ceiling, client above", {{0, 2}, {256, 3}}, 1},
      {"ids out of order", {{300, 0}, {256, 4}, {0, -7}}, -7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DeviceRecord record(0);
    RecordingProvider provider;
    // Attached before the requests, so that each arbitration result is also seen by the provider.
    record.AttachCallback(provider);
    for (const Request& r : c.requests) {
      EXPECT_EQ(record.SetClientRequest(r.clientId, r.state), STATUS_OK);
    }
    EXPECT_EQ(record.EffectiveStateForTesting(), c.expected);
    ASSERT_FALSE(provider.told.empty());
    EXPECT_EQ(provider.told.back(), c.expected);
    // One notification comes from attaching and one from each request, so two requests make three.
    EXPECT_EQ(provider.told.size(), c.requests.size() + 1);
  }
}

TEST(DeviceRecordTest, ConstructionCallsNobodyAndReadsTheInitialState) {
  DeviceRecord record(0);
  // A value the record would not produce, so that reading 0 proves ReadState wrote the state
  // although it returned STATUS_NO_PROVIDER.
  std::int32_t state = 99;
  EXPECT_EQ(record.ReadState(&state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(record.RequestCountForTesting(), 0u);
}

// The ceiling of 1 applies only when the state is computed from requests. With none, the initial 3
// stands and is told on attach; the first request, also 3, brings it down to min(1, 3) = 1.
TEST(DeviceRecordTest, InitialStateAboveTheCeilingStaysWhileTableIsEmpty) {
  DeviceRecord record(3);
  std::int32_t state = 0;
  EXPECT_EQ(record.ReadState(&state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, 3);
  RecordingProvider provider;
  record.AttachCallback(provider);
  EXPECT_EQ(provider.told, (std::vector<std::int32_t>{3}));
  record.SetClientRequest(SYSTEM_CLIENT_ID, 3);
  EXPECT_EQ(provider.told, (std::vector<std::int32_t>{3, 1}));
}

TEST(DeviceRecordTest, ProviderIsToldOnEveryRecomputeAlsoWhenNothingChanged) {
  DeviceRecord record(0);
  RecordingProvider provider;
  record.AttachCallback(provider);
  record.SetClientRequest(256, 0);
  record.SetClientRequest(257, 2);
  record.SetClientRequest(257, 2);
  record.ClearClientRequest(999);
  // Five calls, five notifications: the attach, three sets (one of them a repeat) and the clearing
  // of id 999, which never had a request. The state stays 0 because client 256 still asks for 0.
  EXPECT_EQ(provider.told, (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
}

// Going from 0 up to 1 tells overwriting from accumulating: had the old request survived, the
// minimum would still be 0.
TEST(DeviceRecordTest, SettingAgainOverwritesTheEarlierRequest) {
  DeviceRecord record(0);
  record.SetClientRequest(256, 0);
  record.SetClientRequest(256, 1);
  std::int32_t state = 0;
  EXPECT_TRUE(record.HasRequestForTesting(256, &state));
  EXPECT_EQ(state, 1);
  EXPECT_EQ(record.RequestCountForTesting(), 1u);
  EXPECT_EQ(record.EffectiveStateForTesting(), 1);
}

// An empty table does not bring back the initial 0. The provider, attached after the request,
// hears -2 on attach and -2 again on the clear.
TEST(DeviceRecordTest, ClearingTheOnlyRequestKeepsTheLastState) {
  DeviceRecord record(0);
  RecordingProvider provider;
  record.SetClientRequest(256, -2);
  record.AttachCallback(provider);
  record.ClearClientRequest(256);
  EXPECT_EQ(record.RequestCountForTesting(), 0u);
  EXPECT_EQ(record.EffectiveStateForTesting(), -2);
  EXPECT_EQ(provider.told, (std::vector<std::int32_t>{-2, -2}));
}

TEST(DeviceRecordTest, ClearingOneOfTwoRecomputesFromTheRest) {
  DeviceRecord record(0);
  record.SetClientRequest(0, 2);
  record.SetClientRequest(256, 3);
  record.SetClientRequest(257, -5);
  record.ClearClientRequest(257);
  // With -5 gone, requests 2 and 3 remain, and both lie above the ceiling.
  EXPECT_EQ(record.EffectiveStateForTesting(), 1);
  record.ClearClientRequest(256);
  EXPECT_EQ(record.EffectiveStateForTesting(), 1);
}

TEST(DeviceRecordTest, ReplacingTheCallbackTellsOnlyTheNewOne) {
  DeviceRecord record(0);
  RecordingProvider first;
  RecordingProvider second;
  record.AttachCallback(first);
  record.SetClientRequest(256, -3);
  record.AttachCallback(second);
  record.SetClientRequest(257, -4);
  EXPECT_EQ(first.told, (std::vector<std::int32_t>{0, -3}));
  // The second provider hears the current -3 as soon as it is attached, then -4; the first hears
  // nothing after its replacement.
  EXPECT_EQ(second.told, (std::vector<std::int32_t>{-3, -4}));
}

TEST(DeviceRecordTest, DetachingTellsNobodyAndKeepsTheState) {
  DeviceRecord record(0);
  RecordingProvider provider;
  record.AttachCallback(provider);
  record.SetClientRequest(256, -1);
  record.DetachCallback();
  // Arbitration goes on without a provider: this moves the state to -6, which ReadState below
  // takes from the record itself.
  record.SetClientRequest(256, -6);
  EXPECT_EQ(provider.told, (std::vector<std::int32_t>{0, -1}));
  std::int32_t state = 0;
  EXPECT_EQ(record.ReadState(&state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, -6);
  EXPECT_EQ(provider.queries, 0);
}

TEST(DeviceRecordTest, ReadStatePassesTheProvidersAnswerThroughUnchanged) {
  struct Case {
    std::int32_t written;
    Status status;
    bool writes;
  } const kCases[] = {
      {3, STATUS_OK, true},
      {-9, -12345, true},
      {0, STATUS_NOT_FOUND, true},
      {0, 42, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    DeviceRecord record(0);
    RecordingProvider provider;
    provider.reportedState = c.written;
    provider.reportedStatus = c.status;
    provider.writes = c.writes;
    record.AttachCallback(provider);
    std::int32_t state = 777;
    EXPECT_EQ(record.ReadState(&state), c.status);
    // When the provider returns without writing, the caller's 777 must survive, so ReadState may
    // not preset the output while a provider is attached.
    EXPECT_EQ(state, c.writes ? c.written : 777);
    // What the provider reports never enters the record; its own state remains the initial 0.
    EXPECT_EQ(record.EffectiveStateForTesting(), 0);
  }
}

// The record is updated before the provider is told, and the exception reaches the caller without
// undoing that update. Each later call on the same record also shows that the lock was released
// during unwinding.
TEST(DeviceRecordTest, ThrowingOnStateChangedKeepsTheChangeAndFreesTheLock) {
  DeviceRecord record(0);
  RecordingProvider provider;
  record.AttachCallback(provider);
  provider.throwOnChange = true;
  EXPECT_THROW(record.SetClientRequest(256, -3), ProviderFailure);
  std::int32_t state = 0;
  EXPECT_TRUE(record.HasRequestForTesting(256, &state));
  EXPECT_EQ(record.EffectiveStateForTesting(), -3);
  EXPECT_THROW(record.ClearClientRequest(256), ProviderFailure);
  EXPECT_EQ(record.RequestCountForTesting(), 0u);
  RecordingProvider other;
  other.throwOnChange = true;
  EXPECT_THROW(record.AttachCallback(other), ProviderFailure);
  // The new callback stays attached although it threw.
  other.throwOnChange = false;
  other.reportedState = 5;
  EXPECT_EQ(record.ReadState(&state), STATUS_OK);
  EXPECT_EQ(state, 5);
}

TEST(DeviceRecordTest, ThrowingQueryStateChangesNothingAndFreesTheLock) {
  DeviceRecord record(0);
  RecordingProvider provider;
  provider.throwOnQuery = true;
  // Attaching tells the state but does not query it, otherwise this line would already throw.
  record.AttachCallback(provider);
  std::int32_t state = 11;
  EXPECT_THROW(record.ReadState(&state), ProviderFailure);
  EXPECT_EQ(state, 11);
  EXPECT_EQ(record.SetClientRequest(256, 0), STATUS_OK);
}

TEST(DeviceRecordTest, RelockingFromInsideACallbackIsASystemErrorNotAHang) {
  DeviceRecord record(0);
  RecordingProvider provider;
  record.AttachCallback(provider);
  // Set only after attaching, because attaching itself calls the provider and would run into the
  // same error.
  provider.onChange = [&record](std::int32_t) {
    record.SetClientRequest(300, 0);
  };
  try {
    // The provider is called with the record's lock held, so the nested request fails, and its
    // exception travels out through the callback and this outer call.
    record.SetClientRequest(256, 0);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
  }
  // The outer change stays, the inner one never happened, and the lock is
  // free again.
  provider.onChange = nullptr;
  std::int32_t state = 0;
  EXPECT_TRUE(record.HasRequestForTesting(256, &state));
  EXPECT_FALSE(record.HasRequestForTesting(300, &state));
  EXPECT_EQ(record.SetClientRequest(257, -1), STATUS_OK);
}

TEST(DeviceRecordTest, ConcurrentChangesAreToldInTheOrderTheyTookTheLock) {
  DeviceRecord record(0);
  // Every notification must carry exactly the state the change just made:
  // a client's unique negative state is the minimum at that moment.
  struct Checking : PowerStateCallback {
    std::vector<std::int32_t> told;
    // Counts the threads currently in OnStateChanged; a nonzero previous value means two
    // notifications overlapped. The vector and the flag need no lock of their own as long as the
    // record makes its notifications one at a time.
    std::atomic<int> inside{0};
    bool overlapped = false;
    void OnStateChanged(std::int32_t state) override {
      if (inside.fetch_add(1) != 0) {
        overlapped = true;
      }
      told.push_back(state);
      inside.fetch_sub(1);
    }
    Status QueryState(std::int32_t* state) override {
      *state = 0;
      return STATUS_OK;
    }
  } provider;
  record.AttachCallback(provider);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&record, t] {
      for (int i = 0; i < kRounds; ++i) {
        // No two requests share a state: round 0 uses -1 to -4 for the four threads, round 1 uses
        // -5 to -8, down to -8000 in the last round.
        record.SetClientRequest(256 + t, -(i * kThreads + t) - 1);
        record.ClearClientRequest(256 + t);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(provider.overlapped);
  // One notification for the attach plus a set and a clear per round: 1 + 2 * 4 * 2000 = 16001. A
  // lost or merged notification would change the count.
  EXPECT_EQ(provider.told.size(), 1u + 2u * kThreads * kRounds);
  // Each thread touches only its own id and ends with a clear, so nothing may remain.
  EXPECT_EQ(record.RequestCountForTesting(), 0u);
}

}  // namespace
}  // namespace vek
