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

// kHeldByNone is the largest 64-bit value, outside the range of the 32-bit client ids, so it
// cannot be mistaken for one. Client 3 gives "client 3".
std::string Holder(std::int64_t holder) {
  return holder == kHeldByNone        ? "none"
         : holder == SYSTEM_CLIENT_ID ? "system"
                                      : "client " + Num(holder);
}

// Adds up a map's values. The overall residency has no lifetime of its own, so this sum serves as
// the whole its shares are taken of; DeviceJson uses it to count a provider's exceptions over all
// kinds.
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

// Calls each(key, ns, share of whole) for the entries with time.
template <class Map, class Each>
void ForShares(const Map& entries, std::int64_t whole, Each each) {
  for (const auto& [key, ns] : entries) {
    // A state or holder that was set and replaced at the same instant has 0 ns and is left out, in
    // all three formats alike. A whole of 0 gives a share of 0 instead of a division by zero.
    if (ns > 0) {
      each(key, ns,
           whole > 0 ? static_cast<double>(ns) / static_cast<double>(whole)
                     : 0.0);
    }
  }
}

// A text table: its title, then columns fitted to their widest cell, each
// aligned as `align` says ('l' or 'r'); the first row is the head.
struct Table {
  const char* title;
  std::string align;
  std::vector<Row> rows;
};

// Takes two passes, since a column's width is known only once every row has been measured. The
// widths are sized by `align`, so no row may have more cells than `align` has letters; a shorter
// row is fine. Widths count bytes, not characters.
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
    // Drops the padding after the last visible cell. For a line of blanks only, find_last_not_of
    // gives npos, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  }
}

// A row per entry with time: led by `lead` (a device's cells) on the first,
// by blanks on the others.
template <class Map, class Name>
void ShareRows(Table& table, Row lead, const Map& entries, std::int64_t whole,
               Name name) {
  // `lead` is this function's own copy and is captured by reference: the first row takes the
  // device's cells, then they are blanked for the rows after it. With no entry that has time, no
  // row is added, and the device is missing from that table.
  ForShares(entries, whole, [&](auto key, std::int64_t ns, double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", share);
    Row row = lead;
    row.insert(row.end(), {name(key), Num(ns), text});
    table.rows.push_back(std::move(row));
    std::fill(lead.begin(), lead.end(), "");
  });
}

// The cells are count, p50, p99 and maximum, an order that ProviderRow and the calls table rely
// on. Only the quantiles can be estimates: 256 durations still print plain, 257 put "~" before p50
// and p99, while count and maximum stay exact.
Row DurationCells(const Durations& durations) {
  const std::string estimated = durations.count > Durations::kExact ? "~" : "";
  return {Num(durations.count), estimated + Num(durations.Quantile(0.5)),
          estimated + Num(durations.Quantile(0.99)), Num(durations.max)};
}

Row ProviderRow(const std::string& device, const ProviderStats& provider) {
  Row row = {device, provider.name.empty() ? "none" : provider.name,
             Num(provider.notifications), Num(provider.queries),
             Kinds(provider.threw)};
  // Four cells for notify and four for query follow the five above: 13 in all, which must match
  // the providers table's head and its `align`.
  for (const Durations* durations : {&provider.notify, &provider.query}) {
    const Row cells = DurationCells(*durations);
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
  // In each table the letters of `align`, the cells of the head and the cells of every row must
  // agree in number and order. A new column means changing all three.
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
    ShareRows(residency, {name, Num(device.lifetime), Num(device.transitions)},
              device.residency, device.lifetime, Num);
    ShareRows(binding, {name, Num(device.lifetime)}, device.binding,
              device.lifetime, Holder);
    // Added for every device, even one that never had a provider or has no time in any state, so
    // this table lists devices the two above may leave out.
    providers.rows.push_back(ProviderRow(name, device.provider));
  }
  Table overall{
      "Overall: the lowest state of all devices, as the system side sees it",
      "rrr",
      {{"state", "ns", "share"}}};
  // There is no device to name, so the lead is empty and each row has just the three cells that
  // ShareRows adds.
  ShareRows(overall, {}, stats.overall, Total(stats.overall), Num);
  Table calls{"Calls: per operation",
              "lrlrrrr",
              {{"operation", "calls", "statuses", "threw", "p50 ns", "p99 ns",
                "max ns"}}};
  for (const auto& [op, call] : stats.calls) {
    // cells[0], the number of durations, is not used: the calls column shows call.count instead.
    const Row cells = DurationCells(call.ns);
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

// The CSV rows of the entries with time: a state goes in the state column,
// a holder in the held_by column.
template <class Map>
void CsvRows(const char* table, const std::string& device, const Map& entries,
             std::int64_t whole, bool holders, std::ostream& out) {
  // Exactly one of the state and held_by columns is filled, and the comma inside the middle piece
  // keeps the other one in place. State 2 of device 5,7 for 100 ns of 400 gives
  // "residency,5,7,2,,100,0.25"; client 3 as holder gives "binding,5,7,,client 3,100,0.25".
  ForShares(entries, whole, [&](auto key, std::int64_t ns, double share) {
    out << table << ',' << device << ','
        << (holders ? "," + Holder(key) : Num(key) + ",") << ',' << ns << ','
        << share << '\n';
  });
}

// Holds shares of time only: warnings, providers, calls and threads appear in the text and JSON
// formats, not here.
void Csv(const Stats& stats, std::ostream& out) {
  out << "table,keyHigh,keyLow,state,held_by,ns,share\n";
  for (const auto& [key, device] : stats.devices) {
    const Device id = DeviceOfKey(key);
    const std::string name = Num(id.keyHigh) + "," + Num(id.keyLow);
    CsvRows("residency", name, device.residency, device.lifetime, false, out);
    CsvRows("binding", name, device.binding, device.lifetime, true, out);
  }
  // The lone comma stands for an empty keyHigh and keyLow, so the overall rows have the same seven
  // columns as the device rows.
  CsvRows("overall", ",", stats.overall, Total(stats.overall), false, out);
}

// Estimated quantiles carry no mark here, unlike in the text tables; a reader can tell them by a
// count above Durations::kExact.
Json DurationJson(const Durations& durations) {
  return {{"count", durations.count},
          {"p50", durations.Quantile(0.5)},
          {"p99", durations.Quantile(0.99)},
          {"max", durations.max}};
}

template <class Map>
Json SharesJson(const Map& entries, std::int64_t whole, bool holders) {
  Json list = Json::array();
  ForShares(entries, whole, [&](auto key, std::int64_t ns, double share) {
    Json entry;
    // `holders` is a run-time flag, so both branches compile for either kind of map; a state's key
    // merely widens when passed to Holder. Holders come out as strings, states as numbers.
    if (holders) {
      entry["by"] = Holder(key);
    } else {
      entry["state"] = key;
    }
    entry["ns"] = ns;
    entry["share"] = share;
    list.push_back(std::move(entry));
  });
  return list;
}

Json DeviceJson(std::uint64_t key, const DeviceStats& device) {
  const ProviderStats& provider = device.provider;
  // Stays null for a device that never had a provider attached, which sets it apart from a
  // provider that was attached but never called.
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
          {"residency", SharesJson(device.residency, device.lifetime, false)},
          {"binding", SharesJson(device.binding, device.lifetime, true)},
          {"provider", providerJson}};
}

void JsonOut(const Stats& stats, std::ostream& out) {
  // The ordered JSON type keeps the keys in the order written here. The lists start as explicit
  // arrays, so a record without devices or calls still gives [] and not null.
  Json all = {
      {"record",
       {{"start_ns", stats.start},
        {"end_ns", stats.end},
        {"events", stats.events},
        {"warnings", stats.warnings}}},
      {"devices", Json::array()},
      {"overall",
       {{"residency", SharesJson(stats.overall, Total(stats.overall), false)}}},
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

using Render = void (*)(const Stats&, std::ostream&);

// Collects through Add and Warn and prints nothing until Finish, which should therefore come last.
// The stream is held by reference and must outlive the renderer.
class StatsRenderer final : public RecordRenderer {
 public:
  StatsRenderer(Render chosen, const StatsOptions& options,
                std::ostream& stream)
      : collector(options), render(chosen), out(stream) {}
  // The second event is ignored: the collector keeps the open calls itself and needs only the
  // events in record order.
  void Add(const Event& event, const Event*) override { collector.Add(event); }
  void Warn(const std::string& warning) override { collector.Warn(warning); }
  void Finish() override { render(collector.Finish(), out); }

 private:
  StatsCollector collector;
  const Render render;
  std::ostream& out;
};

}  // namespace

std::unique_ptr<RecordRenderer> MakeStatsRenderer(const std::string& format,
                                                  const StatsOptions& options,
                                                  std::ostream& out) {
  const std::map<std::string, Render> kRenders = {
      {"text", Text}, {"json", JsonOut}, {"csv", Csv}};
  const auto found = kRenders.find(format);
  return found == kRenders.end()
             ? nullptr
             : std::make_unique<StatsRenderer>(found->second, options, out);
}

// strtoll reads the number and leaves `end` at the rest, which must be exactly one of the units:
// "20us" leaves "us" and gives 20 * 1000 = 20000. "1.5s" leaves ".5s" and is refused, as is a
// space before the unit. `ns` is written only on success.
bool ParseStatsTime(const std::string& text, std::int64_t& ns) {
  const std::map<std::string, long long> kUnits = {
      {"", 1}, {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  const auto unit = kUnits.find(end);
  // Without the first test, "" or a bare "ms" would pass as 0, since the rest is a valid unit. The
  // limit is divided rather than the number multiplied, so the test itself cannot overflow: in
  // seconds, 9223372036 is the largest number accepted.
  if (end == text.c_str() || unit == kUnits.end() || number < 0 ||
      number > std::numeric_limits<std::int64_t>::max() / unit->second) {
    return false;
  }
  ns = number * unit->second;
  return true;
}

// Splits at the first comma: "5,7" gives "5" and "7", each read by ParseScriptNumber. Text without
// a comma is refused before any substr, and `key` is left alone unless both halves are numbers.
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

}  // namespace vekpm
