// SPDX-License-Identifier: Apache-2.0
// What a record says about the manager: the state it leaves, replayed event
// by event through the one model of the arbitration (model/arbitration.h).
// A call that threw is applied as the module applies it: where a provider's
// notification threw, the change that caused it stays, and a system walk
// stops at the device whose provider threw. Shared by the renderers that
// show states: show, the timeline and the Trace Event export.
#ifndef VEK_TOOLS_VEKPM_RECORD_MODEL_H_
#define VEK_TOOLS_VEKPM_RECORD_MODEL_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "model/arbitration.h"
#include "vekpm/record/record.h"

namespace vekpm {

class ManagerModel {
 public:
  ManagerModel() = default;
  ManagerModel(const ManagerModel&) = delete;
  ManagerModel& operator=(const ManagerModel&) = delete;

  // Applies one event of `record` (by index), in record order.
  void Apply(const Record& record, std::size_t index);
  // The same for an event read as a stream: `call` is the call or callback
  // a result ends (null for other events, or where it is not known).
  void Apply(const Event& event, const Event* call);

  // Prints the state: every device, its requests, provider, last state told
  // and cached state; which client registered where; the system request.
  void Print(std::ostream& out) const;

  // The devices by key, in the module's (unsigned) key order.
  const std::map<std::uint64_t, vek_model::Device>& Devices() const {
    return manager.devices;
  }
  // Calls `each(key, device)` for every device the last Apply may have
  // changed that still exists, once each, in key order.
  template <typename Each>
  void EachTouched(Each&& each) const {
    for (const std::uint64_t key : touched) {
      const auto device = manager.devices.find(key);
      if (device != manager.devices.end()) {
        each(key, device->second);
      }
    }
  }
  // The name of the provider attached to `device`; empty for none.
  std::string ProviderName(const vek_model::Device& device) const;
  bool SystemSet() const { return manager.systemStateSet; }
  std::int32_t SystemState() const { return manager.systemState; }

 private:
  // The providers as a record shows them: a notification throws where the
  // record says one did, in the call being applied.
  struct Recorded final : vek_model::Providers {
    vek_model::Left Told(vek_model::Manager& manager, std::uint64_t key,
                         vek_model::Device& device) override;
    vek_model::Left Asked(const vek_model::Device& device, std::int32_t& value,
                          Status& status) override;
    std::set<std::uint64_t> throwing;
    std::vector<std::uint64_t>* touched = nullptr;
  };
  void ApplyCall(const Event& call, const Event& result);
  std::int64_t ProviderId(const std::string& name);
  void Reset();

  Recorded providers;
  vek_model::Manager manager{providers};
  // The last state each device's provider was told.
  std::map<std::uint64_t, std::int32_t> told;
  std::vector<std::string> names;
  // For each open call (by seq), the devices whose provider threw in it.
  std::map<std::int64_t, std::set<std::uint64_t>> throwers;
  // The keys the last Apply may have changed, sorted, each once.
  std::vector<std::uint64_t> touched;
  bool destroyed = false;
};

// "(H,L)".
std::string DeviceText(const Device& device);
Device DeviceOfKey(std::uint64_t key);
std::uint64_t KeyOf(const Device& device);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_MODEL_H_
