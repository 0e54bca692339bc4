// SPDX-License-Identifier: Apache-2.0
// The layer's own allocations and failures never change an outcome: every
// allocation of every call made to fail in turn (once alone, once with every
// later one failing too), through the layer and on the module alone, gives
// the same set of outcomes. An outcome is what the caller sees: the status
// or the exception, what the call wrote, what each provider was told, and
// what later calls find; and that nothing is left allocated once every
// reference is given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/failing_new.h"
#include "support/recording_provider.h"
#include "trace_support.h"
#include "vek/interfaces.h"

namespace vek_trace_test {
namespace {

using vek_test::RecordingProvider;

// The views of one manager and three providers, told nothing yet.
struct Session {
  // Nothing the test itself keeps may allocate while a failure is armed.
  explicit Session(const Loaded& library) : entry(library) {
    views.reserve(8);
    ids.reserve(8);
    for (RecordingProvider& each : providers) {
      each.told.reserve(64);
    }
  }
  ~Session() {
    for (VEKBase* view : views) {
      view->Release();
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  template <class View>
  View* Obtain() {
    void* view = nullptr;
    if (entry.Make(View::IID, &view) != STATUS_OK || view == nullptr) {
      return nullptr;
    }
    views.push_back(static_cast<View*>(view));
    return static_cast<View*>(view);
  }
  VEKPowerStateServiceClient* Client() {
    return client != nullptr ? client
                             : client = Obtain<VEKPowerStateServiceClient>();
  }
  VEKPowerStateServiceProvider* Provider() {
    return provider != nullptr
               ? provider
               : provider = Obtain<VEKPowerStateServiceProvider>();
  }
  VEKPowerState* System() {
    return system != nullptr ? system : system = Obtain<VEKPowerState>();
  }
  // A first client, whose id the others are counted from.
  void Base() { base = Register(9, 0); }
  std::int32_t Register(std::int32_t key, std::int32_t state) {
    std::int32_t id = 0;
    Client()->RegisterWithState(key, key, state, 0, 0, &id);
    return id;
  }
  // The told lists and each client's state, for the outcome.
  std::string Observed() {
    std::string text;
    for (const RecordingProvider& each : providers) {
      text += " told";
      for (std::int32_t state : each.told) {
        text += " " + std::to_string(state);
      }
    }
    for (std::int32_t id : ids) {
      std::int32_t state = 99;
      const Status status = Client()->GetDeviceState(id, &state);
      text += " get " + std::to_string(status) + "/" + std::to_string(state);
    }
    return text;
  }

  const Loaded& entry;
  RecordingProvider providers[3];
  std::vector<std::int32_t> ids;
  std::vector<VEKBase*> views;
  std::int32_t base = 0;
  VEKPowerStateServiceClient* client = nullptr;
  VEKPowerStateServiceProvider* provider = nullptr;
  VEKPowerState* system = nullptr;
};

struct Case {
  const char* name;
  std::function<void(Session&)> setup;
  // Runs the operation; returns what it wrote.
  std::function<std::string(Session&, Status&)> operation;
  // Calls made afterwards, unarmed.
  std::function<std::string(Session&)> after;
};

// Ids count on across managers, so an id is shown as its distance from the
// session's first one.
std::string Written(const Session& s, std::int32_t id) {
  return id == 0 ? std::string(" wrote nothing")
                 : " wrote +" + std::to_string(id - s.base);
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"MakeInstance of a new manager", [](Session&) {},
       [](Session& s, Status& status) {
         void* view = nullptr;
         status = s.entry.Make(INTERFACE_CLIENT, &view);
         if (view != nullptr) {
           s.views.push_back(static_cast<VEKBase*>(
               static_cast<VEKPowerStateServiceClient*>(view)));
           s.client = static_cast<VEKPowerStateServiceClient*>(view);
         }
         return std::string(view != nullptr ? " view" : " null");
       },
       [](Session& s) {
         if (s.client == nullptr) {
           return std::string();
         }
         auto* addRef = static_cast<VEKAddRef*>(
             s.client->LookupInterface(INTERFACE_ADDREF));
         const std::int32_t count = addRef->AddRef();
         s.client->Release();
         return " addref " + std::to_string(count);
       }},
      {"RegisterWithState on a new device", [](Session& s) { s.Base(); },
       [](Session& s, Status& status) {
         std::int32_t id = 0;
         status = s.Client()->RegisterWithState(2, 2, -1, 0, 0, &id);
         if (id != 0) {
           s.ids.push_back(id);
         }
         return Written(s, id);
       },
       [](Session& s) { return " next" + Written(s, s.Register(2, 0)); }},
      {"RegisterWithState with a provider",
       [](Session& s) {
         s.Base();
         s.Provider()->AttachProvider(1, 1, &s.providers[0]);
       },
       [](Session& s, Status& status) {
         std::int32_t id = 0;
         status = s.Client()->RegisterWithState(1, 1, -1, 0, 0, &id);
         if (id != 0) {
           s.ids.push_back(id);
         }
         return Written(s, id);
       },
       [](Session&) { return std::string(); }},
      {"AttachProvider on a new device",
       [](Session& s) {
         s.Base();
         s.Provider();
       },
       [](Session& s, Status& status) {
         status = s.Provider()->AttachProvider(3, 3, &s.providers[1]);
         return std::string();
       },
       [](Session& s) { return " next" + Written(s, s.Register(3, -1)); }},
      {"AttachProvider replacing one",
       [](Session& s) {
         s.Provider()->AttachProvider(1, 1, &s.providers[0]);
         s.ids.push_back(s.Register(1, 0));
       },
       [](Session& s, Status& status) {
         status = s.Provider()->AttachProvider(1, 1, &s.providers[1]);
         return std::string();
       },
       [](Session& s) {
         return " set " + std::to_string(s.Client()->SetRequest(s.ids[0], -1));
       }},
      {"SetRequest",
       [](Session& s) {
         s.Provider()->AttachProvider(1, 1, &s.providers[0]);
         s.ids.push_back(s.Register(1, 0));
       },
       [](Session& s, Status& status) {
         status = s.Client()->SetRequest(s.ids[0], -1);
         return std::string();
       },
       [](Session&) { return std::string(); }},
      {"SetSystemState",
       [](Session& s) {
         for (std::int32_t d = 0; d < 3; ++d) {
           s.Provider()->AttachProvider(d, d, &s.providers[d]);
         }
         s.System();
       },
       [](Session& s, Status& status) {
         status = s.System()->SetSystemState(-1);
         return std::string();
       },
       [](Session& s) {
         return " overall " + std::to_string(s.System()->GetOverallState());
       }},
      {"DetachProvider",
       [](Session& s) {
         s.Provider()->AttachProvider(1, 1, &s.providers[0]);
         s.ids.push_back(s.Register(1, 0));
       },
       [](Session& s, Status& status) {
         status = s.Provider()->DetachProvider(1, 1);
         return std::string();
       },
       [](Session& s) {
         return " set " + std::to_string(s.Client()->SetRequest(s.ids[0], -1));
       }},
      {"ClearRequest",
       [](Session& s) {
         s.Provider()->AttachProvider(1, 1, &s.providers[0]);
         s.ids.push_back(s.Register(1, -1));
       },
       [](Session& s, Status& status) {
         status = s.Client()->ClearRequest(s.ids[0]);
         return std::string();
       },
       [](Session&) { return std::string(); }},
  };
  return cases;
}

// One run of `c` with the nth allocation of its operation failing; sets
// `failed` to whether an allocation failed at all.
std::string RunOnce(const Loaded& library, const Case& c, long nth,
                    bool failLater, bool& failed) {
  std::string outcome;
  outcome.reserve(512);
  const long live = vek_test::LiveAllocations();
  {
    Session session(library);
    c.setup(session);
    Status status = 12345;
    std::string written;
    const char* threw = nullptr;
    vek_test::ArmAllocationFailure(nth, failLater);
    try {
      written = c.operation(session, status);
    } catch (const std::bad_alloc&) {
      threw = "bad_alloc";
    } catch (const std::exception& error) {
      threw = typeid(error).name();
    }
    vek_test::DisarmAllocationFailure();
    outcome = threw != nullptr ? threw : "status " + std::to_string(status);
    failed = vek_test::AllocationsSinceArmed() >= nth;
    outcome += written + session.Observed() + c.after(session);
  }
  if (vek_test::LiveAllocations() != live) {
    outcome += " leaked " + std::to_string(vek_test::LiveAllocations() - live);
  }
  return outcome;
}

// Every outcome of `c`, and how many allocations were made to fail.
std::set<std::string> Outcomes(const Loaded& library, const Case& c,
                               bool failLater, long& failures) {
  std::set<std::string> outcomes;
  bool failed = true;
  for (failures = 0; failed && failures < 500; ++failures) {
    outcomes.insert(RunOnce(library, c, failures + 1, failLater, failed));
  }
  --failures;
  return outcomes;
}

TEST(TraceFaults, EveryFailedAllocationThroughTheLayerEndsAsOnTheModule) {
  TempFolder folder;
  SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
  SetEnvironment("VEK_TRACE_FILE", folder / "record.vektrace");
  Loaded module(VEK_TRACE_REAL);
  Loaded layer(VEK_TRACE_LAYER);
  // The layer's own start (its settings, the module, the record) is not a
  // call's: made before anything is counted.
  bool failed = false;
  RunOnce(layer, Cases()[0], 1000, false, failed);
  for (const Case& c : Cases()) {
    for (const bool failLater : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (failLater ? ", later too" : ""));
      long aloneFailures = 0;
      long tracedFailures = 0;
      const std::set<std::string> alone =
          Outcomes(module, c, failLater, aloneFailures);
      const std::set<std::string> traced =
          Outcomes(layer, c, failLater, tracedFailures);
      EXPECT_EQ(traced, alone);
      // The layer's own allocations were among those that failed.
      EXPECT_GE(tracedFailures, aloneFailures);
    }
  }
}

// The layer's start inside the first MakeInstance (its settings, the
// module's loading, the record) with each of its allocations failing in
// turn, once alone and once with every later one failing too: that
// MakeInstance throws bad_alloc as the module's own creation would (or
// succeeds), and the next one, unarmed, makes the manager.
TEST(TraceFaults, AFailedAllocationWhileStartingFailsThatMakeInstanceOnly) {
  TempFolder folder;
  SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
  for (const bool failLater : {false, true}) {
    bool failed = true;
    long nth = 1;
    for (; failed && nth < 500; ++nth) {
      const std::string name =
          std::to_string(nth) + (failLater ? ", later too" : "");
      SCOPED_TRACE(name);
      SetEnvironment("VEK_TRACE_FILE", folder / (name + ".vektrace"));
      testing::internal::CaptureStderr();
      Loaded layer(VEK_TRACE_LAYER);
      void* first = nullptr;
      std::string outcome = "ok";
      vek_test::ArmAllocationFailure(nth, failLater);
      try {
        layer.Make(INTERFACE_CLIENT, &first);
      } catch (const std::bad_alloc&) {
        outcome = "bad_alloc";
      } catch (...) {
        outcome = "other exception";
      }
      vek_test::DisarmAllocationFailure();
      failed = vek_test::AllocationsSinceArmed() >= nth;
      EXPECT_TRUE(outcome == "bad_alloc" || (outcome == "ok" && first))
          << outcome;
      void* second = nullptr;
      EXPECT_EQ(layer.Make(INTERFACE_CLIENT, &second), STATUS_OK);
      ASSERT_NE(second, nullptr);
      static_cast<VEKPowerStateServiceClient*>(second)->Release();
      if (first != nullptr) {
        static_cast<VEKPowerStateServiceClient*>(first)->Release();
      }
      // Tracing stays on: the next start opened the record.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // The start allocates: some of its allocations were made to fail.
    EXPECT_GT(nth, 5);
  }
}

}  // namespace
}  // namespace vek_trace_test
