// SPDX-License-Identifier: Apache-2.0
// Every failure an operation can meet, injected at every point where it can
// happen: the n-th allocation, the n-th device lock primitive call and the
// n-th call into a provider fail, for n = 1, 2, ... until the operation
// succeeds, once as a single failure and once with every later one failing
// too. After each failure the test checks that the right exception reached
// the caller, that exactly the state the failure leaves behind is there,
// that no lock is held (from another thread), that the manager keeps
// working, and that nothing leaked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "module/module.h"
#include "platform/lock_fault.h"
#include "power/power_state_manager.h"
#include "power/request_table.h"
#include "support/failing_new.h"
#include "support/recording_provider.h"
#include "vek/interfaces.h"

namespace vek {
namespace {

using vek_test::ProviderFailure;
using Told = std::vector<std::int32_t>;

// ---- Injection ------------------------------------------------------------

enum class Fault { kAllocation, kLockPrimitive, kProviderCall };
constexpr Fault kFaults[] = {Fault::kAllocation, Fault::kLockPrimitive,
                             Fault::kProviderCall};
constexpr const char* kFaultNames[] = {"allocation", "lock primitive",
                                       "provider call"};
constexpr int kInjectedLockError = EIO;

// Counts the events of one kind on the test's thread and fails the chosen
// ones. Allocations are counted by the replaced operator new.
struct Injector {
  bool armed = false;
  Fault fault = Fault::kAllocation;
  long nth = 0;
  bool failLater = false;
  long seen = 0;

  bool NextFails(Fault kind) {
    if (!armed || fault != kind) {
      return false;
    }
    ++seen;
    return seen == nth || (failLater && seen > nth);
  }
} injector;

int InjectLockFault(DeviceLockStep) {
  return injector.NextFails(Fault::kLockPrimitive) ? kInjectedLockError : 0;
}

void Arm(Fault fault, long nth, bool failLater) {
  injector = Injector{true, fault, nth, failLater, 0};
  deviceLockFaultForTesting = &InjectLockFault;
  if (fault == Fault::kAllocation) {
    vek_test::ArmAllocationFailure(nth, failLater);
  }
}

// Returns how many events of the armed kind were seen.
long Disarm() {
  vek_test::DisarmAllocationFailure();
  deviceLockFaultForTesting = nullptr;
  injector.armed = false;
  return injector.fault == Fault::kAllocation
             ? vek_test::AllocationsSinceArmed()
             : injector.seen;
}

// A provider whose calls are provider-call events. It records what it is
// told without allocating (its vector has room reserved), so that the
// allocations counted are the module's own.
class FaultyProvider : public PowerStateCallback {
 public:
  FaultyProvider() { told.reserve(64); }

  void OnStateChanged(std::int32_t state) override {
    told.push_back(state);
    if (injector.NextFails(Fault::kProviderCall)) {
      throw ProviderFailure();
    }
  }
  Status QueryState(std::int32_t* state) override {
    ++queries;
    if (injector.NextFails(Fault::kProviderCall)) {
      throw ProviderFailure();
    }
    *state = kReported;
    return kReportedStatus;
  }

  static constexpr std::int32_t kReported = 7;
  static constexpr Status kReportedStatus = 42;
  Told told;
  int queries = 0;
};

// ---- The world an operation runs in ----------------------------------------

struct Key {
  std::int32_t high;
  std::int32_t low;
};
constexpr Key kA{1, 1};
constexpr Key kB{1, 2};
constexpr Key kC{1, 3};
constexpr Key kNew{2, 0};
constexpr std::int32_t kSystem = 3;
constexpr std::int32_t kUnwritten = 12345;

// Devices A and B with providers p[0] and p[1], C without; the system state
// is 3. A holds the system request and the requests of b, d and e, all 0;
// a is registered for A and has no request (its slot stays, so requests for
// A have room and allocate nothing; growth is exercised below); B holds the
// system request only; C holds c's request 0 and no system request.
struct World {
  World() {
    client = static_cast<VEKPowerStateServiceClient*>(
        manager->LookupInterface(INTERFACE_CLIENT));
    provider = static_cast<VEKPowerStateServiceProvider*>(
        manager->LookupInterface(INTERFACE_PROVIDER));
    system = static_cast<VEKPowerState*>(
        manager->LookupInterface(INTERFACE_POWER_STATE));
    provider->AttachProvider(kA.high, kA.low, &p[0]);
    provider->AttachProvider(kB.high, kB.low, &p[1]);
    a = Register(kA);
    b = Register(kA);
    system->SetSystemState(kSystem);
    c = Register(kC);
    client->ClearRequest(a);
    d = Register(kA);
    e = Register(kA);
    for (FaultyProvider& each : p) {
      each.told.clear();
      each.queries = 0;
    }
    nextId = PowerStateManager::NextClientIdForTesting();
  }
  ~World() { client->Release(); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::int32_t Register(Key key) {
    std::int32_t id = 0;
    client->RegisterWithState(key.high, key.low, 0, 0, 0, &id);
    return id;
  }
  DeviceRecord* Find(Key key) {
    return manager->FindDeviceForTesting(key.high, key.low);
  }
  // The request `id` holds in the device, or null when none (or no device).
  bool HasRequest(Key key, std::int32_t id, std::int32_t* state = nullptr) {
    std::int32_t ignored = 0;
    DeviceRecord* record = Find(key);
    return record != nullptr &&
           record->HasRequestForTesting(id, state ? state : &ignored);
  }
  std::int32_t StateOf(Key key) {
    return Find(key)->EffectiveStateForTesting();
  }
  bool Known(std::int32_t id) {
    std::int32_t state = 0;
    return client->GetDeviceState(id, &state) != STATUS_NOT_FOUND;
  }
  // Whether a provider is attached: a read reaches it instead of the cache.
  bool Attached(std::int32_t clientId) {
    std::int32_t state = 0;
    return client->GetDeviceState(clientId, &state) != STATUS_NO_PROVIDER;
  }

  PowerStateManager* manager = new PowerStateManager();
  VEKPowerStateServiceClient* client = nullptr;
  VEKPowerStateServiceProvider* provider = nullptr;
  VEKPowerState* system = nullptr;
  FaultyProvider p[3];
  std::int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
  // The id the next registration receives, and what the operation gave back.
  std::int32_t nextId = 0;
  std::int32_t idOut = kUnwritten;
  std::int32_t stateOut = kUnwritten;
};

// The events of one kind that a successful run of an operation makes, in
// order, each named by the phase of the operation it belongs to.
using Phases = std::vector<std::string>;

// Where a run failed: the kind of event, and the phase of the failing one.
struct Failure {
  Fault fault;
  std::string phase;

  bool At(const std::string& name) const { return phase == name; }
  // Whether the failing event is `name` or one after it in `phases`.
  bool AtOrAfter(const Phases& phases, const std::string& name) const {
    const auto at = std::find(phases.begin(), phases.end(), phase);
    const auto from = std::find(phases.begin(), phases.end(), name);
    EXPECT_NE(from, phases.end()) << name << " is no phase";
    return at >= from;
  }
  // The device a walk's phase names: "unlock B" names B.
  char Device() const { return phase.back(); }
};

// For an operation that makes one change to one record: whether the change
// was made when its event failed. Allocations come before the change, a
// failing lock leaves it unmade and a failing unlock comes after it, and a
// provider is told after it.
bool ChangeMade(const Failure& f) {
  return f.fault == Fault::kProviderCall || f.phase.rfind("unlock", 0) == 0;
}

// A registration that failed: the id was written and used up, and is never
// found; the device holds the request only if the change was made, and its
// provider was told then.
void CheckFailedRegistration(World& w, Key key, bool changeMade,
                             const Told& toldIfMade, const FaultyProvider* p) {
  EXPECT_EQ(w.idOut, w.nextId);
  EXPECT_EQ(PowerStateManager::NextClientIdForTesting(), w.nextId + 1);
  EXPECT_FALSE(w.Known(w.idOut));
  EXPECT_EQ(w.manager->ClientCountForTesting(), 5u);
  EXPECT_EQ(w.HasRequest(key, w.idOut), changeMade);
  if (p != nullptr) {
    EXPECT_EQ(p->told, changeMade ? toldIfMade : Told{});
  }
}

// ---- The operations
// ----------------------------------------------------------

// The phases of an operation that changes one record once.
const Phases kOneChangeLocks = {"lock", "unlock"};
// AttachProvider with the system state set: the first state, then the
// system request.
const Phases kAttachLocks = {"lock, first state", "unlock, first state",
                             "lock, system request", "unlock, system request"};
const Phases kAttachTold = {"tell, first state", "tell, system request"};
// A new device's record, with its lock, comes first.
const Phases kAttachNewLocks = {"create", "lock, first state",
                                "unlock, first state", "lock, system request",
                                "unlock, system request"};
// The system operations walk A, B, C in key order; only C has a system
// request still to make, and no provider.
const Phases kWalkLocks = {"lock A",   "unlock A", "lock B",
                           "unlock B", "lock C",   "unlock C"};
const Phases kWalkProviders = {"provider A", "provider B"};

struct Case {
  const char* name;
  // The phases of a successful run's allocations, lock primitive calls and
  // provider calls, in the order of Fault. A new allocation site shows up
  // here first.
  Phases phases[3];
  void (*run)(World&);
  void (*checkFailure)(World&, const Failure&);
};

const Case kCases[] = {
    {"RegisterWithState naming a new device",
     // The tables have room for one more entry each, so storing the device
     // and the client allocates nothing.
     {{"record", "request"}, {"create", "lock", "unlock"}, {}},
     [](World& w) {
       w.client->RegisterWithState(kNew.high, kNew.low, 5, 0, 0, &w.idOut);
     },
     [](World& w, const Failure& f) {
       // The record, with its lock, is built before it is stored, and
       // stored before the request.
       const bool stored = !f.At("record") && !f.At("create");
       EXPECT_EQ(w.Find(kNew) != nullptr, stored);
       CheckFailedRegistration(w, kNew, ChangeMade(f), {}, nullptr);
       if (stored) {
         EXPECT_EQ(w.StateOf(kNew), ChangeMade(f) ? 1 : 0);
       }
     }},
    {"RegisterWithState for a device with a provider",
     {{}, kOneChangeLocks, {"tell"}},
     [](World& w) {
       w.client->RegisterWithState(kA.high, kA.low, -2, 0, 0, &w.idOut);
     },
     [](World& w, const Failure& f) {
       CheckFailedRegistration(w, kA, ChangeMade(f), {-2}, &w.p[0]);
       EXPECT_EQ(w.StateOf(kA), ChangeMade(f) ? -2 : 0);
     }},
    {"Register for a device with a provider",
     {{}, kOneChangeLocks, {"tell"}},
     [](World& w) { w.client->Register(kB.high, kB.low, 0, 0, &w.idOut); },
     [](World& w, const Failure& f) {
       CheckFailedRegistration(w, kB, ChangeMade(f), {0}, &w.p[1]);
     }},
    {"SetRequest entering a new request",
     {{}, kOneChangeLocks, {"tell"}},
     [](World& w) { w.client->SetRequest(w.a, -3); },
     [](World& w, const Failure& f) {
       const bool made = ChangeMade(f);
       EXPECT_EQ(w.HasRequest(kA, w.a), made);
       EXPECT_EQ(w.Find(kA)->RequestCountForTesting(), made ? 5u : 4u);
       EXPECT_EQ(w.StateOf(kA), made ? -3 : 0);
       EXPECT_EQ(w.p[0].told, made ? Told{-3} : Told{});
       EXPECT_TRUE(w.Known(w.a));
     }},
    {"SetRequest replacing a request",
     {{}, kOneChangeLocks, {"tell"}},
     [](World& w) { w.client->SetRequest(w.b, -4); },
     [](World& w, const Failure& f) {
       const bool made = ChangeMade(f);
       std::int32_t request = 0;
       EXPECT_TRUE(w.HasRequest(kA, w.b, &request));
       EXPECT_EQ(request, made ? -4 : 0);
       EXPECT_EQ(w.p[0].told, made ? Told{-4} : Told{});
     }},
    {"ClearRequest",
     {{}, kOneChangeLocks, {"tell"}},
     [](World& w) { w.client->ClearRequest(w.b); },
     [](World& w, const Failure& f) {
       const bool made = ChangeMade(f);
       EXPECT_EQ(w.HasRequest(kA, w.b), !made);
       EXPECT_EQ(w.p[0].told, made ? Told{0} : Told{});
       EXPECT_TRUE(w.Known(w.b));
     }},
    {"GetDeviceState asking the provider",
     {{}, kOneChangeLocks, {"ask"}},
     [](World& w) { w.client->GetDeviceState(w.b, &w.stateOut); },
     [](World& w, const Failure& f) {
       // Only a failing unlock comes after the provider wrote its answer.
       const bool written = f.At("unlock");
       EXPECT_EQ(w.stateOut, written ? FaultyProvider::kReported : kUnwritten);
       EXPECT_EQ(w.StateOf(kA), 0);
       EXPECT_TRUE(w.p[0].told.empty());
     }},
    {"GetDeviceState reading the cache",
     {{}, kOneChangeLocks, {}},
     [](World& w) { w.client->GetDeviceState(w.c, &w.stateOut); },
     [](World& w, const Failure& f) {
       EXPECT_EQ(w.stateOut, f.At("unlock") ? 0 : kUnwritten);
     }},
    {"AttachProvider naming a new device",
     // The request table has room for the system request's entry.
     {{"record", "system request"}, kAttachNewLocks, kAttachTold},
     [](World& w) { w.provider->AttachProvider(kNew.high, kNew.low, &w.p[2]); },
     [](World& w, const Failure& f) {
       // The record is stored after the first notification; if that fails,
       // it is destroyed unstored.
       bool stored = false, request = false;
       Told told;
       switch (f.fault) {
         case Fault::kAllocation:
           stored = f.At("system request");
           told = stored ? Told{kSystem} : Told{};
           break;
         case Fault::kLockPrimitive:
           stored = f.AtOrAfter(kAttachNewLocks, "lock, system request");
           request = f.At("unlock, system request");
           told = request ? Told{kSystem, 1}
                  : f.AtOrAfter(kAttachNewLocks, "unlock, first state")
                      ? Told{kSystem}
                      : Told{};
           break;
         case Fault::kProviderCall:
           stored = request = f.At("tell, system request");
           told = request ? Told{kSystem, 1} : Told{kSystem};
           break;
       }
       EXPECT_EQ(w.Find(kNew) != nullptr, stored);
       EXPECT_EQ(w.manager->DeviceCountForTesting(), stored ? 4u : 3u);
       EXPECT_EQ(w.HasRequest(kNew, SYSTEM_CLIENT_ID), request);
       EXPECT_EQ(w.p[2].told, told);
       EXPECT_EQ(w.provider->DetachProvider(kNew.high, kNew.low),
                 stored ? STATUS_OK : STATUS_NOT_FOUND);
     }},
    {"AttachProvider for a device without system request",
     {{}, kAttachLocks, kAttachTold},
     [](World& w) { w.provider->AttachProvider(kC.high, kC.low, &w.p[2]); },
     [](World& w, const Failure& f) {
       // The callback stays attached once its first notification was made.
       const bool attached = !f.At("lock, first state");
       const bool request =
           f.At("unlock, system request") || f.At("tell, system request");
       Told told = attached ? Told{0} : Told{};
       if (request) {
         told.push_back(0);
       }
       EXPECT_EQ(w.p[2].told, told);
       EXPECT_EQ(w.HasRequest(kC, SYSTEM_CLIENT_ID), request);
       EXPECT_EQ(w.Attached(w.c), attached);
     }},
    {"AttachProvider replacing a provider",
     {{}, kAttachLocks, kAttachTold},
     [](World& w) { w.provider->AttachProvider(kA.high, kA.low, &w.p[2]); },
     [](World& w, const Failure& f) {
       const bool attached = !f.At("lock, first state");
       EXPECT_TRUE(w.p[0].told.empty());
       EXPECT_EQ(w.p[2].told.empty(), !attached);
       w.client->SetRequest(w.b, -1);
       EXPECT_EQ(w.p[attached ? 2 : 0].told.back(), -1);
       std::int32_t request = 0;
       EXPECT_TRUE(w.HasRequest(kA, SYSTEM_CLIENT_ID, &request));
       EXPECT_EQ(request, kSystem);
     }},
    {"DetachProvider",
     {{}, kOneChangeLocks, {}},
     [](World& w) { w.provider->DetachProvider(kA.high, kA.low); },
     [](World& w, const Failure& f) {
       EXPECT_EQ(w.Attached(w.b), f.At("lock"));
       EXPECT_TRUE(w.p[0].told.empty());
     }},
    {"GetOverallState",
     {{}, kWalkLocks, kWalkProviders},
     [](World& w) { w.stateOut = w.system->GetOverallState(); },
     [](World& w, const Failure&) {
       EXPECT_EQ(w.stateOut, kUnwritten);
       EXPECT_EQ(w.StateOf(kA), 0);
       EXPECT_EQ(w.StateOf(kB), 1);
       EXPECT_EQ(w.StateOf(kC), 0);
       for (const FaultyProvider& each : w.p) {
         EXPECT_TRUE(each.told.empty());
       }
     }},
    {"SetSystemState",
     // C's system request finds room in its table.
     {{}, kWalkLocks, kWalkProviders},
     [](World& w) { w.system->SetSystemState(-7); },
     [](World& w, const Failure& f) {
       // Each device holds a system request after the failed walk: the
       // devices before the failing one carry the new one, the failing one
       // has it if its change was made, the ones after keep the old one (C
       // had none).
       const int failing = f.Device() - 'A';
       const bool failingMade = ChangeMade(f);
       const Key keys[] = {kA, kB, kC};
       for (int i = 0; i < 3; ++i) {
         SCOPED_TRACE(i);
         const bool isNew = i < failing || (i == failing && failingMade);
         std::int32_t request = 0;
         const bool has = w.HasRequest(keys[i], SYSTEM_CLIENT_ID, &request);
         if (isNew) {
           EXPECT_TRUE(has);
           EXPECT_EQ(request, -7);
         } else if (i < 2) {
           EXPECT_TRUE(has);
           EXPECT_EQ(request, kSystem);
         } else {
           EXPECT_FALSE(has);
         }
         if (i < 2) {
           EXPECT_EQ(w.p[i].told, isNew ? Told{-7} : Told{});
         }
       }
       // The system state is already the new one: a new device starts there.
       FaultyProvider fresh;
       w.provider->AttachProvider(3, 0, &fresh);
       EXPECT_EQ(fresh.told, (Told{-7, -7}));
       w.provider->DetachProvider(3, 0);
     }},
};

// Runs `work` on another thread and fails the whole run if it does not
// finish: a lock left held would make it wait forever.
void OnAnotherThread(const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "a lock was left held: another thread hangs\n");
    std::abort();
  }
  thread.join();
  done.get();
}

// Every lock is free and the manager works: another thread takes the manager
// lock and every device lock, and changes and reads devices.
void ExpectWorking(World& w) {
  OnAnotherThread([&w] {
    w.system->GetOverallState();
    for (Key key : {kA, kB, kC, kNew}) {
      if (DeviceRecord* record = w.Find(key)) {
        record->EffectiveStateForTesting();
      }
    }
    std::int32_t id = 0;
    EXPECT_EQ(w.client->RegisterWithState(9, 9, -9, 0, 0, &id), STATUS_OK);
    EXPECT_EQ(w.provider->AttachProvider(9, 9, &w.p[2]), STATUS_OK);
    EXPECT_EQ(w.p[2].told.back(), -9);
    EXPECT_EQ(w.client->SetRequest(w.e, -20), STATUS_OK);
    EXPECT_EQ(w.StateOf(kA), -20);
    std::int32_t state = 0;
    EXPECT_EQ(w.client->GetDeviceState(id, &state),
              FaultyProvider::kReportedStatus);
    EXPECT_EQ(w.system->SetSystemState(0), STATUS_OK);
    EXPECT_EQ(w.client->ClearRequest(id), STATUS_OK);
  });
}

// Runs the operation armed; returns whether the injected failure left it,
// after checking that it is the failure injected.
bool RunArmed(const Case& c, World& w, Fault fault) {
  try {
    c.run(w);
    return false;
  } catch (const std::bad_alloc&) {
    EXPECT_EQ(fault, Fault::kAllocation);
  } catch (const std::system_error& error) {
    EXPECT_EQ(fault, Fault::kLockPrimitive);
    EXPECT_EQ(error.code().value(), kInjectedLockError);
  } catch (const ProviderFailure&) {
    EXPECT_EQ(fault, Fault::kProviderCall);
  }
  return true;
}

TEST(FaultInjectionTest, EveryFailureOfEveryOperationLeavesWhatItMust) {
  for (const Case& c : kCases) {
    for (Fault fault : kFaults) {
      for (bool failLater : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", " << kFaultNames[static_cast<int>(fault)]
                     << (failLater ? ", failing from then on" : ", once"));
        const Phases& phases = c.phases[static_cast<int>(fault)];
        const long expected = static_cast<long>(phases.size());
        for (long n = 1;; ++n) {
          SCOPED_TRACE(testing::Message() << "failing event " << n);
          ASSERT_LE(n, expected + 1) << "more events than the table says";
          const long live = vek_test::LiveAllocations();
          bool failed = false;
          {
            World w;
            Arm(fault, n, failLater);
            failed = RunArmed(c, w, fault);
            const long seen = Disarm();
            if (failed) {
              ASSERT_LE(n, expected) << "a failure at an event of no phase";
              SCOPED_TRACE(phases[n - 1]);
              c.checkFailure(w, Failure{fault, phases[n - 1]});
            } else {
              EXPECT_EQ(seen, expected) << "events of a successful run";
            }
            ExpectWorking(w);
          }
          EXPECT_EQ(vek_test::LiveAllocations(), live) << "leaked";
          if (!failed) {
            EXPECT_EQ(n, expected + 1) << "succeeded although an event failed";
            break;
          }
        }
      }
    }
  }
}

TEST(FaultInjectionTest,
     NoMemoryForTheClientEntryLeavesNoRequestNobodyCanClear) {
  // Were the client entry made after the request, running out of memory for
  // it would leave a request under an id that is never found, holding the
  // device at -8 for good. A's requests have room, so the registration for A
  // can only run out of memory for its client entry: registrations for B
  // first fill the client table to each level until one needs memory.
  bool ranOut = false;
  for (int before = 0; before < 64 && !ranOut; ++before) {
    SCOPED_TRACE(testing::Message() << before << " registrations before");
    World w;
    for (int i = 0; i < before; ++i) {
      w.Register(kB);
    }
    w.p[0].told.clear();
    vek_test::ArmAllocationFailure(1, true);
    try {
      w.client->RegisterWithState(kA.high, kA.low, -8, 0, 0, &w.idOut);
    } catch (const std::bad_alloc&) {
      ranOut = true;
    }
    vek_test::DisarmAllocationFailure();
    if (ranOut) {
      EXPECT_FALSE(w.HasRequest(kA, w.idOut));
      EXPECT_EQ(w.StateOf(kA), 0);
      EXPECT_TRUE(w.p[0].told.empty());
    }
  }
  EXPECT_TRUE(ranOut) << "the client table never needed memory";
}

// ---- Growth of the tables
// --------------------------------------------------------

TEST(FaultInjectionTest, RunningOutOfMemoryWhileATableGrowsChangesNothing) {
  // A request table full at 2 slots, and one full at 8, whose growth also
  // builds its tree of minima.
  for (int held : {2, 8}) {
    SCOPED_TRACE(testing::Message() << held << " requests");
    DeviceRecord record(0);
    FaultyProvider told;
    record.AttachCallback(told);
    for (int i = 0; i < held; ++i) {
      record.SetClientRequest(256 + i, -i);
    }
    told.told.clear();
    vek_test::ArmAllocationFailure(1, true);
    EXPECT_THROW(record.SetClientRequest(1000, -50), std::bad_alloc);
    EXPECT_THROW(record.SetClientRequest(0, -50), std::bad_alloc);
    vek_test::DisarmAllocationFailure();
    EXPECT_EQ(record.RequestCountForTesting(), static_cast<std::size_t>(held));
    EXPECT_EQ(record.EffectiveStateForTesting(), -(held - 1));
    EXPECT_TRUE(told.told.empty());
    std::int32_t state = 0;
    EXPECT_FALSE(record.HasRequestForTesting(1000, &state));
    EXPECT_EQ(record.SetClientRequest(1000, -50), STATUS_OK);
    EXPECT_EQ(record.EffectiveStateForTesting(), -50);
  }
  // A device table whose next key splits a leaf, every node above it and
  // the root, for every allocation the insert makes.
  for (bool failLater : {false, true}) {
    for (long n = 1; n <= 4; ++n) {
      SCOPED_TRACE(testing::Message() << "failing allocation " << n
                                      << (failLater ? " and after" : ""));
      const long live = vek_test::LiveAllocations();
      {
        DeviceTable table;
        // Full leaves under a full root: as many leaves as a node has
        // children, each holding as many keys as a node holds.
        constexpr DeviceKey kSlots = DeviceTable::kNodeSlots;
        DeviceKey key = 0;
        for (; key < (kSlots + 1) * kSlots; ++key) {
          table.Insert(key, std::make_unique<DeviceRecord>(0));
        }
        auto record = std::make_unique<DeviceRecord>(0);
        vek_test::ArmAllocationFailure(n, failLater);
        bool threw = false;
        try {
          table.Insert(key, std::move(record));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        const long seen = vek_test::AllocationsSinceArmed();
        vek_test::DisarmAllocationFailure();
        EXPECT_EQ(threw, n <= seen);
        EXPECT_EQ(table.size(),
                  static_cast<std::size_t>(key + (threw ? 0 : 1)));
        EXPECT_EQ(table.Find(key) != nullptr, !threw);
        std::size_t walked = 0;
        table.ForEach([&walked](DeviceRecord&) { ++walked; });
        EXPECT_EQ(walked, table.size());
        EXPECT_NE(table.Find(key - 1), nullptr);
      }
      EXPECT_EQ(vek_test::LiveAllocations(), live) << "leaked";
    }
  }
}

// A request table beside the plain map of what it must hold.
struct RequestsAndModel {
  void Set(std::int32_t id, std::int32_t state) {
    table.Set(id, state);
    model[id] = state;
  }
  void Clear(std::int32_t id) {
    table.Clear(id);
    model.erase(id);
  }
  // Every id from `low` to `high`, the size and the minimum agree.
  void ExpectAgree(std::int32_t low, std::int32_t high) const {
    std::int32_t least = STATE_CEILING;
    for (const auto& entry : model) {
      least = std::min(least, entry.second);
    }
    ASSERT_EQ(table.size(), model.size());
    ASSERT_EQ(table.Minimum(), least);
    for (std::int32_t id = low; id <= high; ++id) {
      std::int32_t state = 12345;
      const auto found = model.find(id);
      ASSERT_EQ(table.Find(id, &state), found != model.end()) << id;
      if (found != model.end()) {
        ASSERT_EQ(state, found->second) << id;
      }
    }
  }

  RequestTable table;
  std::map<std::int32_t, std::int32_t> model;
};

TEST(FaultInjectionTest,
     RunningOutOfMemoryAtARequestSplitThatNeedsNewInnerNodesChangesNothing) {
  // Ids entered in ascending order leave every leaf and inner node full, so
  // the next id splits its leaf, each parent up to the root, and the root.
  constexpr int kFanout = static_cast<int>(RequestTable::kFanout);
  constexpr int kOneLevel =
      kFanout * static_cast<int>(RequestTable::kLeafSlots);
  const auto idOf = [](int i) { return 256 + 3 * i; };
  struct Split {
    const char* name;
    int ids;
    std::int32_t next;
  } const kSplits[] = {
      {"after the last id, one level", kOneLevel, idOf(kOneLevel)},
      {"between two ids, one level", kOneLevel, idOf(kOneLevel / 2) + 1},
      {"between two ids, two levels", kOneLevel * kFanout,
       idOf(kOneLevel * kFanout / 3) + 2},
  };
  for (const Split& c : kSplits) {
    for (bool failLater : {false, true}) {
      bool threw = true;
      for (long n = 1; threw; ++n) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", failing allocation " << n
                     << (failLater ? " and after" : ""));
        const long live = vek_test::LiveAllocations();
        {
          RequestsAndModel r;
          for (int i = 0; i < c.ids; ++i) {
            r.Set(idOf(i), (i * 7919) % 2000 - 1000);
          }
          // Absent entries among the present ones, so that the presence
          // flags must move with the entries.
          for (int i = 0; i < c.ids; i += 5) {
            r.Clear(idOf(i));
          }
          const unsigned height = r.table.HeightForTesting();
          const std::size_t leaves = r.table.LeafCountForTesting();
          ASSERT_GE(height, 1u);
          vek_test::ArmAllocationFailure(n, failLater);
          threw = false;
          try {
            r.table.Set(c.next, -5000);
          } catch (const std::bad_alloc&) {
            threw = true;
          }
          const long seen = vek_test::AllocationsSinceArmed();
          vek_test::DisarmAllocationFailure();
          EXPECT_EQ(threw, n <= seen);
          // A failed split leaves the shape and every entry as they were;
          // one that succeeds adds a leaf and a root.
          EXPECT_EQ(r.table.HeightForTesting(), threw ? height : height + 1);
          EXPECT_EQ(r.table.LeafCountForTesting(), threw ? leaves : leaves + 1);
          if (!threw) {
            r.model[c.next] = -5000;
          }
          r.ExpectAgree(idOf(-1), idOf(c.ids));
          // The table takes the id afterwards.
          r.Set(c.next, -6000);
          r.ExpectAgree(c.next - 3, c.next + 3);
        }
        EXPECT_EQ(vek_test::LiveAllocations(), live) << "leaked";
      }
    }
  }
}

// ---- The factory
// -------------------------------------------------------------

void* MakeClient(Status* status) {
  void* view = reinterpret_cast<void*>(0x1);
  *status = VEKDLLExportTable.makeInstance(nullptr, nullptr, nullptr, nullptr,
                                           INTERFACE_CLIENT, &view);
  return view;
}

VEKPowerStateServiceClient* AsClient(void* view) {
  return static_cast<VEKPowerStateServiceClient*>(view);
}

std::int32_t CountOf(VEKPowerStateServiceClient* client) {
  auto* addRef =
      static_cast<VEKAddRef*>(client->LookupInterface(INTERFACE_ADDREF));
  const std::int32_t count = addRef->AddRef() - 1;
  client->Release();
  return count;
}

TEST(FaultInjectionTest, AFactoryThatRunsOutOfMemoryLeavesNoManagerBehind) {
  for (bool failLater : {false, true}) {
    SCOPED_TRACE(failLater ? "failing from then on" : "once");
    const long live = vek_test::LiveAllocations();
    Status status = -1;
    vek_test::ArmAllocationFailure(1, failLater);
    EXPECT_THROW(MakeClient(&status), std::bad_alloc);
    vek_test::DisarmAllocationFailure();
    EXPECT_EQ(vek_test::LiveAllocations(), live);
    // The module lock is free and the next call constructs anew.
    OnAnotherThread([] {
      Status again = -1;
      VEKPowerStateServiceClient* client = AsClient(MakeClient(&again));
      EXPECT_EQ(again, STATUS_OK);
      EXPECT_EQ(CountOf(client), 1);
      client->Release();
    });
    EXPECT_EQ(vek_test::LiveAllocations(), live);
  }
}

TEST(FaultInjectionTest, TheFactoryAllocatesOnceForANewManagerOnly) {
  const long live = vek_test::LiveAllocations();
  Status status = -1;
  vek_test::ArmAllocationFailure(2, true);
  VEKPowerStateServiceClient* first = AsClient(MakeClient(&status));
  VEKPowerStateServiceClient* second = AsClient(MakeClient(&status));
  vek_test::DisarmAllocationFailure();
  EXPECT_EQ(vek_test::AllocationsSinceArmed(), 1);
  EXPECT_EQ(first, second);
  first->Release();
  second->Release();
  EXPECT_EQ(vek_test::LiveAllocations(), live);
}

TEST(FaultInjectionTest, LookupReferencesAndDestructionAllocateNothing) {
  auto* manager = new PowerStateManager();
  auto* client = static_cast<VEKPowerStateServiceClient*>(
      manager->LookupInterface(INTERFACE_CLIENT));
  std::int32_t id = 0;
  client->RegisterWithState(1, 1, 0, 0, 0, &id);
  vek_test::ArmAllocationFailure(1, true);
  auto* addRef =
      static_cast<VEKAddRef*>(client->LookupInterface(INTERFACE_ADDREF));
  EXPECT_EQ(addRef->AddRef(), 2);
  client->Release();
  client->Release();
  vek_test::DisarmAllocationFailure();
  EXPECT_EQ(vek_test::AllocationsSinceArmed(), 0);
}

TEST(FaultInjectionTest, AFailedUnlockStillReleasesTheLock) {
  // The injected unlock failure models a primitive that reports an error
  // after the lock is no longer held; the record stays usable.
  DeviceRecord record(0);
  Arm(Fault::kLockPrimitive, 2, false);
  EXPECT_THROW(record.SetClientRequest(256, -1), std::system_error);
  Disarm();
  OnAnotherThread(
      [&record] { EXPECT_EQ(record.EffectiveStateForTesting(), -1); });
}

TEST(FaultInjectionTest, AFailedLockPrimitiveCreationMakesNoRecord) {
  Arm(Fault::kLockPrimitive, 1, false);
  try {
    DeviceRecord record(0);
    ADD_FAILURE() << "constructed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), kInjectedLockError);
  }
  EXPECT_EQ(Disarm(), 1);
}

}  // namespace
}  // namespace vek
