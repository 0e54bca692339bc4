// SPDX-License-Identifier: Apache-2.0
// What a record says about the manager: the state it leaves, replayed event
// by event (requests, clients, providers, the system request, the states
// told), and the readable form of each call and callback. Shared by the
// commands that read records: show, timeline and script.
#ifndef VEK_TOOLS_VEKPM_RECORD_MODEL_H_
#define VEK_TOOLS_VEKPM_RECORD_MODEL_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "vekpm/record.h"

namespace vekpm {

struct DeviceModel {
  // Requests by client id; the system request under id 0.
  std::map<std::int32_t, std::int32_t> requests;
  std::string provider;  // empty: none attached
  bool told = false;
  std::int32_t lastTold = 0;
  // The effective state, as the arbitration rule gives it.
  std::int32_t effective = 0;
};

class ManagerModel {
 public:
  // Applies one event of `record` (by index), in record order.
  void Apply(const Record& record, std::size_t index);

  // Prints the state: every device, its requests, provider, last state told
  // and cached state; which client registered where; the system request.
  void Print(std::ostream& out) const;

  std::map<Device, DeviceModel, DeviceOrder> devices;
  std::map<std::int32_t, Device> clients;
  bool systemSet = false;
  std::int32_t systemState = 0;
  bool destroyed = false;

 private:
  DeviceModel& Named(const Device& device, std::int32_t initial);
  static void Recompute(DeviceModel& device);
};

// "(H,L)".
std::string DeviceText(const Device& device);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_MODEL_H_
