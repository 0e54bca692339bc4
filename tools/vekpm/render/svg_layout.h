// SPDX-License-Identifier: Apache-2.0
// The timeline's parts (svg.cpp): its geometry, the columns a series keeps,
// and the placer that puts a text only where it overlaps no text or mark
// placed before it, its box estimated from kCharWidth (as the tests do).
#ifndef VEK_TOOLS_VEKPM_RENDER_SVG_LAYOUT_H_
#define VEK_TOOLS_VEKPM_RENDER_SVG_LAYOUT_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vekpm {
namespace svg {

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
  std::int64_t lost = 0;    // a lost mark: the events it stands for
  std::uint64_t order = 0;  // the points added before it
};

struct Column {
  std::int64_t index;
  int count = 0;
  std::vector<Point> kept;  // in order; every point while count <= kExact
};

// Adds `point` to its column; beyond kExact the middle points go, and what
// they count is added to the last.
inline void Keep(Column& column, Point point) {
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
inline void Halve(Series& series) {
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

inline std::vector<const Point*> Points(const Series& series) {
  std::vector<const Point*> points;
  for (const Column& column : series) {
    for (const Point& point : column.kept) {
      points.push_back(&point);
    }
  }
  return points;
}

inline std::string Fixed(double value) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << value;
  return text.str();
}

inline std::string Escaped(const std::string& text) {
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

// A step of 1, 2 or 5 times a power of ten giving about `count` ticks.
inline double NiceStep(double range, int count) {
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
inline std::string TimeText(double ns, double scale) {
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

}  // namespace svg
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RENDER_SVG_LAYOUT_H_
