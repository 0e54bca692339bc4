// SPDX-License-Identifier: Apache-2.0
// The timeline: each device's effective state over time as SVG, one lane a
// device, with the system state, attaches, detaches, exceptions and gaps in
// the record marked. Readable at any size: the axis is in human units with
// ticks, stretches too dense to draw mark by mark become a band with a
// count, and every text is placed only where it overlaps no other text or
// mark, its box estimated from kCharWidth (as the tests do).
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

namespace vekpm {

namespace {

// Geometry, in SVG units. Text is 11 units high; the width of a character
// is taken as kCharWidth.
constexpr double kLeft = 150;
constexpr double kWidth = 760;
constexpr double kTop = 56;
constexpr double kLane = 64;
constexpr double kPlot = 34;  // the height the states use in a lane
constexpr double kFont = 11;
constexpr double kCharWidth = 6.6;
// A stretch with more than kDense changes in kBucket units of width is
// drawn as a band.
constexpr double kBucket = 8;
constexpr int kDense = 3;
// Columns of the axis: more than pixels, so that a column never spans two.
constexpr double kColumns = 2048;
constexpr int kExact = 3;

// A change of state, or a mark: where, and what it says.
struct Point {
  double x;  // in axis units (ns since the first event, or host calls)
  std::int32_t state = 0;
  std::string label;
  std::int64_t lost = 0;  // a lost mark: the events it stands for
};

struct Column {
  std::int64_t index;
  int count = 0;
  std::vector<Point> kept;  // in order; every point while count <= kExact
};

// Adds `point` to its column; beyond kExact the middle points go, and what
// they count is added to the last.
void Keep(Column& column, Point point) {
  if (++column.count > kExact || column.kept.size() >= kExact) {
    for (std::size_t i = 1; i < column.kept.size(); ++i) {
      point.lost += column.kept[i].lost;
    }
    column.kept.resize(std::min<std::size_t>(column.kept.size(), 1));
  }
  column.kept.push_back(std::move(point));
}

using Series = std::vector<Column>;

// The series on columns twice as wide.
void Halve(Series& series) {
  Series halved;
  for (Column& column : series) {
    column.index /= 2;
    if (halved.empty() || halved.back().index != column.index) {
      halved.push_back(std::move(column));
      continue;
    }
    const int count = halved.back().count + column.count;
    for (Point& point : column.kept) {
      Keep(halved.back(), std::move(point));
    }
    halved.back().count = count;
  }
  series = std::move(halved);
}

std::vector<const Point*> Points(const Series& series) {
  std::vector<const Point*> points;
  for (const Column& column : series) {
    for (const Point& point : column.kept) {
      points.push_back(&point);
    }
  }
  return points;
}

// A mark's series: its kind, and the device whose lane it sits on (or none:
// the system's row).
using MarkKey = std::tuple<std::string, bool, std::uint64_t>;

std::string Fixed(double value) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << value;
  return text.str();
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c == '<'   ? "&lt;"
           : c == '>' ? "&gt;"
           : c == '&' ? "&amp;"
           : c == '"' ? "&quot;"
                      : std::string(1, c);
  }
  return out;
}

struct Box {
  double x0, y0, x1, y1;
  bool Overlaps(const Box& o) const {
    return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
  }
};

// The texts and marks placed so far; a text goes only where it overlaps
// none of them.
class Placer {
 public:
  bool Free(const Box& box) const {
    if (box.x0 < 0 || box.x1 > kLeft + kWidth + 40) {
      return false;  // off the picture
    }
    // Only the boxes in the rows of cells it spans can overlap it.
    for (long row = Row(box.y0); row <= Row(box.y1); ++row) {
      const auto cell = rows.find(row);
      for (std::size_t i = 0; cell != rows.end() && i < cell->second.size();
           ++i) {
        if (boxes[cell->second[i]].Overlaps(box)) {
          return false;
        }
      }
    }
    return true;
  }
  void Take(const Box& box) {
    for (long row = Row(box.y0); row <= Row(box.y1); ++row) {
      rows[row].push_back(boxes.size());
    }
    boxes.push_back(box);
  }
  // Writes `text` at the first of `spots` where it fits; false if none.
  bool Text(std::ostream& out,
            const std::vector<std::pair<double, double>>& spots,
            const std::string& text, const char* fill, const char* extra = "") {
    for (const auto& spot : spots) {
      const Box box{spot.first, spot.second - kFont,
                    spot.first + kCharWidth * static_cast<double>(text.size()),
                    spot.second + 3};
      if (Free(box)) {
        Take(box);
        out << "<text x=\"" << Fixed(spot.first) << "\" y=\""
            << Fixed(spot.second) << "\" fill=\"" << fill << "\"" << extra
            << ">" << Escaped(text) << "</text>";
        return true;
      }
    }
    return false;
  }

 private:
  // Boxes are indexed by rows of cells a lane's height apart, so that a
  // drawing of many lanes checks each text against its neighbours only.
  static long Row(double y) { return static_cast<long>(std::floor(y / kLane)); }

  std::vector<Box> boxes;
  std::map<long, std::vector<std::size_t>> rows;
};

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
  // Drawing.
  Placer placer;
  std::map<Device, double, DeviceOrder> laneTop;
  double bottom = kTop;
};

void Timeline::Put(Series& series, Point point) {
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
      Point{x, 0, std::move(label), 0});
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
  for (const std::uint64_t key : model.Touched()) {
    const auto device = model.Devices().find(key);
    if (device == model.Devices().end()) {
      continue;
    }
    const std::int32_t state = device->second.state;
    Series& series = steps[DeviceOfKey(key)];
    if (series.empty() || series.back().kept.back().state != state) {
      Put(series, Point{x, state, "", 0});
      low = std::min(low, state);
      high = std::max(high, state);
    }
    const std::string provider = model.ProviderName(device->second);
    if (!provider.empty()) {
      providers[DeviceOfKey(key)] = provider;
    }
  }
  if (event.kind == EventKind::kLost) {
    Put(marks[MarkKey{"lost", false, 0}], Point{x, 0, "", event.lostCount});
  } else if (event.kind == EventKind::kResult && call != nullptr &&
             call->kind != EventKind::kCallback) {
    // What a callback threw is marked on the call it left.
    Marks(event, *call);
  }
}

void Timeline::Header() {
  placer.Text(out, {{10, 20}}, title, "#000", " font-size=\"11\"");
  out << '\n';
  placer.Text(out, {{10, 36}},
              "effective state per device (states " + std::to_string(low) +
                  " to " + std::to_string(high) + "), by " +
                  (calls ? "host call" : "time"),
              "#555");
  out << '\n';
  placer.Text(out, {{10, 50}},
              "dashed: system state; triangles: attach (green), detach "
              "(grey); red: an exception; shaded: too dense to draw, with "
              "its count",
              "#555");
  out << '\n';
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
  // The marks in the order they happened; at one place an exception comes
  // after what the call did.
  std::vector<std::pair<const Point*, const MarkKey*>> all;
  for (const auto& series : marks) {
    for (const Point* point : Points(series.second)) {
      all.emplace_back(point, &series.first);
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first->x < b.first->x;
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

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks.
double NiceStep(double range, int count) {
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (factor * power >= raw) {
      return factor * power;
    }
  }
  return 10 * power;
}

// A time in nanoseconds in the unit that suits `scale`.
std::string TimeText(double ns, double scale) {
  static const std::pair<double, const char*> kUnits[] = {
      {1e9, "s"}, {1e6, "ms"}, {1e3, "us"}, {1, "ns"}};
  for (const auto& unit : kUnits) {
    if (scale >= unit.first || unit.first == 1) {
      std::ostringstream text;
      text << ns / unit.first << ' ' << unit.second;
      return text.str();
    }
  }
  return "";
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
