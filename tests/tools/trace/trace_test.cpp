// SPDX-License-Identifier: Apache-2.0
// The trace layer as a host meets it: loaded by path in the module's place,
// configured by its two environment variables before the first MakeInstance.
// Every test runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(VEK_TRACE_PARSE_RECORDS)
#include <nlohmann/json.hpp>
#endif

#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek_trace_test {
namespace {

using Told = std::vector<std::int32_t>;

void SetEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// Records go to the build tree, or where VEK_TRACE_TEST_RECORDS says.
std::string RecordPath(const std::string& name) {
  const char* folder = std::getenv("VEK_TRACE_TEST_RECORDS");
  return std::string(folder != nullptr ? folder : VEK_TRACE_RECORDS) + "/" +
         name + ".jsonl";
}

// The real module behind the layer, and `record` for the record.
void TraceTo(const std::string& record) {
  SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
  SetEnvironment("VEK_TRACE_FILE", record);
}

// The layer, loaded by path and unloaded at the end of the scope.
class LoadedLayer {
 public:
  LoadedLayer() {
#if defined(_WIN32)
    handle = LoadLibraryA(VEK_TRACE_LAYER);
    table = reinterpret_cast<const VEKSessionService::DLLExportTable*>(
        GetProcAddress(
            handle,
            "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A"));
#else
    handle = dlopen(VEK_TRACE_LAYER, RTLD_NOW | RTLD_LOCAL);
    table = static_cast<const VEKSessionService::DLLExportTable*>(
        dlsym(handle, "VEKDLLExportTable"));
#endif
  }
  ~LoadedLayer() {
#if defined(_WIN32)
    FreeLibrary(handle);
#else
    dlclose(handle);
#endif
  }
  LoadedLayer(const LoadedLayer&) = delete;
  LoadedLayer& operator=(const LoadedLayer&) = delete;

  Status Make(InterfaceId id, void** view) const {
    return table->makeInstance(nullptr, nullptr, nullptr, nullptr, id, view);
  }
  template <class View>
  View* Obtain() const {
    void* view = nullptr;
    EXPECT_EQ(Make(View::IID, &view), STATUS_OK);
    return static_cast<View*>(view);
  }

  const VEKSessionService::DLLExportTable* table = nullptr;

 private:
#if defined(_WIN32)
  HMODULE handle;
#else
  void* handle;
#endif
};

// A provider that keeps what it was told and reports the last state; it
// throws a given exception object when told `throwAt`.
class RecordingProvider final : public PowerStateCallback {
 public:
  void OnStateChanged(std::int32_t state) override {
    told.push_back(state);
    if (thrown && state == throwAt) {
      std::rethrow_exception(thrown);
    }
  }
  Status QueryState(std::int32_t* state) override {
    *state = told.empty() ? 0 : told.back();
    return STATUS_OK;
  }

  Told told;
  std::exception_ptr thrown;
  std::int32_t throwAt = 0;
};

class ProviderFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(TraceLayer, ItsTableIsTheModulesButForTheCreationEntry) {
  LoadedLayer layer;
  ASSERT_NE(layer.table, nullptr);
#if defined(_WIN32)
  HMODULE real = LoadLibraryA(VEK_TRACE_REAL);
  const auto* module =
      reinterpret_cast<const VEKSessionService::DLLExportTable*>(GetProcAddress(
          real, "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A"));
#else
  void* real = dlopen(VEK_TRACE_REAL, RTLD_NOW | RTLD_LOCAL);
  const auto* module = static_cast<const VEKSessionService::DLLExportTable*>(
      dlsym(real, "VEKDLLExportTable"));
#endif
  ASSERT_NE(module, nullptr);
  EXPECT_NE(layer.table->makeInstance, module->makeInstance);
  VEKSessionService::DLLExportTable copy = *layer.table;
  copy.makeInstance = module->makeInstance;
  EXPECT_EQ(std::memcmp(&copy, module, sizeof copy), 0);
}

TEST(TraceLayer, AMissingOrWrongModuleIsRefusedWithTheReasonOnce) {
  struct Case {
    const char* name;
    std::string module;
    const char* reason;
  };
  std::vector<Case> cases = {
    {"missing", std::string(VEK_TRACE_RECORDS) + "/no-such-module",
     "cannot load"},
    {"the layer itself", VEK_TRACE_LAYER, "is the trace layer itself"},
#if defined(VEK_TRACE_WRONG_TABLE)
    {"a wrong table", VEK_TRACE_WRONG_TABLE, "hostWord2 does not hold"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnvironment("VEK_TRACE_MODULE", c.module);
    const std::string record = RecordPath("refused");
    SetEnvironment("VEK_TRACE_FILE", record);
    testing::internal::CaptureStderr();
    {
      LoadedLayer layer;
      for (int attempt = 0; attempt < 2; ++attempt) {
        void* view = reinterpret_cast<void*>(0x10);
        EXPECT_EQ(layer.Make(INTERFACE_CLIENT, &view), STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(view, nullptr);
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"kind\":\"error\""), std::string::npos);
    EXPECT_NE(text.str().find(c.reason), std::string::npos) << text.str();
  }
}

TEST(TraceLayer, AnUnwritableRecordChangesNothingAndWarnsOnce) {
  TraceTo(std::string(VEK_TRACE_RECORDS) + "/no-such-folder/x.jsonl");
  testing::internal::CaptureStderr();
  LoadedLayer layer;
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  RecordingProvider driver;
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

// The exception a provider throws, or the module's own, reaches the host as
// the very object thrown, through the layer's callback and its views.
TEST(TraceLayer, AnExceptionLeavesTheLayerAsTheSameObject) {
  TraceTo(RecordPath("exception"));
  LoadedLayer layer;
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  RecordingProvider driver;
  driver.thrown = std::make_exception_ptr(ProviderFailure("told -3"));
  driver.throwAt = -3;
  ASSERT_EQ(provider->AttachProvider(1, 2, &driver), STATUS_OK);
  std::int32_t id = 0;
  ASSERT_EQ(client->RegisterWithState(1, 2, 0, 0, 0, &id), STATUS_OK);
  try {
    client->SetRequest(id, -3);
    ADD_FAILURE() << "no exception";
  } catch (const ProviderFailure&) {
    EXPECT_EQ(std::current_exception(), driver.thrown);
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
TEST(TraceLayer, ForwardingCallbacksLiveAsLongAsTheModuleMayCallThem) {
  TraceTo(RecordPath("lifetime"));
  LoadedLayer layer;
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  RecordingProvider first;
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
  failing.thrown = std::make_exception_ptr(ProviderFailure("first"));
  failing.throwAt = 0;
  EXPECT_THROW(provider->AttachProvider(3, 3, &failing), ProviderFailure);
  failing.thrown = nullptr;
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

// Attaches, replacements and detaches for one device racing on several
// threads, with requests in between: the layer learns the module's order of
// attaches only from their first notifications, and must free no forwarding
// callback the module may still call (the sanitizers watch).
TEST(TraceLayer, ForwardingCallbacksSurviveAttachAndDetachRaces) {
  TraceTo(RecordPath("races"));
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  LoadedLayer layer;
  auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
  auto* client = layer.Obtain<VEKPowerStateServiceClient>();
  std::int32_t id = 0;
  ASSERT_EQ(client->RegisterWithState(7, 7, 0, 0, 0, &id), STATUS_OK);
  std::vector<RecordingProvider> providers(kThreads);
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
  std::int32_t state = 9;
  const Status status = client->GetDeviceState(id, &state);
  EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_PROVIDER) << status;
  for (const RecordingProvider& each : providers) {
    EXPECT_GE(each.told.size(), static_cast<std::size_t>(kRounds));
  }
  provider->Release();
  client->Release();
}

TEST(TraceLayer, ReloadingTheLayerGivesAFreshModule) {
  TraceTo(RecordPath("reload"));
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    LoadedLayer layer;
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

std::vector<json> ReadRecord(const std::string& path) {
  std::vector<json> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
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

TEST(TraceRecord, NestsCallbacksAndTheirCallsUnderTheCallWithDeviceKeys) {
  const std::string path = RecordPath("nesting");
  TraceTo(path);
  {
    LoadedLayer layer;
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
  const std::vector<json> events = ReadRecord(path);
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

TEST(TraceRecord, CarriesTheExceptionThatLeftACall) {
  const std::string path = RecordPath("threw");
  TraceTo(path);
  {
    LoadedLayer layer;
    auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
    RecordingProvider driver;
    driver.thrown = std::make_exception_ptr(ProviderFailure("told 0"));
    EXPECT_THROW(provider->AttachProvider(3, 4, &driver), ProviderFailure);
    provider->Release();
  }
  const std::vector<json> events = ReadRecord(path);
  ExpectWellFormed(events);
  int threw = 0;
  for (const json& event : events) {
    if (event.contains("threw")) {
      ++threw;
      EXPECT_EQ(event["threw"]["what"], "told 0");
      EXPECT_NE(
          event["threw"]["type"].get<std::string>().find("ProviderFailure"),
          std::string::npos);
      EXPECT_FALSE(event.contains("status"));
    }
  }
  EXPECT_EQ(threw, 2) << "the callback and the attach it left";
}

// Each thread drives a device of its own, and all of them one shared
// device: the record tells every device's states in the order its provider
// heard them.
TEST(TraceRecord, KeepsTheEventsOfEachDeviceInOrderUnderManyThreads) {
  const std::string path = RecordPath("threads");
  TraceTo(path);
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::vector<RecordingProvider> own(kThreads);
  RecordingProvider shared;
  {
    LoadedLayer layer;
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
  for (const json& event : events) {
    if (event["kind"] == "callback" && event["op"] == "OnStateChanged") {
      recorded[{event["device"]["keyHigh"].get<int>(),
                event["device"]["keyLow"].get<int>()}]
          .push_back(event["args"]["state"].get<std::int32_t>());
    }
  }
  EXPECT_EQ(recorded[std::make_pair(100, 0)], shared.told);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(recorded[std::make_pair(t, 1)], own[t].told);
  }
}
#endif

}  // namespace
}  // namespace vek_trace_test
