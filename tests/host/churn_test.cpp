// SPDX-License-Identifier: Apache-2.0
// The built library, loaded by path as a host loads it, under churn: many
// threads obtain and give back the shared manager so that its last Release
// keeps racing new acquires; and the library is loaded, used and unloaded
// again and again. Every test runs in a freshly started process.
//
// On Linux the module allocates through this program's operator new, which
// below tags every block allocated while a thread is inside a module call:
// the tagged blocks still alive when every reference is gone are what a
// manager that was never destroyed (or destroyed without its tables) keeps.
// A Windows DLL carries its own heap functions, so there only the module's
// behaviour tells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/raw_views.h"
#include "module_library.h"
#include "vek/session_service.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

#include "host/module_blocks.h"

namespace vek_host {
namespace {

constexpr std::int32_t kFirstClientId = 256;
constexpr std::int32_t kNoProvider = -1;

// The module's creation entry, read from its descriptor table.
using vek_loader::ModuleLibrary;

// The built module, loaded by path as a host loads it; null, with a test
// failure naming the loader's reason, if it does not load.
std::unique_ptr<ModuleLibrary> LoadBuiltModule() {
  std::string error;
  std::unique_ptr<ModuleLibrary> module =
      ModuleLibrary::Load(VEK_MODULE_PATH, error);
  if (module == nullptr) {
    ADD_FAILURE() << VEK_MODULE_PATH << ": " << error;
  }
  return module;
}

MakeInstance EntryOf(const ModuleLibrary& module) {
  const auto* table = static_cast<const unsigned char*>(
      module.Find(VEKSessionService::TABLE_SYMBOL));
  if (table == nullptr) {
    return nullptr;
  }
  MakeInstance entry = nullptr;
  std::memcpy(&entry, table + 0x08, sizeof entry);
  return entry;
}

void* Make(MakeInstance entry, std::uint32_t id) {
  void* view = nullptr;
  return entry(nullptr, nullptr, nullptr, nullptr, id, &view) == 0 ? view
                                                                   : nullptr;
}
void* Lookup(void* view, std::uint32_t id) {
  return CallSlot<void*>(view, kLookupInterface, id);
}
void Release(void* view) { CallSlot<void>(view, kRelease); }
std::int32_t Register(void* client, std::int32_t keyHigh, std::int32_t keyLow,
                      std::int32_t state) {
  std::int32_t id = -1;
  const std::int32_t status =
      CallSlot<std::int32_t>(client, kRegisterWithState, keyHigh, keyLow, state,
                             std::int32_t{0}, std::int32_t{0}, &id);
  return status == 0 ? id : -1;
}

// A manager that is not in use any more: every MakeInstance after the last
// Release must build a new, empty one at count 1.
void ExpectAFreshManager(MakeInstance entry) {
  void* system = Make(entry, kPWMG);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(CallSlot<std::int32_t>(Lookup(system, kBASS), kAddRef), 2);
  Release(system);
  EXPECT_EQ(CallSlot<std::int32_t>(system, kGetOverallState), 1);
  Release(system);
}

// Threads obtain a view, register a client, check that the manager they hold
// knows it, and give every reference back, over and over, so that managers
// keep dying on one thread while another acquires. Ids are handed out by one
// module-wide counter: across all the managers built, none twice and none
// skipped.
TEST(ChurnTest, ManagersBuiltUnderChurnAllDieAndNumberClientsWithoutGaps) {
  std::unique_ptr<ModuleLibrary> module = LoadBuiltModule();
  ASSERT_NE(module, nullptr);
  const MakeInstance entry = EntryOf(*module);
  ASSERT_NE(entry, nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  const std::uint32_t kViews[] = {kPWMC, kPWMP, kPWMG};
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  for (auto& list : ids) {
    list.reserve(kRounds);
  }
  std::atomic<int> failures{0};
  std::atomic<int> freshManagersSeen{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t) + 1);
      ++ready;
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
#if defined(VEK_HOST_SEES_MODULE_BLOCKS)
      callingModule = true;
#endif
      for (int round = 0; round < kRounds; ++round) {
        void* view = Make(entry, kViews[random() % 3]);
        if (view == nullptr) {
          ++failures;
          continue;
        }
        void* client = Lookup(view, kPWMC);
        void* system = Lookup(view, kPWMG);
        // No device is ever left above 0, so only a manager nobody has used
        // yet reports the ceiling.
        if (CallSlot<std::int32_t>(system, kGetOverallState) == 1) {
          ++freshManagersSeen;
        }
        const std::int32_t id = Register(client, t, round % 4, -1);
        ids[t].push_back(id);
        std::int32_t state = 0;
        if (CallSlot<std::int32_t>(client, kGetDeviceState, id, &state) !=
                kNoProvider ||
            state != -1 ||
            CallSlot<std::int32_t>(system, kGetOverallState) != -1) {
          ++failures;
        }
        // Half the rounds hold a second reference for a moment, given back
        // through another view.
        if (random() % 2 == 0) {
          CallSlot<std::int32_t>(Lookup(view, kBASS), kAddRef);
          Release(system);
        }
        Release(Lookup(view, kViews[random() % 3]));
      }
#if defined(VEK_HOST_SEES_MODULE_BLOCKS)
      callingModule = false;
#endif
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GE(freshManagersSeen, 1);
  RecordProperty("freshManagersSeen", freshManagersSeen.load());

  std::vector<std::int32_t> all;
  for (const auto& list : ids) {
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != kFirstClientId + static_cast<std::int32_t>(i)) {
      ADD_FAILURE() << "the " << i << "th id handed out is " << all[i];
      break;
    }
  }
#if defined(VEK_HOST_SEES_MODULE_BLOCKS)
  EXPECT_EQ(liveModuleBlocks.load(), 0)
      << "blocks the module allocated are alive with no reference held";
#endif
  ExpectAFreshManager(entry);
}

// One use of a freshly loaded module: two clients and a provider on one
// device, all references given back. Returns the first id handed out.
std::int32_t UseOnce(const ModuleLibrary& module) {
  const MakeInstance entry = EntryOf(module);
  EXPECT_NE(entry, nullptr);
  if (entry == nullptr) {
    return -1;
  }
  void* client = Make(entry, kPWMC);
  void* provider = Make(entry, kPWMP);
  RawProvider callback;
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kAttachProvider, std::int32_t{3},
                                   std::int32_t{4}, &callback),
            0);
  const std::int32_t first = Register(client, 3, 4, 0);
  EXPECT_EQ(Register(client, 3, 4, -2), first + 1);
  EXPECT_EQ(callback.told, (std::vector<std::int32_t>{0, 0, -2}));
  Release(provider);
  Release(client);
  return first;
}

// Each real unload takes the module's state with it: the next load numbers
// clients from 256 again. While another handle keeps the library loaded, an
// unload is none, and the numbering goes on.
TEST(ReloadTest, AfterARealUnloadTheNumberingStartsAgainAt256) {
  constexpr int kCycles = 40;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    std::unique_ptr<ModuleLibrary> module = LoadBuiltModule();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(UseOnce(*module), kFirstClientId);
    ASSERT_TRUE(module->Unload());
    EXPECT_FALSE(ModuleLibrary::IsLoaded(VEK_MODULE_PATH));
#if defined(VEK_HOST_SEES_MODULE_BLOCKS)
    EXPECT_EQ(liveModuleBlocks.load(), 0);
#endif
  }
}

TEST(ReloadTest, WhileAnotherHandleHoldsTheLibraryTheNumberingContinues) {
  std::unique_ptr<ModuleLibrary> holder = LoadBuiltModule();
  ASSERT_NE(holder, nullptr);
  constexpr int kCycles = 5;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    std::unique_ptr<ModuleLibrary> module = LoadBuiltModule();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(UseOnce(*module), kFirstClientId + 2 * cycle);
    ASSERT_TRUE(module->Unload());
    EXPECT_TRUE(ModuleLibrary::IsLoaded(VEK_MODULE_PATH));
  }
  ASSERT_TRUE(holder->Unload());
  EXPECT_FALSE(ModuleLibrary::IsLoaded(VEK_MODULE_PATH));
  std::unique_ptr<ModuleLibrary> again = LoadBuiltModule();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(UseOnce(*again), kFirstClientId);
}

}  // namespace
}  // namespace vek_host
