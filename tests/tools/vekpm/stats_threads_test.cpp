// SPDX-License-Identifier: Apache-2.0
// vekpm stats of a record the trace layer wrote while threads called the
// module at once, checked against what each provider was told: each
// thread works on a device of its own, so a device's changes keep their
// order in the record, however the threads' events interleave.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record_read.h"
#include "support/recording_provider.h"
#include "tools/trace/trace_support.h"
#include "vekpm/record/commands.h"
#include "vekpm/record/convert.h"
#include "vekpm/scenario/scenario.h"
#include "vekpm/stats/stats.h"

#if !defined(VEK_TRACE_LAYER) || !defined(VEK_TRACE_REAL)
#error "VEK_TRACE_LAYER and VEK_TRACE_REAL name the built libraries"
#endif

namespace {

using vek_trace_test::Loaded;

constexpr int kThreads = 4;
constexpr int kCalls = 300;

// `vekpm stats --format json` of the record at `path`, run in-process; the
// command must succeed.
nlohmann::json StatsJson(const std::string& path) {
  vekpm::RecordOptions options;
  options.statsFormat = "json";
  std::ostringstream out;
  std::streambuf* const standard = std::cout.rdbuf(out.rdbuf());
  const int status = vekpm::RecordCommand("stats", path, options);
  std::cout.rdbuf(standard);
  EXPECT_EQ(status, vekpm::kExitOk);
  return status == vekpm::kExitOk ? nlohmann::json::parse(out.str())
                                  : nlohmann::json::object();
}

// Two clients per thread on the thread's device: set, set, clear in turn.
void Work(VEKPowerStateServiceClient* client, int thread) {
  std::int32_t ids[2] = {0, 0};
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(client->RegisterWithState(9, thread, 0, 0, 0, &ids[c]),
              STATUS_OK);
  }
  for (int i = 0; i < kCalls; ++i) {
    const std::int32_t id = ids[i % 2];
    if (i % 3 == 2) {
      ASSERT_EQ(client->ClearRequest(id), STATUS_OK);
    } else {
      ASSERT_EQ(client->SetRequest(id, (i * 5 + thread) % 7 - 4), STATUS_OK);
    }
  }
}

TEST(StatsOfARecord, ThreadsCheckedAgainstWhatEachProviderWasTold) {
  vek_trace_test::TempFolder folder;
  const std::string path = folder / "threads.vektrace";
  vek_trace_test::SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
  vek_trace_test::SetEnvironment("VEK_TRACE_FILE", path);
  vek_test::RecordingProvider providers[kThreads];
  {
    Loaded layer(VEK_TRACE_LAYER);
    ASSERT_NE(layer.table, nullptr);
    auto* provider = layer.Obtain<VEKPowerStateServiceProvider>();
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(provider->AttachProvider(9, t, &providers[t]), STATUS_OK);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(Work, client, t);
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    client->Release();
    provider->Release();
  }
  const std::string bytes = vek_trace_test::ReadBytes(path);
  const vek_trace_record::ReadEvents read =
      vek_trace_record::ReadRecord(bytes.data(), bytes.size());
  ASSERT_EQ(read.error, "");
  ASSERT_FALSE(read.cut);
  vekpm::RecordConverter converter;
  vekpm::StatsCollector collector({});
  for (const vek_trace_record::Event& event : read.events) {
    collector.Add(converter.Convert(event));
  }
  const vekpm::Stats& stats = collector.Finish();

  EXPECT_EQ(stats.calls.at(vekpm::Operation::kSetRequest).count,
            kThreads * (kCalls - kCalls / 3));
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kClearRequest).count,
            kThreads * (kCalls / 3));
  EXPECT_EQ(stats.threads.size(), static_cast<std::size_t>(kThreads + 1));
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const auto found = stats.devices.find(PackDeviceKey(9, t));
    ASSERT_NE(found, stats.devices.end());
    const vekpm::DeviceStats& device = found->second;
    const std::vector<std::int32_t>& told = providers[t].told;
    std::int64_t changes = 0;
    for (std::size_t i = 1; i < told.size(); ++i) {
      changes += told[i] != told[i - 1] ? 1 : 0;
    }
    EXPECT_EQ(device.transitions, changes);
    EXPECT_EQ(device.provider.notifications,
              static_cast<std::int64_t>(told.size()));
    std::int64_t resident = 0;
    for (const auto& state : device.residency) {
      resident += state.second;
    }
    std::int64_t held = 0;
    for (const auto& holder : device.binding) {
      held += holder.second;
    }
    EXPECT_EQ(resident, device.lifetime);
    EXPECT_EQ(held, device.lifetime);
    EXPECT_EQ(device.state, told.back());
  }
  // Every thread's calls: the host's own and the workers'.
  std::int64_t calls = 0;
  for (const auto& thread : stats.threads) {
    calls += thread.second;
  }
  EXPECT_EQ(calls, 2 + kThreads + kThreads * (kCalls + 2) + 2);

  // The command, reading the file a block at a time, says the same.
  const nlohmann::json json = StatsJson(path);
  ASSERT_EQ(json["devices"].size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const auto& device = json["devices"][static_cast<std::size_t>(t)];
    EXPECT_EQ(device["device"]["keyLow"], t);
    EXPECT_EQ(device["transitions"],
              stats.devices.at(PackDeviceKey(9, t)).transitions);
    EXPECT_EQ(device["lifetime_ns"],
              stats.devices.at(PackDeviceKey(9, t)).lifetime);
  }
  EXPECT_EQ(json["record"]["events"], stats.events);
}

// A bounded record of a host that called past its limit: the command warns
// once that events were overwritten and counts the stretch before the gap.
TEST(StatsOfARecord, ABoundedRecordWarnsOnceAndCountsBeforeItsGap) {
  constexpr int kRequests = 20000;
  vek_trace_test::TempFolder folder;
  const std::string path = folder / "bounded.vektrace";
  vek_trace_test::SetEnvironment("VEK_TRACE_MODULE", VEK_TRACE_REAL);
  vek_trace_test::SetEnvironment("VEK_TRACE_FILE", path);
  vek_trace_test::SetEnvironment("VEK_TRACE_LIMIT", "64k");
  {
    Loaded layer(VEK_TRACE_LAYER);
    ASSERT_NE(layer.table, nullptr);
    auto* client = layer.Obtain<VEKPowerStateServiceClient>();
    std::int32_t id = 0;
    ASSERT_EQ(client->RegisterWithState(9, 1, 0, 0, 0, &id), STATUS_OK);
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(client->SetRequest(id, i % 5 - 4), STATUS_OK);
    }
    client->Release();
  }
  vek_trace_test::SetEnvironment("VEK_TRACE_LIMIT", "");
  const nlohmann::json json = StatsJson(path);
  const auto& warnings = json["record"]["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << warnings;
  EXPECT_NE(warnings[0].get<std::string>().find("were overwritten"),
            std::string::npos);
  std::int64_t requests = 0;
  for (const auto& call : json["calls"]) {
    if (call["op"] == "SetRequest") {
      requests = call["count"];
    }
  }
  EXPECT_GT(requests, 0);
  EXPECT_LT(requests, kRequests);
}

}  // namespace
