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
using Row = std::vector<std::string>;

std::string Num(std::int64_t value) { return std::to_string(value); }

std::string Holder(std::int64_t holder) {
  return holder == kHeldByNone        ? "none"
         : holder == SYSTEM_CLIENT_ID ? "system"
                                      : "client " + Num(holder);
}

template <class Map>
std::int64_t Total(const Map& entries) {
  std::int64_t total = 0;
  for (const auto& entry : entries) {
    total += entry.second;
  }
  return total;
}

// "-" for none, else each name and its count.
std::string Kinds(const std::map<std::string, std::int64_t>& kinds) {
  std::string text;
  for (const auto& kind : kinds) {
    text += (text.empty() ? "" : " ") + kind.first + " " + Num(kind.second);
  }
  return text.empty() ? "-" : text;
}

// One entry with time of a residency or a binding: a state or a holder, by
// its key and its name, its ns and its share of the whole. The text, CSV
// and JSON forms all list these rows.
struct Slice {
  std::int64_t key;
  std::string name;
  std::int64_t ns;
  double share;
};

template <class Key>
std::vector<Slice> Slices(const std::map<Key, std::int64_t>& entries,
                          std::int64_t whole,
                          std::string (*name)(std::int64_t)) {
  std::vector<Slice> slices;
  for (const auto& entry : entries) {
    if (entry.second > 0) {
      slices.push_back({entry.first, name(entry.first), entry.second,
                        whole > 0 ? static_cast<double>(entry.second) /
                                        static_cast<double>(whole)
                                  : 0.0});
    }
  }
  return slices;
}

std::vector<Slice> Residency(const DeviceStats& device) {
  return Slices(device.residency, device.lifetime, Num);
}
// The system first, then the clients by id, then none.
std::vector<Slice> Binding(const DeviceStats& device) {
  return Slices(device.binding, device.lifetime, Holder);
}
std::vector<Slice> Overall(const Stats& stats) {
  return Slices(stats.overall, Total(stats.overall), Num);
}

// A text table: its title, then columns fitted to their widest cell, each
// aligned as `align` says ('l' or 'r'); the first row is the head.
struct Table {
  const char* title;
  std::string align;
  std::vector<Row> rows;
};

void Print(const Table& table, std::ostream& out) {
  out << '\n' << table.title << '\n';
  std::vector<std::size_t> widths(table.align.size(), 0);
  for (const Row& row : table.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  for (const Row& row : table.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string pad(widths[i] - row[i].size(), ' ');
      line += "  " + (table.align[i] == 'r' ? pad + row[i] : row[i] + pad);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  }
}

// A row per slice, led by `lead` (a device's cells) on the first and by
// blanks on the others.
void SliceRows(Table& table, Row lead, const std::vector<Slice>& slices) {
  for (const Slice& slice : slices) {
    char share[32];
    std::snprintf(share, sizeof share, "%.4f", slice.share);
    Row row = lead;
    row.insert(row.end(), {slice.name, Num(slice.ns), share});
    table.rows.push_back(std::move(row));
    std::fill(lead.begin(), lead.end(), "");
  }
}

Row DurationCells(const DurationSummary& summary) {
  const std::string estimated = summary.exact ? "" : "~";
  return {Num(summary.count), estimated + Num(summary.p50),
          estimated + Num(summary.p99), Num(summary.max)};
}

Row ProviderRow(const std::string& device, const ProviderStats& provider) {
  Row row = {device, provider.name.empty() ? "none" : provider.name,
             Num(provider.notifications), Num(provider.queries),
             Kinds(provider.threw)};
  for (const Durations* durations : {&provider.notify, &provider.query}) {
    const Row cells = DurationCells(durations->Summary());
    row.insert(row.end(), cells.begin(), cells.end());
  }
  return row;
}

void Text(const Stats& stats, std::ostream& out) {
  out << "vekpm stats: " << stats.events << " events over "
      << stats.end - stats.start << " ns\n";
  for (const std::string& warning : stats.warnings) {
    out << "warning: " << warning << '\n';
  }
  Table residency{
      "Residency: the time each device spent in each effective state",
      "lrrrrr",
      {{"device", "lifetime ns", "transitions", "state", "ns", "share"}}};
  Table binding{
      "Held by: the request that held each device's state (the lowest below "
      "the ceiling;\nof equal requests the oldest holds; none: no request "
      "held it)",
      "lrlrr",
      {{"device", "lifetime ns", "held by", "ns", "share"}}};
  Table providers{
      "Providers: callbacks per device (~: estimated, see docs/vekpm.md)",
      "llrrlrrrrrrrr",
      {{"device", "provider", "notified", "queried", "threw", "notify n",
        "p50 ns", "p99 ns", "max ns", "query n", "p50 ns", "p99 ns",
        "max ns"}}};
  for (const auto& [key, device] : stats.devices) {
    const std::string name = DeviceText(DeviceOfKey(key));
    SliceRows(residency, {name, Num(device.lifetime), Num(device.transitions)},
              Residency(device));
    SliceRows(binding, {name, Num(device.lifetime)}, Binding(device));
    providers.rows.push_back(ProviderRow(name, device.provider));
  }
  Table overall{
      "Overall: the lowest state of all devices, as the system side sees it",
      "rrr",
      {{"state", "ns", "share"}}};
  SliceRows(overall, {}, Overall(stats));
  Table calls{"Calls: per operation",
              "lrlrrrr",
              {{"operation", "calls", "statuses", "threw", "p50 ns", "p99 ns",
                "max ns"}}};
  for (const auto& [op, call] : stats.calls) {
    const Row cells = DurationCells(call.ns.Summary());
    calls.rows.push_back({OperationName(op), Num(call.count),
                          Kinds(call.statuses), Num(call.threw), cells[1],
                          cells[2], cells[3]});
  }
  Table threads{"Threads: calls made by each", "rr", {{"thread", "calls"}}};
  for (const auto& [thread, count] : stats.threads) {
    threads.rows.push_back({Num(thread), Num(count)});
  }
  for (const Table* table :
       {&residency, &binding, &providers, &overall, &calls, &threads}) {
    Print(*table, out);
  }
}

// The CSV rows of `slices`: a state goes in the state column, a holder in
// the held_by column.
void CsvRows(const char* table, const std::string& device,
             const std::vector<Slice>& slices, bool holders,
             std::ostream& out) {
  for (const Slice& slice : slices) {
    out << table << ',' << device << ','
        << (holders ? "," + slice.name : slice.name + ",") << ',' << slice.ns
        << ',' << slice.share << '\n';
  }
}

void Csv(const Stats& stats, std::ostream& out) {
  out << "table,keyHigh,keyLow,state,held_by,ns,share\n";
  for (const auto& [key, device] : stats.devices) {
    const Device id = DeviceOfKey(key);
    const std::string name = Num(id.keyHigh) + "," + Num(id.keyLow);
    CsvRows("residency", name, Residency(device), false, out);
    CsvRows("binding", name, Binding(device), true, out);
  }
  CsvRows("overall", ",", Overall(stats), false, out);
}

Json DurationJson(const Durations& durations) {
  const DurationSummary summary = durations.Summary();
  return {{"count", summary.count},
          {"p50", summary.p50},
          {"p99", summary.p99},
          {"max", summary.max}};
}

Json SlicesJson(const std::vector<Slice>& slices, bool holders) {
  Json list = Json::array();
  for (const Slice& slice : slices) {
    Json entry;
    if (holders) {
      entry["by"] = slice.name;
    } else {
      entry["state"] = slice.key;
    }
    entry["ns"] = slice.ns;
    entry["share"] = slice.share;
    list.push_back(std::move(entry));
  }
  return list;
}

Json DeviceJson(std::uint64_t key, const DeviceStats& device) {
  const ProviderStats& provider = device.provider;
  Json providerJson = nullptr;
  if (!provider.name.empty()) {
    providerJson = {{"name", provider.name},
                    {"notifications", provider.notifications},
                    {"queries", provider.queries},
                    {"threw", Total(provider.threw)},
                    {"threw_kinds", provider.threw},
                    {"notify_ns", DurationJson(provider.notify)},
                    {"query_ns", DurationJson(provider.query)}};
  }
  const Device id = DeviceOfKey(key);
  return {{"device", {{"keyHigh", id.keyHigh}, {"keyLow", id.keyLow}}},
          {"lifetime_ns", device.lifetime},
          {"transitions", device.transitions},
          {"residency", SlicesJson(Residency(device), false)},
          {"binding", SlicesJson(Binding(device), true)},
          {"provider", providerJson}};
}

void JsonOut(const Stats& stats, std::ostream& out) {
  Json all = {{"record",
               {{"start_ns", stats.start},
                {"end_ns", stats.end},
                {"events", stats.events},
                {"warnings", stats.warnings}}},
              {"devices", Json::array()},
              {"overall", {{"residency", SlicesJson(Overall(stats), false)}}},
              {"calls", Json::array()},
              {"threads", Json::array()}};
  for (const auto& [key, device] : stats.devices) {
    all["devices"].push_back(DeviceJson(key, device));
  }
  for (const auto& [op, call] : stats.calls) {
    all["calls"].push_back({{"op", OperationName(op)},
                            {"count", call.count},
                            {"statuses", call.statuses},
                            {"threw", call.threw},
                            {"ns", DurationJson(call.ns)}});
  }
  for (const auto& [thread, count] : stats.threads) {
    all["threads"].push_back({{"thread", thread}, {"calls", count}});
  }
  out << all.dump() << '\n';
}

class StatsRenderer final : public RecordRenderer {
 public:
  StatsRenderer(StatsFormat chosen, const StatsOptions& options,
                std::ostream& stream)
      : collector(options), format(chosen), out(stream) {}
  void Add(const Event& event, const Event*) override { collector.Add(event); }
  void Warn(const std::string& warning) override { collector.Warn(warning); }
  void Finish() override { RenderStats(collector.Finish(), format, out); }

 private:
  StatsCollector collector;
  const StatsFormat format;
  std::ostream& out;
};

}  // namespace

std::unique_ptr<RecordRenderer> MakeStatsRenderer(const std::string& format,
                                                  const StatsOptions& options,
                                                  std::ostream& out) {
  const std::map<std::string, StatsFormat> kFormats = {
      {"text", StatsFormat::kText},
      {"json", StatsFormat::kJson},
      {"csv", StatsFormat::kCsv}};
  const auto found = kFormats.find(format);
  return found == kFormats.end()
             ? nullptr
             : std::make_unique<StatsRenderer>(found->second, options, out);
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

void RenderStats(const Stats& stats, StatsFormat format, std::ostream& out) {
  if (format == StatsFormat::kJson) {
    JsonOut(stats, out);
  } else if (format == StatsFormat::kCsv) {
    Csv(stats, out);
  } else {
    Text(stats, out);
  }
}

}  // namespace vekpm
