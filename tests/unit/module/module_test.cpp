// SPDX-License-Identifier: Apache-2.0
#include "module/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "power/power_state_manager.h"
#include "vek/interfaces.h"

namespace vek {
namespace {

// Exercises the life of the one manager that all makeInstance calls share: which ids get a view,
// how references are counted, and what happens when the last one goes. Make calls through the
// export table as a host does, CountOf reads the count, and AsBase turns an untyped view back into
// something that can be released. The manager outlives a test that leaks a reference, so each test
// gives back all it took, or the counts expected by later ones would be off.
void* Make(InterfaceId id, Status* status = nullptr) {
  // Starts as a non-null dummy, so that a null result shows the call wrote it and did not merely
  // leave the pointer alone.
  void* view = reinterpret_cast<void*>(0x1);
  const Status result = VEKDLLExportTable.makeInstance(
      nullptr, nullptr, nullptr, nullptr, id, &view);
  if (status != nullptr) {
    *status = result;
  }
  return view;
}

// Reads the count from what AddRef returns, less the reference just added, then gives that one
// back. This relies on LookupInterface adding none. The view must still hold a reference, and the
// number is exact only while no other thread takes or drops one.
std::int32_t CountOf(void* clientView) {
  auto* base = static_cast<VEKBase*>(
      static_cast<VEKPowerStateServiceClient*>(clientView));
  auto* addRef =
      static_cast<VEKAddRef*>(base->LookupInterface(INTERFACE_ADDREF));
  const std::int32_t count = addRef->AddRef() - 1;
  base->Release();
  return count;
}

// A void pointer must be cast back to the very interface it was made from before converting to
// VEKBase; going straight to VEKBase or through another interface would be undefined. Ids other
// than the two listed are treated as client views.
VEKBase* AsBase(InterfaceId id, void* view) {
  switch (id) {
    case INTERFACE_PROVIDER:
      return static_cast<VEKPowerStateServiceProvider*>(view);
    case INTERFACE_POWER_STATE:
      return static_cast<VEKPowerState*>(view);
    default:
      return static_cast<VEKPowerStateServiceClient*>(view);
  }
}

TEST(ModuleTest, ServedIdsShareOneManagerAndEachCallAddsAReference) {
  Status status = -1;
  void* client = Make(INTERFACE_CLIENT, &status);
  ASSERT_EQ(status, STATUS_OK);
  void* system = Make(INTERFACE_POWER_STATE, &status);
  ASSERT_EQ(status, STATUS_OK);
  void* again = Make(INTERFACE_CLIENT, &status);
  EXPECT_EQ(again, client);
  EXPECT_EQ(
      AsBase(INTERFACE_POWER_STATE, system)->LookupInterface(INTERFACE_CLIENT),
      client);
  // Three Make calls give 3; the LookupInterface above adds nothing. Two releases then leave 1.
  EXPECT_EQ(CountOf(client), 3);
  AsBase(INTERFACE_CLIENT, again)->Release();
  AsBase(INTERFACE_POWER_STATE, system)->Release();
  EXPECT_EQ(CountOf(client), 1);
  AsBase(INTERFACE_CLIENT, client)->Release();
}

TEST(ModuleTest, RefusedIdsWriteNullAndTakeNoReference) {
  // The alias, AddRef and base ids are known constants, yet makeInstance refuses them as it does
  // unknown numbers. 0x50574D43 is INTERFACE_CLIENT with its bytes reversed.
  const InterfaceId kRefused[] = {INTERFACE_CLIENT_ALIAS,
                                  INTERFACE_ADDREF,
                                  INTERFACE_BASE,
                                  1,
                                  0x50574D43,
                                  0xFFFFFFFF};
  for (InterfaceId id : kRefused) {
    SCOPED_TRACE(id);
    Status status = 0;
    EXPECT_EQ(Make(id, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_ARGUMENT);
  }
  void* client = Make(INTERFACE_CLIENT);
  EXPECT_EQ(CountOf(client), 1);
  // Repeated with a manager alive, where a reference taken on the refusal path would show up as a
  // count above 1.
  for (InterfaceId id : kRefused) {
    EXPECT_EQ(Make(id), nullptr);
  }
  EXPECT_EQ(CountOf(client), 1);
  AsBase(INTERFACE_CLIENT, client)->Release();
}

// A null instance pointer is refused for every id, served or not, before any
// manager exists and while one lives: none is created, no reference counted.
TEST(ModuleTest, NullInstanceIsRefusedWithoutCreatingOrCounting) {
  const InterfaceId kIds[] = {INTERFACE_CLIENT,      INTERFACE_PROVIDER,
                              INTERFACE_POWER_STATE, INTERFACE_ADDREF,
                              INTERFACE_BASE,        1};
  const auto makeIntoNull = [](InterfaceId id) {
    return VEKDLLExportTable.makeInstance(nullptr, nullptr, nullptr, nullptr,
                                          id, nullptr);
  };
  for (InterfaceId id : kIds) {
    SCOPED_TRACE(id);
    EXPECT_EQ(makeIntoNull(id), STATUS_INVALID_ARGUMENT);
  }
  void* client = Make(INTERFACE_CLIENT);
  EXPECT_EQ(CountOf(client), 1);
  for (InterfaceId id : kIds) {
    SCOPED_TRACE(id);
    EXPECT_EQ(makeIntoNull(id), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(CountOf(client), 1);
  }
  AsBase(INTERFACE_CLIENT, client)->Release();
}

TEST(ModuleTest, AfterTheLastReleaseANewManagerContinuesTheNumbering) {
  auto* first =
      static_cast<VEKPowerStateServiceClient*>(Make(INTERFACE_CLIENT));
  std::int32_t id = 0;
  ASSERT_EQ(first->Register(1, 1, 0, 0, &id), STATUS_OK);
  first->Release();
  auto* second =
      static_cast<VEKPowerStateServiceClient*>(Make(INTERFACE_CLIENT));
  EXPECT_EQ(CountOf(second), 1);
  std::int32_t state = 0;
  // The new manager knows nothing of clients registered with the old one, even though the device
  // key is the same.
  EXPECT_EQ(second->GetDeviceState(id, &state), STATUS_NOT_FOUND);
  std::int32_t next = 0;
  ASSERT_EQ(second->Register(1, 1, 0, 0, &next), STATUS_OK);
  // Numbering outlives the manager, so a stale id cannot come to mean a new client: if the first
  // got 256, this one gets 257.
  EXPECT_EQ(next, id + 1);
  second->Release();
}

TEST(ModuleTest, ConcurrentFirstCallsBuildExactlyOneManager) {
  constexpr int kThreads = 8;
  // Sized up front, so each thread writes its own element and needs no lock.
  std::vector<void*> views(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      // Spins until all threads have started, so that their first calls overlap as closely as
      // possible.
      while (ready.load() < kThreads) {
      }
      views[t] = Make(INTERFACE_CLIENT);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (void* view : views) {
    EXPECT_EQ(view, views[0]);
  }
  // Equal views and a count of 8 together show one manager holding one reference per thread.
  EXPECT_EQ(CountOf(views[0]), kThreads);
  for (void* view : views) {
    AsBase(INTERFACE_CLIENT, view)->Release();
  }
}

TEST(ModuleTest, ChurnNeverHandsOutADyingManager) {
  // Every thread repeatedly obtains a view, uses it and gives it back, so the
  // count keeps falling to 0 while other threads acquire. A dying manager
  // handed out would be used after free (caught by the sanitizer legs) or
  // answer with a stale count.
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto* system = static_cast<VEKPowerState*>(Make(INTERFACE_POWER_STATE));
        auto* addRef =
            static_cast<VEKAddRef*>(system->LookupInterface(INTERFACE_ADDREF));
        // This thread alone holds two references here, one from Make and one from AddRef, and
        // other threads can only raise the count. With no requests made, the overall state is 1.
        if (addRef->AddRef() < 2 || system->GetOverallState() != 1) {
          failed = true;
        }
        // One release for each reference held; after the second, system may be gone and must not
        // be touched.
        system->Release();
        system->Release();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(failed);
}

// Holds the first manager to die between its count reaching 0 and the
// module forgetting it, until the test lets it go.
std::atomic<bool> dyingPaused{false};
std::atomic<bool> dyingMayGo{false};
void PauseTheDyingManager() {
  // The exchange lets only the first caller wait; managers that die later pass straight through.
  // Neither flag is set back, so the pause happens once per process.
  if (!dyingPaused.exchange(true)) {
    while (!dyingMayGo) {
      std::this_thread::yield();
    }
  }
}

// A last Release racing a MakeInstance that finds the count at 0 and builds
// a successor: the dying manager, forgetting itself after that, must leave
// the successor shared.
TEST(ModuleTest, ADyingManagerLeavesItsSuccessorShared) {
  // Set before the thread starts, because the hook runs inside its last Release.
  sharedManagerDyingForTesting = &PauseTheDyingManager;
  void* first = Make(INTERFACE_CLIENT);
  std::thread dying(
      [first] { static_cast<VEKPowerStateServiceClient*>(first)->Release(); });
  while (!dyingPaused) {
    std::this_thread::yield();
  }
  Status status = -1;
  void* successor = Make(INTERFACE_CLIENT, &status);
  ASSERT_EQ(status, STATUS_OK);
  // The first manager is still held in the hook with its memory not yet freed, so a differing
  // address really means another object.
  EXPECT_NE(successor, first);
  dyingMayGo = true;
  // Joining first ensures the old manager has finished forgetting itself before the checks below,
  // and that no thread is still using the hook when it is cleared.
  dying.join();
  sharedManagerDyingForTesting = nullptr;
  // Had the dying manager wiped the shared pointer, this call would build a third manager. Getting
  // the successor again makes its count 2, matched by the two releases.
  EXPECT_EQ(Make(INTERFACE_CLIENT), successor);
  EXPECT_EQ(CountOf(successor), 2);
  static_cast<VEKPowerStateServiceClient*>(successor)->Release();
  static_cast<VEKPowerStateServiceClient*>(successor)->Release();
}

}  // namespace
}  // namespace vek
