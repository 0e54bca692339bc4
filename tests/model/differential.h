// SPDX-License-Identifier: Apache-2.0
// Differential testing of the manager: a sequence of calls across several
// clients, devices and providers runs on a real manager and on a small
// reference model side by side; every status, every state read and every
// sequence of states a provider is told must agree after every call. The
// fuzz target and the replay of its corpus decode the calls from bytes; the
// exhaustive checker enumerates them.
#ifndef VEK_TESTS_MODEL_DIFFERENTIAL_H_
#define VEK_TESTS_MODEL_DIFFERENTIAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vek/interfaces.h"

namespace vek_test {

// A device as its callers name it.
struct DeviceName {
  std::int32_t keyHigh;
  std::int32_t keyLow;
};

// How a provider answers the manager, the same on the real provider and in
// the model.
struct ProviderBehaviour {
  bool throwOnChange = false;
  bool throwOnQuery = false;
  // False breaks the contract: QueryState returns without writing.
  bool writes = true;
  // QueryState writes the state it was last told instead of reportedState.
  bool reportsTold = false;
  std::int32_t reportedState = 0;
  Status reportedStatus = STATUS_OK;
  // When told a state, first requests reportedState for the client
  // callBackId (once; the nested call tells nothing further back): for a
  // client of another device this is allowed, for one of its own device it
  // fails with a system error.
  bool callsBack = false;
  std::int32_t callBackId = 0;
};

enum class Operation {
  kRegisterWithState,
  kRegister,
  kRegisterWithoutLocation,
  kSetRequest,
  kClearRequest,
  kGetDeviceState,
  kAttachProvider,
  kAttachWithoutCallback,
  kDetachProvider,
  kSetSystemState,
  kGetOverallState,
};

// One call: `device` and `provider` index the run's devices and providers;
// `id` is a client id as passed, handed out or not.
struct Call {
  Operation operation = Operation::kGetOverallState;
  int device = 0;
  std::int32_t state = 0;
  std::int32_t id = 0;
  int provider = 0;
};

// The name of the call, for messages.
std::string Describe(const Call& call);

// A fresh manager and a fresh model, driven by the same calls.
class Differential {
 public:
  // `devices` are the devices calls may name, `providers` the number of
  // providers, all behaving as a default ProviderBehaviour.
  Differential(std::vector<DeviceName> devices, int providers);
  ~Differential();
  Differential(const Differential&) = delete;
  Differential& operator=(const Differential&) = delete;

  // From now on both the real provider and its model behave so.
  void SetBehaviour(int provider, const ProviderBehaviour& behaviour);
  // Makes the call on both; returns an empty string when they agree in the
  // outcome, in what every provider has been told and in the number of
  // clients and devices held, else what differed.
  std::string Step(const Call& call);

  // Every id the registrations handed out, in order, also those of
  // registrations that failed.
  const std::vector<std::int32_t>& HandedOut() const;
  // The id the next registration receives.
  std::int32_t NextId() const;

 private:
  struct Sides;
  std::unique_ptr<Sides> sides;
};

// Runs the calls that `data` decodes to; returns an empty string when the
// manager and the model agree throughout, else what differed first.
std::string RunDifferential(const std::uint8_t* data, std::size_t size);

// One step that bytes decode to: the call its first byte names (modulo
// 12; 11 is a provider changing its behaviour), and the bytes that choose
// its device, state, client id and provider.
struct Step {
  int index = 0;
  std::uint8_t op = 0;
  int device = 0;
  std::int32_t state = 0;
  std::uint8_t choice = 0;
  int provider = 0;
};

// Each step `data` decodes to, until `each` returns false.
void DecodeSteps(const std::uint8_t* data, std::size_t size,
                 const std::function<bool(const Step&)>& each);
// The devices the steps name by index, and the number of providers.
const std::vector<DeviceName>& FuzzDevices();
constexpr int kFuzzProviders = 3;
// The call of a step that is one (op below 11), with the client id chosen.
Call StepCall(const Step& step, std::int32_t id);
// The behaviour a provider takes at a step with op 11.
ProviderBehaviour StepBehaviour(const Step& step, std::int32_t id);

}  // namespace vek_test

#endif  // VEK_TESTS_MODEL_DIFFERENTIAL_H_
