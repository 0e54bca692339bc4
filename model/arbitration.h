// SPDX-License-Identifier: Apache-2.0
// The manager's behaviour as its users see it, written as plainly as
// possible: the requests of every device, the rule that arbitrates them, the
// system request, the clients and the providers. One implementation for
// every side that needs it: the tests check the module against it call by
// call, and vekpm rebuilds from a record the state a host left.
//
// What the module keeps when a provider's callback throws is kept here too:
// the change that caused the notification stays, a provider whose first
// notification throws stays attached, and a system walk stopped by a throw
// leaves the devices before it changed and those after it as they were.
#ifndef VEK_MODEL_ARBITRATION_H_
#define VEK_MODEL_ARBITRATION_H_

#include <cstdint>
#include <functional>
#include <map>

#include "vek/interfaces.h"

namespace vek_model {

// The value a call leaves in its out location when it writes none.
constexpr std::int32_t kUnwritten = 0x5A5A5A5A;
constexpr std::int64_t kNoProvider = -1;

// How a call left: it returned, or a provider's exception left it, or the
// system error of a callback that called back for its own device.
enum class Left { kReturned, kProviderFailure, kSystemError };

// What a call did: how it left, the status it returned, and a value (an id
// written, a state read, the overall state).
struct Outcome {
  Left left = Left::kReturned;
  Status status = STATUS_OK;
  std::int32_t value = kUnwritten;

  bool operator==(const Outcome& other) const {
    return left == other.left && status == other.status && value == other.value;
  }
};

struct Device {
  // Requests by client id; the system's under SYSTEM_CLIENT_ID.
  std::map<std::int32_t, std::int32_t> requests;
  std::int32_t state = 0;
  // Whoever uses the model numbers its providers; kNoProvider for none.
  std::int64_t provider = kNoProvider;
};

class Manager;

// What the providers do when the model tells or asks them.
class Providers {
 public:
  virtual ~Providers() = default;
  // `device` (under `key`), whose state was just stored, tells its
  // provider; how the notification left.
  virtual Left Told(Manager& manager, std::uint64_t key, Device& device) = 0;
  // The provider's QueryState: writes `value` (or leaves it) and `status`.
  virtual Left Asked(const Device& device, std::int32_t& value,
                     Status& status) = 0;
};

class Manager {
 public:
  explicit Manager(Providers& told) : providers(told) {}

  // Arbitrates `device` and tells its provider.
  Left Recompute(std::uint64_t key, Device& device);

  // The client `id` the module hands out is entered last, once its first
  // request is made and the provider told: a registration that throws
  // leaves its request but no client.
  Outcome Register(std::uint64_t key, std::int32_t state, std::int32_t id);
  Outcome SetRequest(std::int32_t id, std::int32_t state);
  Outcome ClearRequest(std::int32_t id);
  Outcome GetDeviceState(std::int32_t id);
  Outcome AttachProvider(std::uint64_t key, std::int64_t provider);
  Outcome DetachProvider(std::uint64_t key);
  Outcome SetSystemState(std::int32_t state);
  Outcome GetOverallState();

  // The client's device key, or null.
  const std::uint64_t* Resolve(std::int32_t id) const;

  std::map<std::uint64_t, Device> devices;
  std::map<std::int32_t, std::uint64_t> clients;
  std::int32_t systemState = 0;
  bool systemStateSet = false;

 private:
  Left Read(const Device& device, std::int32_t& value, Status& status);
  // A client's request changed by `change`: STATUS_NOT_FOUND for an id no
  // client holds.
  Outcome ChangeRequest(std::int32_t id,
                        const std::function<void(Device&)>& change);

  Providers& providers;
};

}  // namespace vek_model

#endif  // VEK_MODEL_ARBITRATION_H_
