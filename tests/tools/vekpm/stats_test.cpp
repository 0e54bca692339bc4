// SPDX-License-Identifier: Apache-2.0
// vekpm stats on scripts played on the built module, with times written by
// the test (every event of the k-th host call at k us), so that each
// stretch is known by construction: residency, who held each state,
// providers that throw or are replaced, a manager built again, and the
// three outputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "module_entry.h"
#include "module_library.h"
#include "render_records.h"
#include "vekpm/event.h"
#include "vekpm/record/record.h"
#include "vekpm/render/record_render.h"
#include "vekpm/scenario/scenario.h"
#include "vekpm/stats/stats.h"
#include "vekpm/stats/stats_render.h"

namespace {

using vekpm::DeviceStats;
using vekpm::Event;
using vekpm::EventKind;
using vekpm::Stats;

class Recorder final : public vekpm::EventSink {
 public:
  void Emit(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
};

// The events of `script` played on the module, each at 1000 ns times the
// number of host calls begun so far; `ids` gets the ids registrations
// wrote, in order.
std::vector<Event> Played(const char* script, std::vector<std::int64_t>& ids) {
  std::unique_ptr<vek_loader::ModuleLibrary> library;
  const auto makeInstance = LoadModuleEntry(library);
  Recorder recorder;
  vekpm::EventStream stream({&recorder});
  std::ostringstream errors;
  EXPECT_EQ(vekpm::RunScript(vekpm::ParseScript("case", script), makeInstance,
                             stream, errors),
            vekpm::kExitOk)
      << errors.str();
  std::int64_t calls = 0;
  for (Event& event : recorder.events) {
    if (event.kind == EventKind::kCall && event.depth == 0) {
      ++calls;
    }
    event.timeNs = 1000 * calls;
    if (event.kind == EventKind::kResult && event.id) {
      ids.push_back(*event.id);
    }
  }
  return recorder.events;
}

Stats StatsOf(const std::vector<Event>& events,
              vekpm::StatsOptions options = {}) {
  vekpm::StatsCollector collector(options);
  for (const Event& event : events) {
    collector.Add(event);
  }
  return collector.Finish();
}

const DeviceStats& DeviceOf(const Stats& stats, std::int32_t high,
                            std::int32_t low) {
  static const DeviceStats kNone;
  const auto found = stats.devices.find(PackDeviceKey(high, low));
  EXPECT_NE(found, stats.devices.end()) << high << "," << low;
  return found != stats.devices.end() ? found->second : kNone;
}

std::map<std::int32_t, std::int64_t> Timed(
    const std::map<std::int32_t, std::int64_t>& entries) {
  std::map<std::int32_t, std::int64_t> timed;
  for (const auto& entry : entries) {
    if (entry.second > 0) {
      timed.insert(entry);
    }
  }
  return timed;
}

// One device through 0, -1, -3, -2, 0, -4 and back to 0, its state held in
// turn by nothing, two clients and the system; a second device without
// provider, named by a registration at the 13th call.
const char kSteps[] =
    "obtain prov provider\n"  // 1
    "obtain cli client\n"     // 2
    "obtain sys system\n"     // 3
    "provider driver\n"
    "attach prov 5 7 driver\n"      // 4: 0, held by none
    "register cli 5 7 -1 as a\n"    // 5: -1 by a
    "system sys -3\n"               // 6: -3 by the system
    "register cli 5 7 -2 as b\n"    // 7: still -3
    "system sys 0\n"                // 8: -2 by b
    "set cli a 0\n"                 // 9: still -2
    "clear cli b\n"                 // 10: 0, the system's older than a's
    "set cli a -4\n"                // 11: -4 by a
    "clear cli a\n"                 // 12: 0 by the system
    "register cli 9 9 0 as lone\n"  // 13: (9,9) at 0 by lone
    "release prov\n"                // 14
    "release cli\n"                 // 15
    "release sys\n";                // 16: the manager goes

TEST(Stats, ResidencyAndHoldersOfADeviceMovedByTwoClientsAndTheSystem) {
  std::vector<std::int64_t> ids;
  const Stats stats = StatsOf(Played(kSteps, ids), {});
  ASSERT_EQ(ids.size(), 3u);
  const DeviceStats& device = DeviceOf(stats, 5, 7);
  EXPECT_EQ(device.transitions, 6);
  EXPECT_EQ(device.lifetime, 12000);
  const std::map<std::int32_t, std::int64_t> residency = {
      {-4, 1000}, {-3, 2000}, {-2, 2000}, {-1, 1000}, {0, 6000}};
  EXPECT_EQ(Timed(device.residency), residency);
  const std::map<std::int64_t, std::int64_t> binding = {
      {vekpm::kHeldByNone, 1000},
      {SYSTEM_CLIENT_ID, 7000},
      {ids[0], 2000},
      {ids[1], 2000}};
  std::map<std::int64_t, std::int64_t> held;
  for (const auto& holder : device.binding) {
    if (holder.second > 0) {
      held.insert(holder);
    }
  }
  EXPECT_EQ(held, binding);
  EXPECT_EQ(device.provider.name, "driver");
  EXPECT_EQ(device.provider.notifications, 9);
  EXPECT_EQ(device.provider.notify.count, 9);

  const DeviceStats& lone = DeviceOf(stats, 9, 9);
  EXPECT_EQ(lone.lifetime, 3000);
  EXPECT_EQ(Timed(lone.residency),
            (std::map<std::int32_t, std::int64_t>{{0, 3000}}));
  EXPECT_TRUE(lone.provider.name.empty());
  EXPECT_EQ(lone.provider.notifications, 0);

  // The lowest of the two devices; 1 while there is none.
  const std::map<std::int32_t, std::int64_t> overall = {
      {1, 3000}, {0, 6000}, {-1, 1000}, {-3, 2000}, {-2, 2000}, {-4, 1000}};
  EXPECT_EQ(Timed(stats.overall), overall);
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kSetSystemState).count, 2);
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kSetSystemState)
                .statuses.at("STATUS_OK"),
            2);
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kRegisterWithState).ns.max, 0);
  EXPECT_EQ(stats.threads.at(1), 16);
}

TEST(Stats, AStretchOfTheRecordAndOneDevice) {
  std::vector<std::int64_t> ids;
  vekpm::StatsOptions options;
  // From the 6th call's end to the 10th's, the record starting at 1 us.
  options.from = 5000;
  options.to = 9000;
  options.device = PackDeviceKey(5, 7);
  const Stats stats = StatsOf(Played(kSteps, ids), options);
  const DeviceStats& device = DeviceOf(stats, 5, 7);
  EXPECT_EQ(device.lifetime, 4000);
  EXPECT_EQ(Timed(device.residency),
            (std::map<std::int32_t, std::int64_t>{{-3, 2000}, {-2, 2000}}));
  // Changes at 6, 8 and 10 us.
  EXPECT_EQ(device.transitions, 3);
  // Calls 6 to 10 that name the device: no SetSystemState.
  EXPECT_EQ(stats.calls.count(vekpm::Operation::kSetSystemState), 0u);
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kRegisterWithState).count, 1);
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kSetRequest).count, 1);
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kClearRequest).count, 1);
}

// A bounded record's gaps, where it wrote over events: the stats count its
// first complete stretch, the events before the first gap, and warn once.
TEST(Stats, ABoundedRecordCountsItsFirstCompleteStretch) {
  std::vector<std::int64_t> ids;
  const std::vector<Event> played = Played(kSteps, ids);
  // A gap after the 8th call (the device at -2 since 8 us), and another
  // before the 12th.
  std::vector<Event> bounded;
  for (const Event& event : played) {
    const std::int64_t at = *event.timeNs;
    if ((at == 9000 || at == 12000) && *bounded.back().timeNs < at) {
      Event gap;
      gap.kind = EventKind::kLost;
      gap.overwritten = true;
      gap.lostCount = at == 9000 ? 40 : 2;
      gap.seq = static_cast<std::int64_t>(bounded.size());
      gap.timeNs = at;
      bounded.push_back(gap);
    }
    bounded.push_back(event);
  }
  const Stats stats = StatsOf(bounded);
  const DeviceStats& device = DeviceOf(stats, 5, 7);
  EXPECT_EQ(device.lifetime, 4000);
  EXPECT_EQ(Timed(device.residency), (std::map<std::int32_t, std::int64_t>{
                                         {0, 1000}, {-1, 1000}, {-3, 2000}}));
  EXPECT_EQ(device.transitions, 3);
  EXPECT_EQ(stats.end, 8000);
  EXPECT_EQ(stats.devices.count(PackDeviceKey(9, 9)), 0u);
  EXPECT_EQ(stats.calls.count(vekpm::Operation::kClearRequest), 0u);
  std::size_t counted = 0;
  while (*played[counted].timeNs <= 8000) {
    ++counted;
  }
  EXPECT_EQ(stats.events, static_cast<std::int64_t>(counted));
  ASSERT_EQ(stats.warnings.size(), 1u);
  EXPECT_EQ(stats.warnings[0],
            "42 events of the bounded record were overwritten; the stats "
            "count its first complete stretch, the " +
                std::to_string(counted) + " events before event " +
                std::to_string(counted));

  // Events the layer could not record are no gap of a bounded record:
  // the stats go on past them.
  for (Event& event : bounded) {
    event.overwritten = false;
  }
  const Stats lost = StatsOf(bounded);
  EXPECT_EQ(lost.end, 16000);
  ASSERT_EQ(lost.warnings.size(), 1u);
  EXPECT_NE(lost.warnings[0].find("could not record 42 events"),
            std::string::npos)
      << lost.warnings[0];
}

// A provider whose every notification throws: each change stays, and the
// system walk stops at its device, the first in key order, so the device
// after it never gets the system state.
TEST(Stats, AThrowingProviderKeepsTheChangeAndStopsTheSystemWalk) {
  std::vector<std::int64_t> ids;
  const Stats stats =
      StatsOf(Played("obtain prov provider\n"  // 1
                     "obtain cli client\n"     // 2
                     "obtain sys system\n"     // 3
                     "provider bad throws change\n"
                     "provider good\n"
                     "register cli 1 1 0 as c\n"  // 4: (1,1) at 0
                     "attach prov 1 1 bad\n"      // 5: throws, stays attached
                     "attach prov 2 2 good\n"     // 6: (2,2) at 0
                     "system sys -2\n"  // 7: (1,1) -2, throws; (2,2) untold
                     "set cli c -3\n"   // 8: (1,1) -3, throws
                     "get cli c\n"      // 9
                     "release prov\n"   // 10
                     "release cli\n"    // 11
                     "release sys\n",   // 12
                     ids));
  const DeviceStats& bad = DeviceOf(stats, 1, 1);
  EXPECT_EQ(Timed(bad.residency), (std::map<std::int32_t, std::int64_t>{
                                      {0, 3000}, {-2, 1000}, {-3, 4000}}));
  EXPECT_EQ(bad.transitions, 2);
  EXPECT_EQ(bad.provider.name, "bad");
  EXPECT_EQ(bad.provider.notifications, 3);
  EXPECT_EQ(bad.provider.queries, 1);
  EXPECT_EQ(bad.provider.threw,
            (std::map<std::string, std::int64_t>{{"provider-failure", 3}}));
  const DeviceStats& good = DeviceOf(stats, 2, 2);
  EXPECT_EQ(Timed(good.residency),
            (std::map<std::int32_t, std::int64_t>{{0, 6000}}));
  EXPECT_EQ(good.transitions, 0);
  EXPECT_EQ(good.provider.notifications, 1);
  for (const vekpm::Operation op :
       {vekpm::Operation::kAttachProvider, vekpm::Operation::kSetSystemState,
        vekpm::Operation::kSetRequest}) {
    EXPECT_EQ(stats.calls.at(op).threw, 1) << vekpm::OperationName(op);
  }
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kAttachProvider).count, 2);
  EXPECT_EQ(stats.calls.at(vekpm::Operation::kAttachProvider)
                .statuses.at("STATUS_OK"),
            1);
}

// A provider replaced, and the manager destroyed and built again: the
// device lives twice, the stats name the last callback attached.
TEST(Stats, AReplacedProviderAndAManagerBuiltAgain) {
  std::vector<std::int64_t> ids;
  const Stats stats =
      StatsOf(Played("obtain prov provider\n"  // 1
                     "provider first\n"
                     "provider second\n"
                     "attach prov 3 3 first\n"   // 2: (3,3) at 0
                     "attach prov 3 3 second\n"  // 3
                     "release prov\n"            // 4: the manager goes
                     "obtain prov provider\n"    // 5
                     "obtain sys system\n"       // 6
                     "system sys -1\n"           // 7: no device
                     "attach prov 3 3 first\n"   // 8: (3,3) again, at -1
                     "release prov\n"            // 9
                     "release sys\n",            // 10: the manager goes
                     ids));
  const DeviceStats& device = DeviceOf(stats, 3, 3);
  EXPECT_EQ(device.lifetime, 4000);
  EXPECT_EQ(Timed(device.residency),
            (std::map<std::int32_t, std::int64_t>{{0, 2000}, {-1, 2000}}));
  EXPECT_EQ(device.transitions, 0);
  EXPECT_EQ(device.provider.name, "first");
  EXPECT_EQ(device.provider.notifications, 4);
}

// The events through the stats renderer of `format`.
std::string Rendered(const std::vector<Event>& events, const char* format) {
  std::ostringstream out;
  const auto renderer = vekpm::MakeStatsRenderer(format, {}, out);
  for (const Event& event : events) {
    renderer->Add(event, nullptr);
  }
  renderer->Finish();
  return out.str();
}

TEST(StatsOutput, JsonHoldsTheSchemaAndSharesSumToOne) {
  std::vector<std::int64_t> ids;
  const auto json =
      nlohmann::json::parse(Rendered(Played(kSteps, ids), "json"));
  ASSERT_EQ(json["devices"].size(), 2u);
  const auto& device = json["devices"][0];
  EXPECT_EQ(device["device"], (nlohmann::json{{"keyHigh", 5}, {"keyLow", 7}}));
  EXPECT_EQ(device["transitions"], 6);
  for (const char* list : {"residency", "binding"}) {
    double sum = 0;
    for (const auto& entry : device[list]) {
      sum += entry["share"].get<double>();
    }
    EXPECT_NEAR(sum, 1.0, 1e-9) << list;
  }
  std::vector<std::string> holders;
  for (const auto& entry : device["binding"]) {
    holders.push_back(entry["by"]);
  }
  EXPECT_EQ(holders, (std::vector<std::string>{
                         "system", "client " + std::to_string(ids[0]),
                         "client " + std::to_string(ids[1]), "none"}));
  EXPECT_EQ(device["provider"]["notifications"], 9);
  EXPECT_EQ(device["provider"]["notify_ns"]["count"], 9);
  EXPECT_TRUE(json["devices"][1]["provider"].is_null());
  EXPECT_EQ(json["devices"][1]["residency"][0]["share"], 1.0);
  EXPECT_EQ(json["record"]["events"], json["record"]["events"].get<int>());
  EXPECT_TRUE(json["record"]["warnings"].empty());
  EXPECT_EQ(json["threads"],
            (nlohmann::json::parse(R"([{"thread":1,"calls":16}])")));
}

TEST(StatsOutput, TextAndCsvListDevicesInUnsignedKeyOrder) {
  std::vector<std::int64_t> ids;
  const std::vector<Event> events = Played(
      "obtain cli client\n"
      "register cli 1 0 0\n"
      "register cli 0 -1 0\n"
      "register cli 0 1 0\n"
      "release cli\n",
      ids);
  const std::string text = Rendered(events, "text");
  const auto first = text.find("(0,1) ");
  const auto second = text.find("(0,-1) ");
  const auto third = text.find("(1,0) ");
  EXPECT_LT(first, second) << text;
  EXPECT_LT(second, third) << text;
  EXPECT_NE(text.find("of equal requests the oldest holds"), std::string::npos);
  const std::string csv = Rendered(events, "csv");
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "table,keyHigh,keyLow,state,held_by,ns,share");
  EXPECT_NE(csv.find("\nresidency,0,1,0,,1000,1\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\nbinding,0,-1,,client " + std::to_string(ids[1]) +
                     ",2000,1\n"),
            std::string::npos)
      << csv;
  EXPECT_LT(csv.find("residency,0,1,"), csv.find("residency,0,-1,"));
}

// The Trace Event export's counter tracks: each device's effective state
// and each client's request, a cleared request at the ceiling (times from
// the record's first event, at 1 us).
TEST(TraceEventExport, CountsEachDevicesStateAndEachClientsRequest) {
  std::vector<std::int64_t> ids;
  std::ostringstream out;
  out << vekpm_test::RenderRecord("chrome",
                                  vekpm::LinkRecord(Played(kSteps, ids)), {});
  std::map<std::string, std::vector<std::pair<double, int>>> tracks;
  const auto trace = nlohmann::json::parse(out.str());
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "C") {
      tracks[event["name"].get<std::string>()].emplace_back(
          event["ts"].get<double>() + 1, event["args"]["state"].get<int>());
    }
  }
  using Steps = std::vector<std::pair<double, int>>;
  EXPECT_EQ(
      tracks["device (5,7)"],
      (Steps{{4, 0}, {5, -1}, {6, -3}, {8, -2}, {10, 0}, {11, -4}, {12, 0}}));
  EXPECT_EQ(tracks["client " + std::to_string(ids[0]) + " on (5,7)"],
            (Steps{{5, -1}, {9, 0}, {11, -4}, {12, 1}}));
  EXPECT_EQ(tracks["client " + std::to_string(ids[1]) + " on (5,7)"],
            (Steps{{7, -2}, {10, 1}}));
  EXPECT_EQ(tracks["device (9,9)"], (Steps{{13, 0}}));
}

}  // namespace
