// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record_model.h"

#include <algorithm>
#include <string>

namespace vekpm {

namespace {

// Replays a linked record into a picture of one manager: its devices with their requests and
// providers, and its clients. Apply takes one event at a time and needs them in record order,
// because it looks up clients and devices that earlier events entered. Changes come from results,
// read together with their call's arguments, and from OnStateChanged callbacks. Recompute derives
// a device's state from its requests, and Print writes the picture as it stands.
constexpr std::int32_t kCeiling = 1;

std::string Num(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::string DeviceText(const Device& device) {
  return "(" + Num(device.keyHigh) + "," + Num(device.keyLow) + ")";
}

// `initial` matters only for a device not seen before; a known one keeps its state.
DeviceModel& ManagerModel::Named(const Device& device, std::int32_t initial) {
  auto found = devices.find(device);
  if (found == devices.end()) {
    found = devices.emplace(device, DeviceModel()).first;
    found->second.effective = initial;
  }
  return found->second;
}

void ManagerModel::Recompute(DeviceModel& device) {
  // When the last request is cleared, the device keeps its former state instead of rising to the
  // ceiling.
  if (device.requests.empty()) {
    return;
  }
  // The lowest request wins, capped by the ceiling: requests 1 and 0 give 0, while a single
  // request of 2 gives 1.
  std::int32_t state = kCeiling;
  for (const auto& request : device.requests) {
    state = std::min(state, request.second);
  }
  device.effective = state;
}

void ManagerModel::Apply(const Record& record, std::size_t index) {
  const Event& event = record.events[index];
  if (event.kind == EventKind::kCallback && event.op == "OnStateChanged" &&
      event.device) {
    // A device first seen in a callback is one an attach named first: it
    // starts at the system state.
    DeviceModel& device = Named(*event.device, systemState);
    device.told = true;
    device.lastTold = static_cast<std::int32_t>(Arg(event, "state"));
    return;
  }
  // A call takes effect at its result, so callbacks recorded between the two are applied first. A
  // call that threw changes nothing.
  if (event.kind != EventKind::kResult || event.threw) {
    return;
  }
  if (record.callOf[index] < 0) {
    return;
  }
  const Event& call =
      record.events[static_cast<std::size_t>(record.callOf[index])];
  const bool ok = event.status == 0;
  const std::string& op = call.op;
  if (op == "MakeInstance" && ok && destroyed) {
    *this = ManagerModel();
  } else if (op == "Release" && event.destroyed) {
    // The contents stay for Print to show until a later successful MakeInstance starts an empty
    // model.
    destroyed = true;
  } else if ((op == "RegisterWithState" || op == "Register") && ok &&
             event.id && call.device) {
    DeviceModel& device = Named(*call.device, 0);
    // A call without a state argument enters a request of 0.
    device.requests[*event.id] =
        static_cast<std::int32_t>(Arg(call, "state", 0));
    // Later calls name only the client id, so its device has to be remembered here.
    clients[*event.id] = *call.device;
    Recompute(device);
  } else if ((op == "SetRequest" || op == "ClearRequest") && ok) {
    const auto client =
        clients.find(static_cast<std::int32_t>(Arg(call, "clientId")));
    if (client != clients.end()) {
      DeviceModel& device = Named(client->second, 0);
      if (op == "SetRequest") {
        device.requests[client->first] =
            static_cast<std::int32_t>(Arg(call, "state"));
      } else {
        // The client itself stays in clients, so a later SetRequest still finds its device.
        device.requests.erase(client->first);
      }
      Recompute(device);
    }
  } else if (op == "GetDeviceState" && event.state && event.status == -1) {
    const auto client =
        clients.find(static_cast<std::int32_t>(Arg(call, "clientId")));
    if (client != clients.end()) {
      // The answered state replaces the one derived from requests and stands until the next
      // Recompute.
      Named(client->second, 0).effective = *event.state;
    }
  } else if (op == "SetSystemState" && ok) {
    systemSet = true;
    systemState = static_cast<std::int32_t>(Arg(call, "state"));
    for (auto& device : devices) {
      // Key 0 holds the system's request beside those of the clients, so Recompute weighs them
      // alike: system 0 and a client at 1 give 0.
      device.second.requests[0] = systemState;
      Recompute(device.second);
    }
  } else if (op == "AttachProvider" && ok && call.device) {
    DeviceModel& device = Named(*call.device, systemState);
    device.provider = ArgText(call, "callback");
    // SetSystemState reaches only devices already known, so one attached later gets the system
    // request here. If no system state was set, no request is added.
    if (systemSet) {
      device.requests[0] = systemState;
      Recompute(device);
    }
  } else if (op == "DetachProvider" && ok && call.device) {
    // Only the provider goes; the requests, the cached state and the last told value remain.
    Named(*call.device, systemState).provider.clear();
  }
}

void ManagerModel::Print(std::ostream& out) const {
  if (destroyed) {
    out << "the manager is destroyed; it held, when it went:\n";
  }
  if (devices.empty()) {
    out << "  no devices\n";
  }
  for (const auto& entry : devices) {
    const DeviceModel& device = entry.second;
    out << "  device " << DeviceText(entry.first) << ": provider "
        << (device.provider.empty() ? "none" : device.provider)
        << ", last told "
        << (device.told ? Num(device.lastTold) : std::string("nothing"))
        << ", cached state " << device.effective << '\n';
    out << "    requests:";
    if (device.requests.empty()) {
      out << " none";
    }
    for (const auto& request : device.requests) {
      out << ' '
          << (request.first == 0 ? std::string("system")
                                 : "client " + Num(request.first))
          << " -> " << request.second;
    }
    out << '\n';
  }
  out << "  clients:";
  if (clients.empty()) {
    out << " none";
  }
  for (const auto& client : clients) {
    out << ' ' << client.first << "@" << DeviceText(client.second);
  }
  out << "\n  system request: "
      << (systemSet ? Num(systemState) : std::string("never set")) << '\n';
}

}  // namespace vekpm
