// SPDX-License-Identifier: Apache-2.0
// The timeline: each device's effective state over time as SVG, one lane a
// device, with the system state, attaches, detaches, exceptions and gaps in
// the record marked.
// Readable at any size: the axis is in human units with ticks, stretches
// too dense to draw mark by mark become a band with a count, and every text
// is placed only where it overlaps no other text or mark.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "vekpm/record/model.h"
#include "vekpm/render/record_render.h"
#include "vekpm/render/svg_data.h"
#include "vekpm/render/svg_layout.h"
#include "vekpm/render/words.h"

namespace vekpm {

namespace {

using namespace svg;  // NOLINT: the layout is this file's vocabulary

// A stretch too dense to draw: buckets [begin, end) and what happened
// there.
struct Band {
  std::size_t begin;
  std::size_t end;
  int count;
};

class Drawing {
 public:
  Drawing(const Timeline& data, bool callAxis, std::ostream& sink)
      : line(data), calls(callAxis), out(sink) {}

  void Draw(const std::string& title);

 private:
  double X(double value) const { return kLeft + kWidth * value / line.end; }
  int Bucket(double value) const {
    return static_cast<int>(std::min(kWidth - 1, X(value) - kLeft) / kBucket);
  }
  double LaneY(const Device& device) const {
    const auto found = laneTop.find(device);
    return found == laneTop.end() ? kTop : found->second;
  }
  // Where a mark sits: its device lane's base line, or for a call that
  // names no device, the system's row below the lanes.
  double MarkRow(const Mark& mark) const {
    return mark.hasDevice ? LaneY(mark.device) + kPlot + 6 : bottom + 22;
  }
  void Header(const std::string& title);
  void Lane(const Device& device, const std::vector<Point>& points, double y);
  std::vector<Band> Density(const std::vector<double>& xs,
                            std::vector<bool>& dense) const;
  void DrawBands(const std::vector<Band>& bands, double y0, double y1,
                 const char* what);
  std::map<double, std::vector<bool>> ThrewBands();
  void Marks();
  void DrawAxis();

  const Timeline& line;
  const bool calls;
  std::ostream& out;
  Placer placer;
  std::map<Device, double, DeviceOrder> laneTop;
  double bottom = kTop;
};

void Drawing::Header(const std::string& title) {
  placer.Text(out, {{10, 20}}, title, "#000", " font-size=\"11\"");
  out << '\n';
  placer.Text(out, {{10, 36}},
              "effective state per device (states " + std::to_string(line.low) +
                  " to " + std::to_string(line.high) + "), by " +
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
std::vector<Band> Dense(const std::vector<int>& counts,
                        std::vector<bool>& dense) {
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

std::vector<Band> Drawing::Density(const std::vector<double>& xs,
                                   std::vector<bool>& dense) const {
  std::vector<int> counts(static_cast<std::size_t>(kWidth / kBucket), 0);
  for (const double x : xs) {
    ++counts[static_cast<std::size_t>(Bucket(x))];
  }
  return Dense(counts, dense);
}

// Each stretch as a band over what is drawn there, with its count inside
// if it fits and keeps off what is placed already.
void Drawing::DrawBands(const std::vector<Band>& bands, double y0, double y1,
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

void Drawing::Lane(const Device& device, const std::vector<Point>& points,
                   double y) {
  // States span the 32 bits: their distances are taken in doubles.
  const auto yOf = [&](std::int32_t state) {
    return y + 4 +

           kPlot * (static_cast<double>(line.high) - state) /
               (static_cast<double>(line.high) - line.low);
  };
  out << "<g class=\"device\" data-device=\"" << DeviceText(device) << "\">\n";
  std::string name = "device " + DeviceText(device);
  placer.Text(out, {{10, y + 20}}, name, "#000");
  const auto provider = line.providers.find(device);
  if (provider != line.providers.end()) {
    placer.Text(out, {{10, y + 34}}, provider->second, "#2a2");
  }
  out << "<line x1=\"" << Fixed(kLeft) << "\" x2=\"" << Fixed(kLeft + kWidth)
      << "\" y1=\"" << Fixed(y + kPlot + 6) << "\" y2=\""
      << Fixed(y + kPlot + 6) << "\" stroke=\"#ddd\"/>\n";
  std::vector<double> xs;
  for (std::size_t i = 1; i < points.size(); ++i) {
    xs.push_back(points[i].x);
  }
  std::vector<bool> dense;
  const std::vector<Band> bands = Density(xs, dense);
  // The steps, but none inside a band: the band stands for them.
  std::string drawn;
  std::string states;
  double lastY = yOf(points.front().state);
  drawn = Fixed(X(points.front().x)) + "," + Fixed(lastY);
  for (std::size_t i = 0; i < points.size(); ++i) {
    states += (i == 0 ? "" : " ") + std::to_string(points[i].state);
    if (i == 0 || (dense[static_cast<std::size_t>(Bucket(points[i].x))] &&
                   i + 1 < points.size() &&
                   dense[static_cast<std::size_t>(Bucket(points[i + 1].x))])) {
      continue;
    }
    const double px = X(points[i].x);
    const double py = yOf(points[i].state);
    drawn += " " + Fixed(px) + "," + Fixed(lastY) + " " + Fixed(px) + "," +
             Fixed(py);
    lastY = py;
  }
  drawn += " " + Fixed(kLeft + kWidth) + "," + Fixed(lastY);
  out << "<polyline class=\"state\" data-states=\"" << states << "\" points=\""
      << drawn << "\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>\n";
  DrawBands(bands, y + 2, y + kPlot + 6, "changes");
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0 && dense[static_cast<std::size_t>(Bucket(points[i].x))]) {
      continue;
    }
    const double px = X(points[i].x) + 2;
    const double py = yOf(points[i].state);
    if (placer.Text(out, {{px, py - 2}, {px, py + 12}},
                    std::to_string(points[i].state), "#1f5fbf")) {
      out << '\n';
    }
  }
  out << "</g>\n";
}

// Exceptions where too many are close are a band per row, with their
// count; returns each row's dense buckets.
std::map<double, std::vector<bool>> Drawing::ThrewBands() {
  std::map<double, std::vector<double>> threwXs;
  for (const Mark& mark : line.marks) {
    if (mark.kind == "threw") {
      threwXs[MarkRow(mark)].push_back(mark.x);
    }
  }
  std::map<double, std::vector<bool>> dense;
  for (const auto& row : threwXs) {
    DrawBands(Density(row.second, dense[row.first]), row.first - 6,
              row.first + 6, "exceptions");
  }
  return dense;
}

void Drawing::Marks() {
  // The system state: a dashed line across the lanes each time it is set,
  // and its label in a row of its own below them.
  std::vector<double> systemXs;
  for (const Mark& mark : line.marks) {
    if (mark.kind == "system") {
      systemXs.push_back(mark.x);
    }
  }
  std::vector<bool> dense;
  DrawBands(Density(systemXs, dense), bottom + 2, bottom + 16, "system states");
  const std::map<double, std::vector<bool>> threwDense = ThrewBands();
  for (const Mark& mark : line.marks) {
    const double mx = X(mark.x);
    if (mark.kind == "system") {
      if (dense[static_cast<std::size_t>(Bucket(mark.x))]) {
        continue;
      }
      out << "<g class=\"mark system\"><line x1=\"" << Fixed(mx) << "\" x2=\""
          << Fixed(mx) << "\" y1=\"" << Fixed(kTop) << "\" y2=\""
          << Fixed(bottom)
          << "\" stroke=\"#b05000\" stroke-dasharray=\"4 3\"/>";
      placer.Text(out, {{mx + 2, bottom + 13}}, mark.label, "#b05000");
      out << "</g>\n";
      continue;
    }
    if (mark.kind == "lost") {
      // Where the record has a gap: a dotted line across the lanes, its
      // count in the line's title.
      out << "<g class=\"mark lost\"><line x1=\"" << Fixed(mx) << "\" x2=\""
          << Fixed(mx) << "\" y1=\"" << Fixed(kTop) << "\" y2=\""
          << Fixed(bottom)
          << "\" stroke=\"#888\" stroke-dasharray=\"1 3\"><title>"
          << Escaped(mark.label) << "</title></line></g>\n";
      continue;
    }
    // Attach, detach and exceptions sit on the lane's base line, below the
    // states; their labels go beside them where there is room.
    const double row = MarkRow(mark);
    if (mark.kind == "threw" &&
        threwDense.at(row)[static_cast<std::size_t>(Bucket(mark.x))]) {
      continue;  // counted in the band
    }
    const Box box{mx - 5, row - 5, mx + 5, row + 6};
    if (!placer.Free(box)) {
      continue;  // counted in the band or hidden by the mark before it
    }
    placer.Take(box);
    if (mark.kind == "threw") {
      out << "<g class=\"mark threw\"><circle cx=\"" << Fixed(mx) << "\" cy=\""
          << Fixed(row) << "\" r=\"4\" fill=\"#d00\"><title>"
          << Escaped(mark.label) << "</title></circle>";
      placer.Text(out, {{mx + 6, row + 12}, {mx + 6, row + 4}}, mark.label,
                  "#d00");
      out << "</g>\n";
      continue;
    }
    const bool attach = mark.kind == "attach";
    out << "<g class=\"mark " << mark.kind << "\"><polygon points=\""
        << Fixed(mx - 5) << "," << Fixed(row + (attach ? 5 : -5)) << " "
        << Fixed(mx + 5) << "," << Fixed(row + (attach ? 5 : -5)) << " "
        << Fixed(mx) << "," << Fixed(row + (attach ? -5 : 5)) << "\" fill=\""
        << (attach ? "#2a2" : "#888") << "\"/>";
    if (attach) {
      placer.Text(out, {{mx + 6, row + 12}, {mx + 6, row + 4}}, mark.label,
                  "#2a2");
    }
    out << "</g>\n";
  }
}

void Drawing::DrawAxis() {
  const double y = bottom + 28;
  out << "<g class=\"axis\"><line x1=\"" << Fixed(kLeft) << "\" x2=\""
      << Fixed(kLeft + kWidth) << "\" y1=\"" << Fixed(y) << "\" y2=\""
      << Fixed(y) << "\" stroke=\"#333\"/>\n";
  const double step = NiceStep(line.end, 8);
  for (double tick = 0; tick <= line.end * (1 + 1e-9); tick += step) {
    const double tx = X(tick);
    out << "<line x1=\"" << Fixed(tx) << "\" x2=\"" << Fixed(tx) << "\" y1=\""
        << Fixed(y) << "\" y2=\"" << Fixed(y + 4) << "\" stroke=\"#333\"/>";
    std::ostringstream label;
    if (calls) {
      label << static_cast<std::int64_t>(std::llround(tick));
    } else {
      label << TimeText(tick, step);
    }
    const std::string text = label.str();
    placer.Text(
        out, {{tx - kCharWidth * static_cast<double>(text.size()) / 2, y + 16}},
        text, "#333");
    out << '\n';
  }
  placer.Text(out, {{10, y + 16}}, calls ? "host calls" : "time", "#333");
  out << "</g>\n";
}

void Drawing::Draw(const std::string& title) {
  const double height = kTop +
                        kLane * static_cast<double>(std::max<std::size_t>(
                                    line.series.size(), 1)) +
                        64;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
      << Fixed(kLeft + kWidth + 40) << "\" height=\"" << Fixed(height)
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  Header(title);
  double y = kTop;
  for (const auto& entry : line.series) {
    laneTop[entry.first] = y;
    y += kLane;
  }
  bottom = y;
  // Marks first, so that the states' labels keep off them.
  Marks();
  for (const auto& entry : line.series) {
    Lane(entry.first, entry.second, laneTop[entry.first]);
  }
  DrawAxis();
  out << "</svg>\n";
}

}  // namespace

void TimelineSvg(const Record& record, const std::string& title, Axis axis,
                 std::ostream& out) {
  TimelineStream timeline(axis);
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const std::ptrdiff_t call = record.callOf[i];
    timeline.Add(
        record.events[i],
        call < 0 ? nullptr : &record.events[static_cast<std::size_t>(call)]);
  }
  timeline.Draw(title, out);
}

struct TimelineStream::State {
  explicit State(Axis axis) : calls(axis == Axis::kCalls), collector(calls) {}
  const bool calls;
  Collector collector;
};

TimelineStream::TimelineStream(Axis axis) : state(new State(axis)) {}

TimelineStream::~TimelineStream() = default;

void TimelineStream::Add(const Event& event, const Event* call) {
  state->collector.Add(event, call);
}

void TimelineStream::Draw(const std::string& title, std::ostream& out) {
  const Timeline line = state->collector.Finish();
  Drawing(line, state->calls, out).Draw(title);
}

}  // namespace vekpm
