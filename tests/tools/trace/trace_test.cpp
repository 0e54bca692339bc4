// SPDX-License-Identifier: Apache-2.0
// The trace layer as a host meets it: loaded by path in the module's place,
// configured by its two environment variables before the first MakeInstance.
// Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(VEK_TRACE_PARSE_RECORDS)
#include <nlohmann/json.hpp>
#endif

#include "support/recording_provider.h"
#include "trace_records.h"
#include "trace_support.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek_trace_test {
namespace {

using Told = std::vector<std::int32_t>;
using vek_test::RecordingProvider;
// Kept in vectors, which destroy their elements by their own type.
class Recording final : public RecordingProvider {};

class ProviderFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record in a folder of its own, the real module behind the layer, and a
// provider that reports the last state it was told.
class TraceLayer : public testing::Test {
 protected:
  void SetUp() override { TraceTo(Record("record")); }

  std::string Record(const std::string& name) const {
    return folder / (name + ".vektrace");
  }
  static void TraceTo(const std::string& record) {
    SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
    SetEnvironment("VEK_TRACE_FILE", record);
  }
  // `provider` reports the last state it was told, and throws `thrown`
  // (when set) on being told `throwAt`.
  static void Follow(RecordingProvider& provider) {
    provider.onChange = [&provider](std::int32_t state) {
      provider.reportedState = state;
    };
  }
  static void ThrowAt(RecordingProvider& provider, std::int32_t throwAt,
                      std::exception_ptr thrown) {
    provider.onChange = [&provider, throwAt, thrown](std::int32_t state) {
      provider.reportedState = state;
      if (thrown && state == throwAt) {
        std::rethrow_exception(thrown);
      }
    };
  }

  TempFolder folder;
  RecordingProvider driver;
};

TEST_F(TraceLayer, ItsTableIsTheModulesButForTheCreationEntry) {
  Loaded layer(VEK_TRACE_LAYER);
  Loaded real(VEK_TRACE_REAL);
  ASSERT_NE(layer.table, nullptr);
  ASSERT_NE(real.table, nullptr);
  EXPECT_NE(layer.table->makeInstance, real.table->makeInstance);
  VEKSessionService::DLLExportTable copy = *layer.table;
  copy.makeInstance = real.table->makeInstance;
  EXPECT_EQ(std::memcmp(&copy, real.table, sizeof copy), 0);
}

TEST_F(TraceLayer, AMissingOrWrongModuleIsRefusedWithTheReasonOnce) {
  struct Case {
    const char* name;
    std::string module;
    const char* reason;
  };
  std::vector<Case> cases = {
    {"missing", folder / "no-such-module", "cannot load"},
    {"the layer itself", VEK_TRACE_LAYER, "is the trace layer itself"},
#if defined(VEK_TRACE_WRONG_TABLE)
    {"a wrong table", VEK_TRACE_WRONG_TABLE, "hostWord2 does not hold"},
    // The C library: a library, but not this module.
    {"no table",
     vek_loader::ModuleLibrary::PathOf(
         reinterpret_cast<const void*>(&std::fputs)),
     "has no descriptor table"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = Record(std::string("refused-") + c.name);
    TraceTo(record);
    SetEnvironment("VEK_TRACE_MODULE", c.module);
    testing::internal::CaptureStderr();
    {
      Loaded layer(VEK_TRACE_LAYER);
      for (int attempt = 0; attempt < 2; ++attempt) {
        void* view = reinterpret_cast<void*>(0x10);
        EXPECT_EQ(layer.Make(INTERFACE_CLIENT, &view), STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(view, nullptr);
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // As the documentation has it.
    EXPECT_EQ(err.rfind("vekpowermanager-trace: cannot load " + c.module, 0),
              0u)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    const std::vector<std::string> lines = RecordLines(record);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"kind\":\"error\""), std::string::npos);
    EXPECT_NE(lines[1].find(c.reason), std::string::npos) << lines[1];
  }
}

TEST_F(TraceLayer, AnUnwritableRecordChangesNothingAndWarnsOnce) {
  TraceTo(folder / "no-such-folder/x.vektrace");
  testing::internal::CaptureStderr();
  Loaded layer(VEK_TRACE_LAYER);
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  Follow(driver);
  EXPECT_EQ(provider->AttachProvider(5, 7, &driver), STATUS_OK);
  std::int32_t id = 0;
  EXPECT_EQ(client->RegisterWithState(5, 7, 1, 0, 0, &id), STATUS_OK);
  EXPECT_EQ(id, 256);
  std::int32_t state = -9;
  EXPECT_EQ(client->GetDeviceState(id, &state), STATUS_OK);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(driver.told, (Told{0, 1}));
  provider->Release();
  client->Release();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open the record"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one warning: " << err;
}

// A relative VEK_TRACE_MODULE is taken from the working directory once,
// as an absolute path, never through the loader's search path.
TEST_F(TraceLayer, ARelativeModulePathIsMadeAbsoluteOnce) {
  const std::filesystem::path real(VEK_TRACE_REAL);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(real.parent_path());
  SetEnvironment("VEK_TRACE_MODULE", real.filename().string());
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    std::filesystem::current_path(before);
    ASSERT_NE(client, nullptr);
    std::int32_t id = 0;
    EXPECT_EQ(client->Register(1, 2, 0, 0, &id), STATUS_OK);
    client->Release();
  }
  const std::vector<std::string> lines = RecordLines(Record("record"));
  ASSERT_FALSE(lines.empty());
  const std::string absolute =
      std::filesystem::absolute(real).make_preferred().string();
  std::string escaped;
  for (char c : absolute) {
    escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  EXPECT_NE(lines[0].find("\"module\":\"" + escaped + "\""), std::string::npos)
      << lines[0];
}

// The exception a provider throws, or the module's own, reaches the host as
// the very object thrown, through the layer's callback and its views.
TEST_F(TraceLayer, AnExceptionLeavesTheLayerAsTheSameObject) {
  Loaded layer(VEK_TRACE_LAYER);
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  const std::exception_ptr thrown =
      std::make_exception_ptr(ProviderFailure("told -3"));
  ThrowAt(driver, -3, thrown);
  ASSERT_EQ(provider->AttachProvider(1, 2, &driver), STATUS_OK);
  std::int32_t id = 0;
  ASSERT_EQ(client->RegisterWithState(1, 2, 0, 0, 0, &id), STATUS_OK);
  try {
    client->SetRequest(id, -3);
    ADD_FAILURE() << "no exception";
  } catch (const ProviderFailure&) {
    EXPECT_EQ(std::current_exception(), thrown);
  }
  // The change that caused the call stays made.
  std::int32_t state = 0;
  EXPECT_EQ(client->GetDeviceState(id, &state), STATUS_OK);
  EXPECT_EQ(state, -3);
  provider->Release();
  client->Release();
}

// Each attach gets a forwarding callback of the layer's own; the module may
// call it until the device's provider is replaced or detached or the manager
// goes. Freed too early, the sanitizer sees the module call freed memory.
TEST_F(TraceLayer, ForwardingCallbacksLiveAsLongAsTheModuleMayCallThem) {
  Loaded layer(VEK_TRACE_LAYER);
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  RecordingProvider& first = driver;
  RecordingProvider second;
  RecordingProvider failing;
  std::int32_t a = 0;
  std::int32_t b = 0;
  ASSERT_EQ(client->RegisterWithState(1, 1, 0, 0, 0, &a), STATUS_OK);
  ASSERT_EQ(client->RegisterWithState(2, 2, 0, 0, 0, &b), STATUS_OK);
  // One callback serving two devices, then replaced on one of them.
  ASSERT_EQ(provider->AttachProvider(1, 1, &first), STATUS_OK);
  ASSERT_EQ(provider->AttachProvider(2, 2, &first), STATUS_OK);
  ASSERT_EQ(provider->AttachProvider(1, 1, &second), STATUS_OK);
  ASSERT_EQ(client->SetRequest(a, -1), STATUS_OK);
  ASSERT_EQ(client->SetRequest(b, -2), STATUS_OK);
  EXPECT_EQ(first.told, (Told{0, 0, -2}));
  EXPECT_EQ(second.told, (Told{0, -1}));
  // Detached: no longer told; attached again: told once more.
  ASSERT_EQ(provider->DetachProvider(2, 2), STATUS_OK);
  ASSERT_EQ(client->SetRequest(b, -4), STATUS_OK);
  EXPECT_EQ(first.told, (Told{0, 0, -2}));
  ASSERT_EQ(provider->AttachProvider(2, 2, &first), STATUS_OK);
  EXPECT_EQ(first.told, (Told{0, 0, -2, -4}));
  // A callback that throws at its first call on a new device is not kept
  // by the module; a later attach there works as ever.
  ThrowAt(failing, 0, std::make_exception_ptr(ProviderFailure("first")));
  EXPECT_THROW(provider->AttachProvider(3, 3, &failing), ProviderFailure);
  failing.onChange = nullptr;
  ASSERT_EQ(provider->AttachProvider(3, 3, &failing), STATUS_OK);
  std::int32_t state = 5;
  EXPECT_EQ(provider->DetachProvider(9, 9), STATUS_NOT_FOUND);
  // The manager goes with callbacks still attached; a new one starts empty.
  provider->Release();
  client->Release();
  client = layer.Obtain<VEKPowerStateServiceClient>();
  ASSERT_EQ(client->RegisterWithState(1, 1, -7, 0, 0, &a), STATUS_OK);
  EXPECT_EQ(client->GetDeviceState(a, &state), STATUS_NO_PROVIDER);
  EXPECT_EQ(state, -7);
  EXPECT_EQ(second.told, (Told{0, -1}));
  client->Release();
}

TEST_F(TraceLayer, ReloadingTheLayerGivesAFreshModule) {
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    TraceTo(Record("reload-" + std::to_string(load)));
    Loaded layer(VEK_TRACE_LAYER);
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    for (std::int32_t expected : {256, 257}) {
      std::int32_t id = 0;
      EXPECT_EQ(client->Register(0, 0, 0, 0, &id), STATUS_OK);
      EXPECT_EQ(id, expected);
    }
    client->Release();
  }
}

#if defined(VEK_TRACE_PARSE_RECORDS)
using nlohmann::json;
using TraceRecord = TraceLayer;

std::vector<json> ReadRecord(const std::string& path) {
  std::vector<json> events;
  for (const std::string& line : RecordLines(path)) {
    events.push_back(json::parse(line));
  }
  return events;
}

// The structure every record has: numbered events, a header, and every
// result after its call or callback at the same depth, with nested events
// pointing at their enclosing one.
void ExpectWellFormed(const std::vector<json>& events) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["kind"], "start");
  EXPECT_EQ(events[0]["tool"], "vekpowermanager-trace");
  EXPECT_EQ(events[0]["module"], VEK_TRACE_REAL);
  std::map<std::int64_t, const json*> open;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& event = events[i];
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(event["seq"], i);
    EXPECT_TRUE(event.contains("time_ns"));
    EXPECT_TRUE(event.contains("thread"));
    const std::string kind = event["kind"];
    if (event.value("depth", 0) > 0) {
      ASSERT_TRUE(event.contains("parent"));
      const auto parent = open.find(event["parent"].get<std::int64_t>());
      ASSERT_NE(parent, open.end()) << "parent not open";
      EXPECT_EQ((*parent->second)["thread"], event["thread"]);
      if (kind != "result") {
        EXPECT_EQ((*parent->second)["depth"].get<int>() + 1, event["depth"]);
      }
    }
    if (kind == "call" || kind == "callback") {
      open[event["seq"].get<std::int64_t>()] = &event;
    } else if (kind == "result") {
      const auto call = open.find(event["of"].get<std::int64_t>());
      ASSERT_NE(call, open.end()) << "result of nothing open";
      EXPECT_EQ((*call->second)["op"], event["op"]);
      EXPECT_EQ((*call->second)["depth"], event["depth"]);
      open.erase(call);
    }
  }
  EXPECT_TRUE(open.empty()) << open.size() << " calls without a result";
}

// Every OnStateChanged the record shows, by the provider's name.
std::map<std::string, Told> ToldByProvider(const std::vector<json>& events) {
  std::map<std::string, Told> told;
  for (const json& event : events) {
    if (event["kind"] == "callback" && event["op"] == "OnStateChanged") {
      told[event["provider"].get<std::string>()].push_back(
          event["args"]["state"].get<std::int32_t>());
    }
  }
  return told;
}

// Attaches, replacements and detaches for one device racing on several
// threads, with requests in between: the layer learns the module's order of
// attaches only from their first notifications, and must free no forwarding
// callback the module may still call (the sanitizers watch). Each provider
// hears only states some request allowed, the record shows each one what it
// heard, and a provider attached afterwards hears the device's state.
TEST_F(TraceLayer, ForwardingCallbacksSurviveAttachAndDetachRaces) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<Recording> providers(kThreads);
  RecordingProvider last;
  std::int32_t id = 0;
  std::int32_t state = 9;
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    ASSERT_EQ(client->RegisterWithState(7, 7, 0, 0, 0, &id), STATUS_OK);
    // Named in this order: callback#1 to #4. Each reports what it was told
    // last, so that the device's state is its effective state.
    for (int t = 0; t < kThreads; ++t) {
      Follow(providers[t]);
      ASSERT_EQ(provider->AttachProvider(7, 7, &providers[t]), STATUS_OK);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          provider->AttachProvider(7, 7, &providers[t]);
          client->SetRequest(id, round % 3 - 1);
          if (round % 2 == t % 2) {
            provider->DetachProvider(7, 7);
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    const Status status = client->GetDeviceState(id, &state);
    EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_PROVIDER) << status;
    ASSERT_EQ(provider->AttachProvider(7, 7, &last), STATUS_OK);
    provider->Release();
    client->Release();
  }
  for (const RecordingProvider& each : providers) {
    EXPECT_GE(each.told.size(), static_cast<std::size_t>(kRounds));
    for (std::int32_t told : each.told) {
      EXPECT_TRUE(told >= -1 && told <= 1) << told;
    }
  }
  EXPECT_EQ(last.told, Told{state});
  const std::vector<json> events = ReadRecord(Record("record"));
  ExpectWellFormed(events);
  std::map<std::string, Told> recorded = ToldByProvider(events);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(recorded["callback#" + std::to_string(t + 1)], providers[t].told)
        << t;
  }
  EXPECT_EQ(recorded["callback#5"], last.told);
}

// A provider that calls the manager for another device from its callback.
class CallingProvider final : public PowerStateCallback {
 public:
  void OnStateChanged(std::int32_t) override {
    std::int32_t state = 0;
    if (client != nullptr) {
      client->GetDeviceState(other, &state);
    }
  }
  Status QueryState(std::int32_t* state) override {
    *state = 0;
    return STATUS_OK;
  }
  VEKPowerStateServiceClient* client = nullptr;
  std::int32_t other = 0;
};

TEST_F(TraceRecord, NestsCallbacksAndTheirCallsUnderTheCallWithDeviceKeys) {
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    auto* system = static_cast<VEKPowerState*>(
        client->LookupInterface(INTERFACE_POWER_STATE));
    std::int32_t other = 0;
    ASSERT_EQ(client->RegisterWithState(9, -1, 0, 0, 0, &other), STATUS_OK);
    CallingProvider calling;
    calling.client = client;
    calling.other = other;
    ASSERT_EQ(provider->AttachProvider(5, 7, &calling), STATUS_OK);
    EXPECT_EQ(system->SetSystemState(-2), STATUS_OK);
    EXPECT_EQ(system->GetOverallState(), -2);
    EXPECT_EQ(client->ClearRequest(4711), STATUS_NOT_FOUND);
    provider->Release();
    client->Release();
  }
  const std::vector<json> events = ReadRecord(Record("record"));
  ExpectWellFormed(events);
  // The attach: its call, the callback for (5,7) inside it, the manager call
  // for the client of (9,-1) inside that, and their results.
  std::size_t attach = 0;
  while (attach < events.size() &&
         events[attach].value("op", "") != "AttachProvider") {
    ++attach;
  }
  ASSERT_LT(attach + 5, events.size());
  const json& call = events[attach];
  EXPECT_EQ(call["view"], "provider#1");
  EXPECT_EQ(call["args"],
            json::parse(R"({"keyHigh":5,"keyLow":7,"callback":"callback#1"})"));
  EXPECT_EQ(call["device"], json::parse(R"({"keyHigh":5,"keyLow":7})"));
  const json& told = events[attach + 1];
  EXPECT_EQ(told["kind"], "callback");
  EXPECT_EQ(told["op"], "OnStateChanged");
  EXPECT_EQ(told["provider"], "callback#1");
  EXPECT_EQ(told["device"], call["device"]);
  EXPECT_EQ(told["args"]["state"], 0);
  EXPECT_EQ(told["depth"], 1);
  const json& inner = events[attach + 2];
  EXPECT_EQ(inner["op"], "GetDeviceState");
  EXPECT_EQ(inner["view"], "client#1");
  EXPECT_EQ(inner["depth"], 2);
  EXPECT_EQ(inner["parent"], told["seq"]);
  EXPECT_EQ(inner["device"], json::parse(R"({"keyHigh":9,"keyLow":-1})"));
  const json& innerResult = events[attach + 3];
  EXPECT_EQ(innerResult["status"], "STATUS_NO_PROVIDER");
  EXPECT_EQ(innerResult["statusValue"], -1);
  EXPECT_EQ(innerResult["state"], 0);
  // Results of the other calls.
  std::map<std::string, json> last;
  for (const json& event : events) {
    if (event["kind"] == "result") {
      last[event["op"].get<std::string>()] = event;
    }
  }
  EXPECT_EQ(last["RegisterWithState"]["id"], 256);
  EXPECT_EQ(last["GetOverallState"]["state"], -2);
  EXPECT_EQ(last["ClearRequest"]["status"], "STATUS_NOT_FOUND");
  EXPECT_EQ(last["LookupInterface"]["instance"], "system#1");
  EXPECT_EQ(last["Release"]["destroyed"], true);
  EXPECT_EQ(last["Release"]["count"], 0);
}

// A text longer than the record keeps is cut at a character's start.
TEST_F(TraceRecord, CarriesTheExceptionThatLeftACall) {
  const std::string e = "\xc3\xa9";             // two bytes
  const std::string clef = "\xf0\x9d\x84\x9e";  // four bytes
  const auto times = [](const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
      result += text;
    }
    return result;
  };
  const struct {
    std::string what;
    std::size_t kept;  // bytes of it the record keeps
  } kCases[] = {
      {"told 0", 6},
      {times(e, 600), 1024},
      {"a" + times(e, 600), 1023},
      {"ab" + times(clef, 300), 1022},
      {times("x", 2000), 1024},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kept);
    const std::string record = Record("record-" + std::to_string(&c - kCases));
    TraceTo(record);
    {
      Loaded layer(VEK_TRACE_LAYER);
      auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
      ThrowAt(driver, 0, std::make_exception_ptr(ProviderFailure(c.what)));
      EXPECT_THROW(provider->AttachProvider(3, 4, &driver), ProviderFailure);
      provider->Release();
    }
    const std::vector<json> events = ReadRecord(record);
    ExpectWellFormed(events);
    int threw = 0;
    for (const json& event : events) {
      if (event.contains("threw")) {
        ++threw;
        EXPECT_EQ(event["threw"]["what"], c.what.substr(0, c.kept));
        EXPECT_NE(
            event["threw"]["type"].get<std::string>().find("ProviderFailure"),
            std::string::npos);
        EXPECT_FALSE(event.contains("status"));
      }
    }
    EXPECT_EQ(threw, 2) << "the callback and the attach it left";
  }
}

// Each thread drives a device of its own, and all of them one shared
// device: the record tells every device's states in the order its provider
// heard them. VEK_TRACE_TEST_RECORD keeps the record for vekpm's tests.
TEST_F(TraceRecord, KeepsTheEventsOfEachDeviceInOrderUnderManyThreads) {
  const char* kept = std::getenv("VEK_TRACE_TEST_RECORD");
  const std::string path = kept != nullptr ? kept : Record("record");
  TraceTo(path);
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::vector<Recording> own(kThreads);
  RecordingProvider& shared = driver;
  {
    Loaded layer(VEK_TRACE_LAYER);
    auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    ASSERT_EQ(provider->AttachProvider(100, 0, &shared), STATUS_OK);
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(provider->AttachProvider(t, 1, &own[t]), STATUS_OK);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([client, t] {
        std::int32_t mine = 0;
        std::int32_t common = 0;
        client->RegisterWithState(t, 1, 0, 0, 0, &mine);
        client->RegisterWithState(100, 0, 0, 0, 0, &common);
        for (int round = 0; round < kRounds; ++round) {
          client->SetRequest(mine, (round * 7 + t) % 11 - 5);
          client->SetRequest(common, (round + t) % 3 - 1);
        }
        client->ClearRequest(common);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    provider->Release();
    client->Release();
  }
  const std::vector<json> events = ReadRecord(path);
  ExpectWellFormed(events);
  std::map<std::pair<int, int>, Told> recorded;
  std::set<int> threads;
  for (const json& event : events) {
    threads.insert(event["thread"].get<int>());
    if (event["kind"] == "callback" && event["op"] == "OnStateChanged") {
      recorded[{event["device"]["keyHigh"].get<int>(),
                event["device"]["keyLow"].get<int>()}]
          .push_back(event["args"]["state"].get<std::int32_t>());
    }
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kThreads + 1));
  EXPECT_EQ(recorded[std::make_pair(100, 0)], shared.told);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(recorded[std::make_pair(t, 1)], own[t].told);
  }
}
#endif

}  // namespace
}  // namespace vek_trace_test
