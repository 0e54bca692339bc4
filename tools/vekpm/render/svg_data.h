// SPDX-License-Identifier: Apache-2.0
// The timeline's data: each device's states as steps, its provider and the
// marks, collected from a record's events in order (svg_collect.cpp) and
// drawn by svg.cpp.
#ifndef VEK_TOOLS_VEKPM_RENDER_SVG_DATA_H_
#define VEK_TOOLS_VEKPM_RENDER_SVG_DATA_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vekpm/event.h"
#include "vekpm/record/model.h"
#include "vekpm/record/record.h"

namespace vekpm {
namespace svg {

struct Point {
  double x;  // in axis units (ns since the first event, or call index)
  std::int32_t state;
};

struct Mark {
  double x;
  std::string kind;  // "system", "attach", "detach", "threw", "lost"
  std::string label;
  bool hasDevice = false;
  Device device;
};

struct Timeline {
  std::map<Device, std::vector<Point>, DeviceOrder> series;
  std::map<Device, std::string, DeviceOrder> providers;
  std::vector<Mark> marks;
  double end = 0;
  std::int32_t low = 1;
  std::int32_t high = 1;
};

// The timeline's data from events in record order. The axis value of every
// event: nanoseconds since the first timed event, or the number of host
// calls so far.
class Collector {
 public:
  explicit Collector(bool callAxis) : calls(callAxis) {}
  // `call`: the call or callback a result ends, or null.
  void Add(const Event& event, const Event* call);
  Timeline Finish();

 private:
  void Steps();

  const bool calls;
  Timeline line;
  ManagerModel model;
  double x = 0;
  bool started = false;
  double start = 0;
};

}  // namespace svg
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RENDER_SVG_DATA_H_
