// SPDX-License-Identifier: Apache-2.0
// The reference count at its limit: taking one more reference, through
// AddRef or through the factory, is refused with std::overflow_error and the
// count stays as it was. Built against the test copy of the module's sources,
// whose objects let a test set the count directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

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

// AddRefs racing at the limit: the references below it are handed out once
// each, no call returns a count past it, and the refused calls leave the
// count at the limit. Repeated, since a lost race shows only now and then.
TEST(ReferenceLimitTest, RacingAddRefsNeverPassTheLimit) {
  constexpr int kThreads = 6;
  constexpr int kTries = 4;
  constexpr std::int32_t kRoom = 3;
  constexpr int kRounds = 100;
  auto* manager = new PowerStateManager();
  auto* addRef =
      static_cast<VEKAddRef*>(manager->LookupInterface(INTERFACE_ADDREF));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    manager->SetReferenceCountForTesting(kLimit - kRoom);
    std::atomic<int> ready{0};
    std::vector<std::vector<std::int32_t>> returned(kThreads);
    std::vector<int> refused(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < kThreads) {
          std::this_thread::yield();
        }
        for (int i = 0; i < kTries; ++i) {
          try {
            returned[t].push_back(addRef->AddRef());
          } catch (const std::overflow_error&) {
            ++refused[t];
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    std::vector<std::int32_t> all;
    int refusals = 0;
    for (int t = 0; t < kThreads; ++t) {
      all.insert(all.end(), returned[t].begin(), returned[t].end());
      refusals += refused[t];
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::int32_t>{kLimit - 2, kLimit - 1, kLimit}));
    EXPECT_EQ(refusals, kThreads * kTries - kRoom);
    EXPECT_EQ(manager->ReferenceCountForTesting(), kLimit);
    if (HasFailure()) {
      break;
    }
  }
  manager->SetReferenceCountForTesting(1);
  static_cast<VEKPowerStateServiceClient*>(manager)->Release();
}

// The factory racing AddRefs refused at the limit. Each refused AddRef
// takes the count one past the limit for a moment before it undoes its add;
// a factory that took a reference then would take the count past the limit
// for good. So every call of the factory is refused too, and the count ends
// at the limit.
TEST(ReferenceLimitTest, TheFactoryRacingRefusedAddRefsNeverPassesTheLimit) {
  constexpr int kTries = 20000;
  void* client = nullptr;
  ASSERT_EQ(Make(INTERFACE_CLIENT, &client), STATUS_OK);
  PowerStateManager* manager = ManagerOf(client);
  auto* addRef =
      static_cast<VEKAddRef*>(manager->LookupInterface(INTERFACE_ADDREF));
  manager->SetReferenceCountForTesting(kLimit);
  std::atomic<int> ready{0};
  auto start = [&ready] {
    ++ready;
    while (ready < 2) {
      std::this_thread::yield();
    }
  };
  int addRefsTaken = 0;
  int viewsTaken = 0;
  std::thread adder([&] {
    start();
    for (int i = 0; i < kTries; ++i) {
      try {
        addRef->AddRef();
        ++addRefsTaken;
      } catch (const std::overflow_error&) {
      }
    }
  });
  start();
  for (int i = 0; i < kTries; ++i) {
    void* view = nullptr;
    try {
      if (Make(INTERFACE_PROVIDER, &view) == STATUS_OK) {
        ++viewsTaken;
      }
    } catch (const std::overflow_error&) {
    }
  }
  adder.join();
  EXPECT_EQ(addRefsTaken, 0);
  EXPECT_EQ(viewsTaken, 0);
  EXPECT_EQ(manager->ReferenceCountForTesting(), kLimit);
  manager->SetReferenceCountForTesting(1);
  static_cast<VEKPowerStateServiceClient*>(client)->Release();
}

}  // namespace
}  // namespace vek
