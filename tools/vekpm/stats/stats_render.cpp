// SPDX-License-Identifier: Apache-2.0
#include "vekpm/stats/stats_render.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace {

using Json = nlohmann::ordered_json;

std::string Num(std::int64_t value) { return std::to_string(value); }

std::string Holder(std::int64_t holder) {
  return holder == kHeldByNone        ? std::string("none")
         : holder == SYSTEM_CLIENT_ID ? std::string("system")
                                      : "client " + Num(holder);
}

std::string DeviceName(std::uint64_t key) {
  return "(" + Num(static_cast<std::int32_t>(key >> 32)) + "," +
         Num(static_cast<std::int32_t>(key & 0xFFFFFFFFu)) + ")";
}

double Share(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole)
                   : 0.0;
}

std::string ShareText(std::int64_t part, std::int64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", Share(part, whole));
  return text;
}

// The entries of a map of ns worth showing: those with time, or the one
// entry of a stretch of no time.
template <class Key>
std::vector<std::pair<Key, std::int64_t>> Timed(
    const std::map<Key, std::int64_t>& entries) {
  std::vector<std::pair<Key, std::int64_t>> timed;
  for (const auto& entry : entries) {
    if (entry.second > 0) {
      timed.push_back(entry);
    }
  }
  return timed;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Holders(
    const DeviceStats& device) {
  auto holders = Timed(device.binding);
  // The system first, then the clients by id, then none.
  std::stable_sort(holders.begin(), holders.end(),
                   [](const auto& a, const auto& b) {
                     return (a.first == kHeldByNone) < (b.first == kHeldByNone);
                   });
  return holders;
}

// Columns fitted to their widest cell; `align` says per column 'l' or 'r'.
class TextTable {
 public:
  TextTable(std::string columns, std::vector<std::string> head)
      : align(std::move(columns)) {
    rows.push_back(std::move(head));
  }
  void Row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }
  void Print(const std::string& title, std::ostream& out) const {
    out << '\n' << title << '\n';
    std::vector<std::size_t> widths(align.size(), 0);
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        widths[i] = std::max(widths[i], row[i].size());
      }
    }
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string pad(widths[i] - row[i].size(), ' ');
        line += "  " + (align[i] == 'r' ? pad + row[i] : row[i] + pad);
      }
      line.erase(line.find_last_not_of(' ') + 1);
      out << line << '\n';
    }
  }

 private:
  std::string align;
  std::vector<std::vector<std::string>> rows;
};

std::vector<std::string> DurationCells(const DurationSummary& summary) {
  const std::string estimated = summary.exact ? "" : "~";
  return {Num(summary.count), estimated + Num(summary.p50),
          estimated + Num(summary.p99), Num(summary.max)};
}

void Append(std::vector<std::string>& cells, std::vector<std::string> more) {
  cells.insert(cells.end(), more.begin(), more.end());
}

std::int64_t ThrewCount(const std::map<std::string, std::int64_t>& kinds) {
  std::int64_t count = 0;
  for (const auto& kind : kinds) {
    count += kind.second;
  }
  return count;
}

std::string Kinds(const std::map<std::string, std::int64_t>& kinds) {
  std::string text;
  for (const auto& kind : kinds) {
    text += (text.empty() ? "" : " ") + kind.first + " " + Num(kind.second);
  }
  return text.empty() ? "-" : text;
}

template <class Each>
void ForDevices(const Stats& stats, const StatsOptions& options, Each each) {
  for (const auto& device : stats.devices) {
    if (!options.device || *options.device == device.first) {
      each(device.first, device.second);
    }
  }
}

void DeviceTables(const Stats& stats, const StatsOptions& options,
                  std::ostream& out) {
  TextTable residency("lrrrrr", {"device", "lifetime ns", "transitions",
                                 "state", "ns", "share"});
  TextTable binding("lrlrr",
                    {"device", "lifetime ns", "held by", "ns", "share"});
  TextTable providers(
      "llrrlrrrrrrrr",
      {"device", "provider", "notified", "queried", "threw", "notify n",
       "p50 ns", "p99 ns", "max ns", "query n", "p50 ns", "p99 ns", "max ns"});
  ForDevices(stats, options, [&](std::uint64_t key, const DeviceStats& device) {
    bool first = true;
    for (const auto& state : Timed(device.residency)) {
      residency.Row(
          {first ? DeviceName(key) : "", first ? Num(device.lifetime) : "",
           first ? Num(device.transitions) : "", Num(state.first),
           Num(state.second), ShareText(state.second, device.lifetime)});
      first = false;
    }
    first = true;
    for (const auto& holder : Holders(device)) {
      binding.Row({first ? DeviceName(key) : "",
                   first ? Num(device.lifetime) : "", Holder(holder.first),
                   Num(holder.second),
                   ShareText(holder.second, device.lifetime)});
      first = false;
    }
    const ProviderStats& provider = device.provider;
    std::vector<std::string> cells = {
        DeviceName(key), provider.name.empty() ? "none" : provider.name,
        Num(provider.notifications), Num(provider.queries),
        Kinds(provider.threw)};
    Append(cells, DurationCells(provider.notify.Summary()));
    Append(cells, DurationCells(provider.query.Summary()));
    providers.Row(std::move(cells));
  });
  residency.Print(
      "Residency: the time each device spent in each effective state", out);
  binding.Print(
      "Held by: the request that held each device's state (the lowest below "
      "the ceiling;\nof equal requests the oldest holds; none: no request "
      "held it)",
      out);
  providers.Print(
      "Providers: callbacks per device (~: estimated, see docs/vekpm.md)", out);
}

void CallTables(const Stats& stats, std::ostream& out) {
  TextTable calls("lrlrrrr", {"operation", "calls", "statuses", "threw",
                              "p50 ns", "p99 ns", "max ns"});
  for (const auto& op : stats.calls) {
    const DurationSummary summary = op.second.ns.Summary();
    std::vector<std::string> cells = DurationCells(summary);
    calls.Row({OperationName(op.first), Num(op.second.count),
               Kinds(op.second.statuses), Num(op.second.threw), cells[1],
               cells[2], cells[3]});
  }
  calls.Print("Calls: per operation", out);
  TextTable threads("rr", {"thread", "calls"});
  for (const auto& thread : stats.threads) {
    threads.Row({Num(thread.first), Num(thread.second)});
  }
  threads.Print("Threads: calls made by each", out);
}

void Text(const Stats& stats, const StatsOptions& options, std::ostream& out) {
  const std::int64_t span = stats.end - stats.start;
  out << "vekpm stats: " << stats.events << " events over " << span << " ns\n";
  for (const std::string& warning : stats.warnings) {
    out << "warning: " << warning << '\n';
  }
  DeviceTables(stats, options, out);
  std::int64_t total = 0;
  for (const auto& state : stats.overall) {
    total += state.second;
  }
  TextTable overall("rrr", {"state", "ns", "share"});
  for (const auto& state : Timed(stats.overall)) {
    overall.Row(
        {Num(state.first), Num(state.second), ShareText(state.second, total)});
  }
  overall.Print(
      "Overall: the lowest state of all devices, as the system "
      "side sees it",
      out);
  CallTables(stats, out);
}

Json DurationJson(const Durations& durations) {
  const DurationSummary summary = durations.Summary();
  return Json{{"count", summary.count},
              {"p50", summary.p50},
              {"p99", summary.p99},
              {"max", summary.max}};
}

Json ResidencyJson(const std::map<std::int32_t, std::int64_t>& states,
                   std::int64_t whole) {
  Json list = Json::array();
  for (const auto& state : Timed(states)) {
    list.push_back({{"state", state.first},
                    {"ns", state.second},
                    {"share", Share(state.second, whole)}});
  }
  return list;
}

Json DeviceJson(std::uint64_t key, const DeviceStats& device) {
  Json binding = Json::array();
  for (const auto& holder : Holders(device)) {
    binding.push_back({{"by", Holder(holder.first)},
                       {"ns", holder.second},
                       {"share", Share(holder.second, device.lifetime)}});
  }
  const ProviderStats& provider = device.provider;
  Json providerJson = nullptr;
  if (!provider.name.empty()) {
    providerJson = {{"name", provider.name},
                    {"notifications", provider.notifications},
                    {"queries", provider.queries},
                    {"threw", ThrewCount(provider.threw)},
                    {"threw_kinds", provider.threw},
                    {"notify_ns", DurationJson(provider.notify)},
                    {"query_ns", DurationJson(provider.query)}};
  }
  return {{"device",
           {{"keyHigh", static_cast<std::int32_t>(key >> 32)},
            {"keyLow", static_cast<std::int32_t>(key & 0xFFFFFFFFu)}}},
          {"lifetime_ns", device.lifetime},
          {"transitions", device.transitions},
          {"residency", ResidencyJson(device.residency, device.lifetime)},
          {"binding", binding},
          {"provider", providerJson}};
}

void JsonOut(const Stats& stats, const StatsOptions& options,
             std::ostream& out) {
  Json devices = Json::array();
  ForDevices(stats, options, [&](std::uint64_t key, const DeviceStats& device) {
    devices.push_back(DeviceJson(key, device));
  });
  std::int64_t total = 0;
  for (const auto& state : stats.overall) {
    total += state.second;
  }
  Json calls = Json::array();
  for (const auto& op : stats.calls) {
    calls.push_back({{"op", OperationName(op.first)},
                     {"count", op.second.count},
                     {"statuses", op.second.statuses},
                     {"threw", op.second.threw},
                     {"ns", DurationJson(op.second.ns)}});
  }
  Json threads = Json::array();
  for (const auto& thread : stats.threads) {
    threads.push_back({{"thread", thread.first}, {"calls", thread.second}});
  }
  const Json all = {
      {"record",
       {{"start_ns", stats.start},
        {"end_ns", stats.end},
        {"events", stats.events},
        {"warnings", stats.warnings}}},
      {"devices", devices},
      {"overall", {{"residency", ResidencyJson(stats.overall, total)}}},
      {"calls", calls},
      {"threads", threads}};
  out << all.dump() << '\n';
}

void Csv(const Stats& stats, const StatsOptions& options, std::ostream& out) {
  out << "table,keyHigh,keyLow,state,held_by,ns,share\n";
  const auto row = [&out](const char* table, const std::string& device,
                          const std::string& state, const std::string& holder,
                          std::int64_t ns, double share) {
    out << table << ',' << device << ',' << state << ',' << holder << ',' << ns
        << ',' << share << '\n';
  };
  ForDevices(stats, options, [&](std::uint64_t key, const DeviceStats& device) {
    const std::string name = Num(static_cast<std::int32_t>(key >> 32)) + "," +
                             Num(static_cast<std::int32_t>(key & 0xFFFFFFFFu));
    for (const auto& state : Timed(device.residency)) {
      row("residency", name, Num(state.first), "", state.second,
          Share(state.second, device.lifetime));
    }
    for (const auto& holder : Holders(device)) {
      row("binding", name, "", Holder(holder.first), holder.second,
          Share(holder.second, device.lifetime));
    }
  });
  std::int64_t total = 0;
  for (const auto& state : stats.overall) {
    total += state.second;
  }
  for (const auto& state : Timed(stats.overall)) {
    row("overall", ",", Num(state.first), "", state.second,
        Share(state.second, total));
  }
}

class StatsRenderer final : public RecordRenderer {
 public:
  StatsRenderer(StatsFormat chosen, const StatsOptions& counted,
                std::ostream& stream)
      : collector(counted), options(counted), format(chosen), out(stream) {}
  void Add(const Event& event, const Event*) override { collector.Add(event); }
  void Warn(const std::string& warning) override { collector.Warn(warning); }
  void Finish() override {
    RenderStats(collector.Finish(), options, format, out);
  }

 private:
  StatsCollector collector;
  const StatsOptions options;
  const StatsFormat format;
  std::ostream& out;
};

}  // namespace

std::unique_ptr<RecordRenderer> MakeStatsRenderer(const std::string& format,
                                                  const StatsOptions& options,
                                                  std::ostream& out) {
  const StatsFormat chosen = format == "json"  ? StatsFormat::kJson
                             : format == "csv" ? StatsFormat::kCsv
                                               : StatsFormat::kText;
  if (format != "text" && format != "json" && format != "csv") {
    return nullptr;
  }
  return std::unique_ptr<RecordRenderer>(
      new StatsRenderer(chosen, options, out));
}

bool ParseStatsTime(const std::string& text, std::int64_t& ns) {
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  const std::string unit(end);
  const long long scale = unit == "s"                    ? 1000000000LL
                          : unit == "ms"                 ? 1000000LL
                          : unit == "us"                 ? 1000LL
                          : unit == "ns" || unit.empty() ? 1LL
                                                         : 0LL;
  if (text.empty() || end == text.c_str() || scale == 0 || number < 0 ||
      number > std::numeric_limits<std::int64_t>::max() / scale) {
    return false;
  }
  ns = number * scale;
  return true;
}

bool ParseDeviceKey(const std::string& text, std::uint64_t& key) {
  const std::size_t comma = text.find(',');
  std::int32_t high = 0;
  std::int32_t low = 0;
  if (comma == std::string::npos ||
      !ParseScriptNumber(text.substr(0, comma), high) ||
      !ParseScriptNumber(text.substr(comma + 1), low)) {
    return false;
  }
  key = PackDeviceKey(high, low);
  return true;
}

void RenderStats(const Stats& stats, const StatsOptions& options,
                 StatsFormat format, std::ostream& out) {
  if (format == StatsFormat::kJson) {
    JsonOut(stats, options, out);
  } else if (format == StatsFormat::kCsv) {
    Csv(stats, options, out);
  } else {
    Text(stats, options, out);
  }
}

}  // namespace vekpm
