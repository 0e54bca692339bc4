// SPDX-License-Identifier: Apache-2.0
// A randomized, bounded run of every party at once: clients, providers whose
// callbacks call back for other devices (and sometimes throw), the system
// side, and threads that obtain and give back the shared manager so that it
// is destroyed and built anew while the others work. Its oracle is the
// sanitizer legs (no race, no use after free, no leak) plus what every call
// may return. VEK_STRESS_SEED replays a run; the seed is printed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "module/module.h"
#include "support/recording_provider.h"
#include "vek/interfaces.h"

namespace vek {
namespace {

using vek_test::ProviderFailure;

constexpr int kDevices = 6;
constexpr int kProviders = 6;
// Every thread makes all its rounds, however slow the build or busy the
// machine: with the seed printed, a failing run's calls are made again.
constexpr int kRounds = 20000;

// The views the current thread is calling through, so that a callback calls
// back into the manager that called it.
struct Calling {
  VEKPowerStateServiceClient* client = nullptr;
  std::vector<std::int32_t>* ids = nullptr;
  std::mt19937* random = nullptr;
  int depth = 0;
};
thread_local Calling calling;

class StressProvider : public PowerStateCallback {
 public:
  void OnStateChanged(std::int32_t state) override {
    told.fetch_add(1, std::memory_order_relaxed);
    CallBack(state);
  }
  Status QueryState(std::int32_t* state) override {
    *state = reported.load(std::memory_order_relaxed);
    CallBack(*state);
    return STATUS_OK;
  }

  std::atomic<std::int32_t> reported{0};
  std::atomic<long> told{0};

 private:
  // Once per outermost call: request a state, or read one, for a client of
  // the calling thread, which may be of this very device; that relock is
  // refused with a system error, which the callback takes. Now and then
  // the callback throws instead.
  void CallBack(std::int32_t state) {
    Calling& c = calling;
    if (c.client == nullptr || c.depth > 0 || c.ids->empty()) {
      return;
    }
    std::mt19937& random = *c.random;
    if (random() % 32 == 0) {
      throw ProviderFailure();
    }
    const std::int32_t id = (*c.ids)[random() % c.ids->size()];
    ++c.depth;
    try {
      if (random() % 2 == 0) {
        c.client->SetRequest(id, state - 1);
      } else {
        std::int32_t read = 0;
        c.client->GetDeviceState(id, &read);
      }
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
    } catch (const ProviderFailure&) {
    }
    --c.depth;
  }
};

void* Make(InterfaceId id) {
  void* view = nullptr;
  EXPECT_EQ(VEKDLLExportTable.makeInstance(nullptr, nullptr, nullptr, nullptr,
                                           id, &view),
            STATUS_OK);
  return view;
}

unsigned SeedOfThisRun() {
  if (const char* text = std::getenv("VEK_STRESS_SEED")) {
    return static_cast<unsigned>(std::stoul(text));
  }
  return std::random_device()();
}

TEST(StressTest, AllPartiesAtOnceStayConsistent) {
  const unsigned seed = SeedOfThisRun();
  std::printf("VEK_STRESS_SEED=%u\n", seed);
  StressProvider providers[kProviders];
  std::atomic<bool> bad{false};
  auto running = [](int round) { return round < kRounds; };
  // Runs one call of a party, taking what a throwing callback raises.
  auto guarded = [&](auto&& call) {
    try {
      call();
    } catch (const ProviderFailure&) {
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::resource_deadlock_would_occur) {
        bad = true;
      }
    }
  };

  // A worker holds one reference, gives it back now and then and takes a
  // new one, which may belong to a manager built anew.
  auto worker = [&](unsigned index, auto&& step) {
    std::mt19937 random(seed + index);
    std::vector<std::int32_t> ids;
    auto* client =
        static_cast<VEKPowerStateServiceClient*>(Make(INTERFACE_CLIENT));
    calling = Calling{client, &ids, &random, 0};
    for (int round = 0; running(round); ++round) {
      if (random() % 256 == 0) {
        client->Release();
        client =
            static_cast<VEKPowerStateServiceClient*>(Make(INTERFACE_CLIENT));
        ids.clear();
        calling.client = client;
      }
      guarded([&] { step(client, random, ids); });
    }
    calling = Calling{};
    client->Release();
  };

  auto clientStep = [&](VEKPowerStateServiceClient* client,
                        std::mt19937& random, std::vector<std::int32_t>& ids) {
    const auto device = static_cast<std::int32_t>(random() % kDevices);
    const auto state = static_cast<std::int32_t>(random() % 7) - 4;
    if (ids.empty() || random() % 8 == 0) {
      std::int32_t id = 0;
      // The id is written before the provider can throw.
      const bool withState = random() % 2 == 0;
      try {
        const Status status =
            withState ? client->RegisterWithState(0, device, state, 0, 0, &id)
                      : client->Register(0, device, 0, 0, &id);
        if (status != STATUS_OK) {
          bad = true;
        }
      } catch (...) {
        ids.push_back(id);
        throw;
      }
      ids.push_back(id);
      return;
    }
    const std::int32_t id = ids[random() % ids.size()];
    Status status = STATUS_OK;
    std::int32_t read = 0;
    switch (random() % 3) {
      case 0:
        status = client->SetRequest(id, state);
        break;
      case 1:
        status = client->ClearRequest(id);
        break;
      default:
        status = client->GetDeviceState(id, &read);
        break;
    }
    if (status != STATUS_OK && status != STATUS_NOT_FOUND &&
        status != STATUS_NO_PROVIDER) {
      bad = true;
    }
  };

  auto providerStep = [&](VEKPowerStateServiceClient* client,
                          std::mt19937& random, std::vector<std::int32_t>&) {
    auto* provider = static_cast<VEKPowerStateServiceProvider*>(
        client->LookupInterface(INTERFACE_PROVIDER));
    const auto device = static_cast<std::int32_t>(random() % kDevices);
    StressProvider& chosen = providers[random() % kProviders];
    chosen.reported = static_cast<std::int32_t>(random() % 5) - 2;
    if (random() % 3 == 0) {
      const Status status = provider->DetachProvider(0, device);
      if (status != STATUS_OK && status != STATUS_NOT_FOUND) {
        bad = true;
      }
    } else if (provider->AttachProvider(0, device, &chosen) != STATUS_OK) {
      bad = true;
    }
  };

  auto systemStep = [&](VEKPowerStateServiceClient* client,
                        std::mt19937& random, std::vector<std::int32_t>&) {
    auto* system = static_cast<VEKPowerState*>(
        client->LookupInterface(INTERFACE_POWER_STATE));
    if (random() % 2 == 0) {
      if (system->SetSystemState(static_cast<std::int32_t>(random() % 5) - 2) !=
          STATUS_OK) {
        bad = true;
      }
    } else if (system->GetOverallState() > STATE_CEILING) {
      bad = true;
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(worker, 1, clientStep);
  threads.emplace_back(worker, 2, clientStep);
  threads.emplace_back(worker, 3, providerStep);
  threads.emplace_back(worker, 4, systemStep);
  // Churn: references that come and go, alone keeping no manager alive.
  threads.emplace_back([&] {
    for (int round = 0; running(round); ++round) {
      auto* system = static_cast<VEKPowerState*>(Make(INTERFACE_POWER_STATE));
      auto* addRef =
          static_cast<VEKAddRef*>(system->LookupInterface(INTERFACE_ADDREF));
      if (addRef->AddRef() < 2) {
        bad = true;
      }
      system->Release();
      system->Release();
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(bad) << "a call returned what it never may";

  // Afterwards the module starts from nothing and works.
  auto* client =
      static_cast<VEKPowerStateServiceClient*>(Make(INTERFACE_CLIENT));
  std::int32_t id = 0;
  EXPECT_EQ(client->RegisterWithState(1, 1, -3, 0, 0, &id), STATUS_OK);
  std::int32_t state = 0;
  EXPECT_EQ(client->GetDeviceState(id, &state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, -3);
  client->Release();
}

}  // namespace
}  // namespace vek
