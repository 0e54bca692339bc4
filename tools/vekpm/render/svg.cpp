// SPDX-License-Identifier: Apache-2.0
// The timeline: each device's effective state over time as SVG, one lane a
// device, with the system state, attaches, detaches, exceptions and gaps in
// the record marked. Readable at any size: the axis is in human units with
// ticks, stretches too dense to draw mark by mark become a band with a
// count, and every text is placed only where it overlaps no other text or
// mark.
// Memory follows the picture, not the record: the axis is cut into columns
// narrower than a pixel, and a column keeps its count, its first and last
// change and at most kExact changes, all of them where it has no more.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vekpm/record/model.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/render.h"
#include "vekpm/render/svg_layout.h"

namespace vekpm {

namespace {

using namespace svg;  // NOLINT: the layout is this file's vocabulary

// A mark's series: its kind, and the device whose lane it sits on (or none:
// the system's row).
using MarkKey = std::tuple<std::string, bool, std::uint64_t>;

// A stretch too dense to draw: buckets [begin, end) and what happened
// there.
struct Band {
  std::size_t begin;
  std::size_t end;
  int count;
};

class Timeline final : public RecordRenderer {
 public:
  Timeline(const std::string& name, Axis axis, std::ostream& sink)
      : title(name), calls(axis == Axis::kCalls), out(sink) {}

  void Add(const Event& event, const Event* call) override;
  void Finish() override;

 private:
  void Put(Series& series, Point point);
  void Marks(const Event& result, const Event& call);
  void Mark(const std::string& kind, const Event& call, std::string label);

  double X(double value) const { return kLeft + kWidth * value / end; }
  std::size_t Bucket(double value) const {
    return static_cast<std::size_t>(std::min(kWidth - 1, X(value) - kLeft) /
                                    kBucket);
  }
  // Where a mark sits: its device lane's base line, or for a call that
  // names no device, the system's row below the lanes.
  double MarkRow(const MarkKey& key) const {
    const auto lane = laneTop.find(DeviceOfKey(std::get<2>(key)));
    return !std::get<1>(key)       ? bottom + 22
           : lane != laneTop.end() ? lane->second + kPlot + 6
                                   : kTop + kPlot + 6;
  }
  void Header();
  std::vector<Band> Density(const Series& series, bool first,
                            std::vector<bool>& dense) const;
  void DrawBands(const std::vector<Band>& bands, double y0, double y1,
                 const char* what);
  void Lane(const Device& device, const Series& series, double y);
  void DrawMarks();
  void DrawMark(const std::string& kind, const Point& mark, double row);
  void DrawAxis();

  const std::string title;
  const bool calls;
  std::ostream& out;
  ManagerModel model;
  double x = 0;  // the axis value of the event being added
  bool started = false;
  double start = 0;
  double width = 1;  // of a column
  double end = 0;
  std::int32_t low = 1;
  std::int32_t high = 1;
  std::map<Device, Series, DeviceOrder> steps;
  std::map<Device, std::string, DeviceOrder> providers;
  std::map<MarkKey, Series> marks;
  std::uint64_t added = 0;  // points
  // Drawing.
  Placer placer;
  std::map<Device, double, DeviceOrder> laneTop;
  double bottom = kTop;
};

void Timeline::Put(Series& series, Point point) {
  point.order = added++;
  const auto index = static_cast<std::int64_t>(point.x / width);
  if (series.empty() || series.back().index != index) {
    series.push_back({index, 0, {}});
  }
  Keep(series.back(), std::move(point));
}

void Timeline::Mark(const std::string& kind, const Event& call,
                    std::string label) {
  const bool device = call.device.has_value() && kind != "system";
  Put(marks[MarkKey{kind, device, device ? KeyOf(*call.device) : 0}],
      Point{x, 0, std::move(label), 0, 0});
}

// The marks a call's result makes: an exception, a system state, an
// attach (also one whose notification threw: the provider stays), a detach.
void Timeline::Marks(const Event& result, const Event& call) {
  const bool ok = result.status == STATUS_OK;
  const std::string system = "system " + std::to_string(Arg(call, "state"));
  if (result.threw) {
    // What a call that threw still did: the provider stays attached, and
    // the system state is set (the walk stopped where it threw).
    if (call.operation == Operation::kAttachProvider && call.device &&
        model.Devices().count(KeyOf(*call.device)) != 0) {
      Mark("attach", call, ArgText(call, "callback"));
    } else if (call.operation == Operation::kSetSystemState &&
               model.SystemSet()) {
      Mark("system", call, system);
    }
    Mark("threw", call,
         result.threw->kind.empty() ? result.threw->type : result.threw->kind);
  } else if (call.operation == Operation::kSetSystemState && ok) {
    Mark("system", call, system);
  } else if (call.operation == Operation::kAttachProvider && ok) {
    Mark("attach", call, ArgText(call, "callback"));
  } else if (call.operation == Operation::kDetachProvider && ok) {
    Mark("detach", call, "");
  }
}

void Timeline::Add(const Event& event, const Event* call) {
  if (calls) {
    x += event.kind == EventKind::kCall && event.depth == 0 ? 1 : 0;
  } else if (event.timeNs) {
    const double at = static_cast<double>(*event.timeNs);
    start = started ? start : at;
    started = true;
    x = std::max(x, at - start);
  }
  end = std::max(end, x);
  while (x >= width * kColumns) {
    width *= 2;
    for (auto& series : steps) {
      Halve(series.second);
    }
    for (auto& series : marks) {
      Halve(series.second);
    }
  }
  model.Apply(event, call);
  // A step for each device whose state the event changed.
  model.EachTouched([&](std::uint64_t key, const vek_model::Device& device) {
    Series& series = steps[DeviceOfKey(key)];
    if (series.empty() || series.back().kept.back().state != device.state) {
      Put(series, Point{x, device.state, "", 0, 0});
      low = std::min(low, device.state);
      high = std::max(high, device.state);
    }
    const std::string provider = model.ProviderName(device);
    if (!provider.empty()) {
      providers[DeviceOfKey(key)] = provider;
    }
  });
  if (event.kind == EventKind::kLost) {
    Put(marks[MarkKey{"lost", false, 0}], Point{x, 0, "", event.lostCount, 0});
  } else if (event.kind == EventKind::kResult && call != nullptr &&
             call->kind != EventKind::kCallback) {
    // What a callback threw is marked on the call it left.
    Marks(event, *call);
  }
}

void Timeline::Header() {
  static const double kBaselines[] = {20, 36, 50};
  const std::string lines[] = {
      title,
      "effective state per device (states " + std::to_string(low) + " to " +
          std::to_string(high) + "), by " + (calls ? "host call" : "time"),
      "dashed: system state; triangles: attach (green), detach (grey); red: "
      "an exception; shaded: too dense to draw, with its count"};
  for (int i = 0; i < 3; ++i) {
    placer.Text(out, {{10, kBaselines[i]}}, lines[i], i == 0 ? "#000" : "#555",
                i == 0 ? " font-size=\"11\"" : "");
    out << '\n';
  }
}

// Buckets of kBucket units where more than kDense things happen, joined
// into stretches: each is [first bucket, last bucket + 1) and its count.
// `first`: the series' first point counts (a step's first is no change).
std::vector<Band> Timeline::Density(const Series& series, bool first,
                                    std::vector<bool>& dense) const {
  std::vector<int> counts(static_cast<std::size_t>(kWidth / kBucket), 0);
  for (const Column& column : series) {
    counts[Bucket(column.kept.front().x)] += column.count;
  }
  if (!first && !series.empty()) {
    --counts[Bucket(series.front().kept.front().x)];
  }
  dense.assign(counts.size(), false);
  for (std::size_t b = 0; b < counts.size(); ++b) {
    dense[b] = counts[b] > kDense;
  }
  std::vector<Band> bands;
  for (std::size_t b = 0; b < counts.size();) {
    if (!dense[b]) {
      ++b;
      continue;
    }
    Band band{b, b, 0};
    // A quiet bucket between two dense ones joins them.
    while (band.end < counts.size() &&
           (dense[band.end] ||
            (band.end + 1 < counts.size() && dense[band.end + 1]))) {
      band.count += counts[band.end];
      dense[band.end] = true;
      ++band.end;
    }
    bands.push_back(band);
    b = band.end;
  }
  return bands;
}

// Each stretch as a band over what is drawn there, with its count inside
// if it fits and keeps off what is placed already.
void Timeline::DrawBands(const std::vector<Band>& bands, double y0, double y1,
                         const char* what) {
  for (const Band& band : bands) {
    const double x0 = kLeft + kBucket * static_cast<double>(band.begin);
    const double x1 = kLeft + kBucket * static_cast<double>(band.end);
    out << "<g class=\"band\" data-count=\"" << band.count << "\"><rect x=\""
        << Fixed(x0) << "\" y=\"" << Fixed(y0) << "\" width=\""
        << Fixed(x1 - x0) << "\" height=\"" << Fixed(y1 - y0)
        << "\" fill=\"#cfdcf2\"><title>" << band.count << ' ' << what
        << "</title></rect>";
    // The count with what it counts, or the bare count, whichever fits.
    for (const std::string& count : {std::to_string(band.count) + " " + what,
                                     std::to_string(band.count)}) {
      const double size = kCharWidth * static_cast<double>(count.size());
      if (x1 - x0 >= size + 4 &&
          placer.Text(out, {{(x0 + x1 - size) / 2, (y0 + y1) / 2 + 4}}, count,
                      "#123")) {
        break;
      }
    }
    placer.Take({x0, y0, x1, y1});
    out << "</g>\n";
  }
}

void Timeline::Lane(const Device& device, const Series& series, double y) {
  // States span the 32 bits: their distances are taken in doubles.
  const auto yOf = [&](std::int32_t state) {
    return y + 4 +
           kPlot * (static_cast<double>(high) - state) /
               (static_cast<double>(high) - low);
  };
  out << "<g class=\"device\" data-device=\"" << DeviceText(device) << "\">\n";
  placer.Text(out, {{10, y + 20}}, "device " + DeviceText(device), "#000");
  const auto provider = providers.find(device);
  if (provider != providers.end()) {
    placer.Text(out, {{10, y + 34}}, provider->second, "#2a2");
  }
  out << "<line x1=\"" << Fixed(kLeft) << "\" x2=\"" << Fixed(kLeft + kWidth)
      << "\" y1=\"" << Fixed(y + kPlot + 6) << "\" y2=\""
      << Fixed(y + kPlot + 6) << "\" stroke=\"#ddd\"/>\n";
  std::vector<bool> dense;
  const std::vector<Band> bands = Density(series, false, dense);
  const std::vector<const Point*> points = Points(series);
  // The steps, but none inside a band: the band stands for them.
  std::string states;
  double lastY = yOf(points.front()->state);
  std::string drawn = Fixed(X(points.front()->x)) + "," + Fixed(lastY);
  for (std::size_t i = 0; i < points.size(); ++i) {
    states += (i == 0 ? "" : " ") + std::to_string(points[i]->state);
    if (i == 0 || (dense[Bucket(points[i]->x)] && i + 1 < points.size() &&
                   dense[Bucket(points[i + 1]->x)])) {
      continue;
    }
    const double px = X(points[i]->x);
    const double py = yOf(points[i]->state);
    drawn += " " + Fixed(px) + "," + Fixed(lastY) + " " + Fixed(px) + "," +
             Fixed(py);
    lastY = py;
  }
  drawn += " " + Fixed(kLeft + kWidth) + "," + Fixed(lastY);
  out << "<polyline class=\"state\" data-states=\"" << states << "\" points=\""
      << drawn << "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>\n";
  DrawBands(bands, y + 2, y + kPlot + 6, "changes");
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0 && dense[Bucket(points[i]->x)]) {
      continue;
    }
    const double px = X(points[i]->x) + 2;
    const double py = yOf(points[i]->state);
    if (placer.Text(out, {{px, py - 2}, {px, py + 12}},
                    std::to_string(points[i]->state), "#1f5fbf")) {
      out << '\n';
    }
  }
  out << "</g>\n";
}

void Timeline::DrawMarks() {
  // The system state and exceptions where too many are close: a band, with
  // their count (the system's in a row of its own below the lanes).
  std::map<MarkKey, std::vector<bool>> dense;
  for (const auto& series : marks) {
    const std::string& kind = std::get<0>(series.first);
    const bool system = kind == "system";
    if (system || kind == "threw") {
      const double row = system ? bottom + 8 : MarkRow(series.first);
      DrawBands(Density(series.second, true, dense[series.first]), row - 6,
                row + (system ? 8 : 6),
                system ? "system states" : "exceptions");
    }
  }
  // The marks in the order they happened.
  std::vector<std::pair<const Point*, const MarkKey*>> all;
  for (const auto& series : marks) {
    for (const Point* point : Points(series.second)) {
      all.emplace_back(point, &series.first);
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first->order < b.first->order;
  });
  for (const auto& mark : all) {
    const auto hidden = dense.find(*mark.second);
    if (hidden == dense.end() || !hidden->second[Bucket(mark.first->x)]) {
      DrawMark(std::get<0>(*mark.second), *mark.first, MarkRow(*mark.second));
    }
  }
}

void Timeline::DrawMark(const std::string& kind, const Point& mark,
                        double row) {
  const double mx = X(mark.x);
  if (kind == "system" || kind == "lost") {
    // The system state: a dashed line across the lanes, its label below
    // them. A gap in the record: a dotted line, its count in the title.
    const bool lost = kind == "lost";
    out << "<g class=\"mark " << kind << "\"><line x1=\"" << Fixed(mx)
        << "\" x2=\"" << Fixed(mx) << "\" y1=\"" << Fixed(kTop) << "\" y2=\""
        << Fixed(bottom) << "\" stroke=\"" << (lost ? "#888" : "#b05000")
        << "\" stroke-dasharray=\"" << (lost ? "1 3\">" : "4 3\"/>");
    if (lost) {
      out << "<title>" << LostText(mark.lost) << "</title></line>";
    } else {
      placer.Text(out, {{mx + 2, bottom + 13}}, mark.label, "#b05000");
    }
    out << "</g>\n";
    return;
  }
  // Attach, detach and exceptions sit on the lane's base line, below the
  // states; their labels go beside them where there is room.
  const Box box{mx - 5, row - 5, mx + 5, row + 6};
  if (!placer.Free(box)) {
    return;  // hidden by the mark before it
  }
  placer.Take(box);
  const bool attach = kind == "attach";
  const double tip = kind == "threw" ? 0 : attach ? -5 : 5;
  out << "<g class=\"mark " << kind << "\">";
  if (kind == "threw") {
    out << "<circle cx=\"" << Fixed(mx) << "\" cy=\"" << Fixed(row)
        << "\" r=\"4\" fill=\"#d00\"><title>" << Escaped(mark.label)
        << "</title></circle>";
  } else {
    out << "<polygon points=\"" << Fixed(mx - 5) << "," << Fixed(row - tip)
        << " " << Fixed(mx + 5) << "," << Fixed(row - tip) << " " << Fixed(mx)
        << "," << Fixed(row + tip) << "\" fill=\"" << (attach ? "#2a2" : "#888")
        << "\"/>";
  }
  if (kind != "detach") {
    placer.Text(out, {{mx + 6, row + 12}, {mx + 6, row + 4}}, mark.label,
                attach ? "#2a2" : "#d00");
  }
  out << "</g>\n";
}

void Timeline::DrawAxis() {
  const double y = bottom + 28;
  out << "<g class=\"axis\"><line x1=\"" << Fixed(kLeft) << "\" x2=\""
      << Fixed(kLeft + kWidth) << "\" y1=\"" << Fixed(y) << "\" y2=\""
      << Fixed(y) << "\" stroke=\"#333\"/>\n";
  const double step = NiceStep(end, 8);
  for (double tick = 0; tick <= end * (1 + 1e-9); tick += step) {
    const double tx = X(tick);
    out << "<line x1=\"" << Fixed(tx) << "\" x2=\"" << Fixed(tx) << "\" y1=\""
        << Fixed(y) << "\" y2=\"" << Fixed(y + 4) << "\" stroke=\"#333\"/>";
    const std::string text =
        calls ? std::to_string(std::llround(tick)) : TimeText(tick, step);
    placer.Text(
        out, {{tx - kCharWidth * static_cast<double>(text.size()) / 2, y + 16}},
        text, "#333");
    out << '\n';
  }
  placer.Text(out, {{10, y + 16}}, calls ? "host calls" : "time", "#333");
  out << "</g>\n";
}

void Timeline::Finish() {
  end = end <= 0 ? 1 : end;
  if (low == high) {
    --low;  // both are 1: the range starts at 1 either way
  }
  const double height =
      kTop +
      kLane * static_cast<double>(std::max<std::size_t>(steps.size(), 1)) + 64;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
      << Fixed(kLeft + kWidth + 40) << "\" height=\"" << Fixed(height)
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  Header();
  double y = kTop;
  for (const auto& entry : steps) {
    laneTop[entry.first] = y;
    y += kLane;
  }
  bottom = y;
  // Marks first, so that the states' labels keep off them.
  DrawMarks();
  for (const auto& entry : steps) {
    Lane(entry.first, entry.second, laneTop[entry.first]);
  }
  DrawAxis();
  out << "</svg>\n";
}

}  // namespace

std::unique_ptr<RecordRenderer> MakeTimelineRenderer(const std::string& title,
                                                     Axis axis,
                                                     std::ostream& out) {
  return std::make_unique<Timeline>(title, axis, out);
}

}  // namespace vekpm
