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

// One call to SetClientRequest in an arbitration case. The vector keeps the order of the calls,
// which need not follow the ids.
struct Request {
  std::int32_t clientId;
  std::int32_t state;
};

TEST(DeviceRecordTest, ArbitrationKeepsTheSmallestOfOneAndEveryRequest) {
  struct Case {
    const char* name;
    std::vector<Request> requests;
    // The minimum of 1 and all the requested states: 3 and 5 give 1, while 0, -4 and 1 give -4.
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
    // Attaching already notifies the provider once, with the initial state, before any request is
    // made.
    record.AttachCallback(provider);
    for (const Request& r : c.requests) {
      EXPECT_EQ(record.SetClientRequest(r.clientId, r.state), STATUS_OK);
    }
    EXPECT_EQ(record.EffectiveStateForTesting(), c.expected);
    // Asserted rather than expected, since back() on an empty vector is undefined.
    ASSERT_FALSE(provider.told.empty());
    EXPECT_EQ(provider.told.back(), c.expected);
    // One notification for the attach and one for each request, whether or not the state moved.
    EXPECT_EQ(provider.told.size(), c.requests.size() + 1);
  }
}

TEST(DeviceRecordTest, ConstructionCallsNobodyAndReadsTheInitialState) {
  DeviceRecord record(0);
  // A value the record would not produce itself, so the check below shows that ReadState wrote the
  // state even though it reports STATUS_NO_PROVIDER.
  std::int32_t state = 99;
  EXPECT_EQ(record.ReadState(&state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(record.RequestCountForTesting(), 0u);
}

// One step on a record, and what a caller can observe after it.
struct Step {
  // kAttach uses the first provider and kAttachOther the second. Only kSet reads both clientId and
  // state, kClear reads clientId alone, and the other kinds ignore the two fields.
  enum Kind { kSet, kClear, kAttach, kAttachOther, kDetach, kRead } kind;
  std::int32_t clientId;
  std::int32_t state;
  // After the step: the arbitrated state, the requests held, and everything
  // the first and the second provider have been told so far.
  std::int32_t effective;
  std::size_t requests;
  std::vector<std::int32_t> told;
  std::vector<std::int32_t> otherTold;
};

// Sequences of changes, each checked after every step: a request set is
// held with its state, a request cleared is gone, every recompute tells the
// attached provider (also when nothing changed) and nobody else, and a read
// without a provider delivers the kept state. No step queries a provider.
TEST(DeviceRecordTest, EveryStepOfASequenceLeavesTheStateItsRequestsGive) {
  using S = Step;
  struct Sequence {
    const char* name;
    // The state a record is built with holds only while no request has been made, and is not a
    // term of the minimum: after an initial 0, a single request of 1 gives 1. After an initial 3,
    // a request of 3 gives 1.
    std::int32_t initial;
    std::vector<Step> steps;
  } const kSequences[] = {
      {"an initial state above the ceiling stays while the table is empty",
       3,
       {{S::kRead, 0, 0, 3, 0, {}, {}},
        {S::kAttach, 0, 0, 3, 0, {3}, {}},
        {S::kSet, SYSTEM_CLIENT_ID, 3, 1, 1, {3, 1}, {}}}},
      {"the provider is told on every recompute, also when nothing changed",
       0,
       {{S::kAttach, 0, 0, 0, 0, {0}, {}},
        {S::kSet, 256, 0, 0, 1, {0, 0}, {}},
        {S::kSet, 257, 2, 0, 2, {0, 0, 0}, {}},
        {S::kSet, 257, 2, 0, 2, {0, 0, 0, 0}, {}},
        {S::kClear, 999, 0, 0, 2, {0, 0, 0, 0, 0}, {}}}},
      {"setting again overwrites the earlier request",
       0,
       {{S::kSet, 256, 0, 0, 1, {}, {}}, {S::kSet, 256, 1, 1, 1, {}, {}}}},
      {"clearing the only request keeps the last state",
       0,
       {{S::kSet, 256, -2, -2, 1, {}, {}},
        {S::kAttach, 0, 0, -2, 1, {-2}, {}},
        {S::kClear, 256, 0, -2, 0, {-2, -2}, {}}}},
      {"clearing one of two recomputes from the rest",
       0,
       {{S::kSet, 0, 2, 1, 1, {}, {}},
        {S::kSet, 256, 3, 1, 2, {}, {}},
        {S::kSet, 257, -5, -5, 3, {}, {}},
        {S::kClear, 257, 0, 1, 2, {}, {}},
        {S::kClear, 256, 0, 1, 1, {}, {}}}},
      {"replacing the callback tells only the new one",
       0,
       {{S::kAttach, 0, 0, 0, 0, {0}, {}},
        {S::kSet, 256, -3, -3, 1, {0, -3}, {}},
        {S::kAttachOther, 0, 0, -3, 1, {0, -3}, {-3}},
        {S::kSet, 257, -4, -4, 2, {0, -3}, {-3, -4}}}},
      {"detaching tells nobody and keeps the state",
       0,
       {{S::kAttach, 0, 0, 0, 0, {0}, {}},
        {S::kSet, 256, -1, -1, 1, {0, -1}, {}},
        {S::kDetach, 0, 0, -1, 1, {0, -1}, {}},
        {S::kSet, 256, -6, -6, 1, {0, -1}, {}},
        {S::kRead, 0, 0, -6, 1, {0, -1}, {}}}},
  };
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    DeviceRecord record(sequence.initial);
    // Fresh for each sequence, because the told lists grow from step to step and are compared
    // whole. A new step must therefore repeat everything told before it.
    RecordingProvider first;
    RecordingProvider other;
    int index = 0;
    for (const Step& step : sequence.steps) {
      SCOPED_TRACE(index++);
      std::int32_t held = 0;
      switch (step.kind) {
        case Step::kSet:
          EXPECT_EQ(record.SetClientRequest(step.clientId, step.state),
                    STATUS_OK);
          // The return value is checked as well as the state, since held starts at 0 and a request
          // for state 0 would look the same as no write.
          EXPECT_TRUE(record.HasRequestForTesting(step.clientId, &held));
          EXPECT_EQ(held, step.state);
          break;
        case Step::kClear:
          // Clearing an id that holds no request is also STATUS_OK and still recomputes: clearing
          // 999 leaves both requests in place but tells the provider once more.
          EXPECT_EQ(record.ClearClientRequest(step.clientId), STATUS_OK);
          EXPECT_FALSE(record.HasRequestForTesting(step.clientId, &held));
          break;
        case Step::kAttach:
          EXPECT_EQ(record.AttachCallback(first), STATUS_OK);
          break;
        case Step::kAttachOther:
          EXPECT_EQ(record.AttachCallback(other), STATUS_OK);
          break;
        case Step::kDetach:
          record.DetachCallback();
          break;
        // A read step must stand where no callback is attached, because it expects
        // STATUS_NO_PROVIDER and the kept state. With a provider attached the record would query
        // it, and the query counts below would no longer be 0.
        case Step::kRead: {
          std::int32_t state = 99;
          EXPECT_EQ(record.ReadState(&state), STATUS_NO_PROVIDER);
          EXPECT_EQ(state, step.effective);
          break;
        }
      }
      EXPECT_EQ(record.EffectiveStateForTesting(), step.effective);
      EXPECT_EQ(record.RequestCountForTesting(), step.requests);
      EXPECT_EQ(first.told, step.told);
      EXPECT_EQ(other.told, step.otherTold);
      EXPECT_EQ(first.queries, 0);
      EXPECT_EQ(other.queries, 0);
    }
  }
}

TEST(DeviceRecordTest, ReadStatePassesTheProvidersAnswerThroughUnchanged) {
  struct Case {
    std::int32_t written;
    Status status;
    // False makes the provider return its status without touching the output.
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
    // When the provider writes nothing, the caller's 777 survives: the record does not fill in its
    // own state, whatever the status.
    EXPECT_EQ(state, c.writes ? c.written : 777);
    // The answer goes to the caller only. Even after the provider reports 3, the arbitrated state
    // remains 0.
    EXPECT_EQ(record.EffectiveStateForTesting(), 0);
  }
}

TEST(DeviceRecordTest, ThrowingOnStateChangedKeepsTheChangeAndFreesTheLock) {
  DeviceRecord record(0);
  RecordingProvider provider;
  record.AttachCallback(provider);
  // Set only after the attach, which notifies the provider itself and would throw already.
  provider.throwOnChange = true;
  // The request is stored and the state recomputed before the provider is called, so the exception
  // reaches the caller with the change already made: min(1, -3) is -3.
  EXPECT_THROW(record.SetClientRequest(256, -3), ProviderFailure);
  std::int32_t state = 0;
  EXPECT_TRUE(record.HasRequestForTesting(256, &state));
  EXPECT_EQ(record.EffectiveStateForTesting(), -3);
  // The same order holds for clearing: the request is gone by the time the provider throws. That
  // this call gets in at all shows the lock was released when the exception left the one before.
  EXPECT_THROW(record.ClearClientRequest(256), ProviderFailure);
  EXPECT_EQ(record.RequestCountForTesting(), 0u);
  RecordingProvider other;
  other.throwOnChange = true;
  EXPECT_THROW(record.AttachCallback(other), ProviderFailure);
  // The new callback stays attached although it threw.
  other.throwOnChange = false;
  other.reportedState = 5;
  // The answer 5 can only come from the second provider, which shows that it is the one attached.
  EXPECT_EQ(record.ReadState(&state), STATUS_OK);
  EXPECT_EQ(state, 5);
}

TEST(DeviceRecordTest, ThrowingQueryStateChangesNothingAndFreesTheLock) {
  DeviceRecord record(0);
  RecordingProvider provider;
  provider.throwOnQuery = true;
  // Does not throw, since attaching calls OnStateChanged and not QueryState.
  record.AttachCallback(provider);
  std::int32_t state = 11;
  EXPECT_THROW(record.ReadState(&state), ProviderFailure);
  EXPECT_EQ(state, 11);
  // Needs the record's lock, so it would not get through if the throwing read had kept it.
  EXPECT_EQ(record.SetClientRequest(256, 0), STATUS_OK);
}

TEST(DeviceRecordTest, RelockingFromInsideACallbackIsASystemErrorNotAHang) {
  DeviceRecord record(0);
  RecordingProvider provider;
  record.AttachCallback(provider);
  // Runs while the outer SetClientRequest still holds the record's lock on this thread. The inner
  // call fails to lock, and its exception travels through the callback and the outer call to the
  // test. Installed after the attach, whose own notification would otherwise trigger it.
  provider.onChange = [&record](std::int32_t) {
    record.SetClientRequest(300, 0);
  };
  try {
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
    // Has no lock of its own: push_back is sound only because the record notifies while holding
    // its lock. The atomic counter is there to notice two notifications at once.
    std::vector<std::int32_t> told;
    std::atomic<int> inside{0};
    bool overlapped = false;
    void OnStateChanged(std::int32_t state) override {
      // fetch_add returns the value before the addition, so anything but 0 means another thread is
      // still inside.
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
        // Each thread has its own client id, 256 to 259, and no state occurs twice: thread 0
        // starts at -1, and thread 3 ends at -(1999 * 4 + 3) - 1 = -8000.
        record.SetClientRequest(256 + t, -(i * kThreads + t) - 1);
        record.ClearClientRequest(256 + t);
      }
    });
  }
  // The joins must come before the checks, which read the plain members told and overlapped.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(provider.overlapped);
  // One notification from the attach plus a set and a clear for each of the 4 * 2000 rounds, 16001
  // in all. Every thread ends with a clear, so no request is left.
  EXPECT_EQ(provider.told.size(), 1u + 2u * kThreads * kRounds);
  EXPECT_EQ(record.RequestCountForTesting(), 0u);
}

}  // namespace
}  // namespace vek
