// SPDX-License-Identifier: Apache-2.0
// The steps bytes decode to, for the differential run of the fuzz corpus
// and for the scenario made of it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include "model/differential.h"

namespace vek_test {

namespace {

// Keys whose order as unsigned numbers differs from their order as signed
// pairs.
const std::vector<DeviceName> kFuzzDevices = {{0, 0}, {0, -1}, {1, 0}, {-1, 0}};
constexpr std::int32_t kStates[] = {-3,
                                    -2,
                                    -1,
                                    0,
                                    1,
                                    2,
                                    3,
                                    std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()};
constexpr Status kStatuses[] = {STATUS_OK, STATUS_NO_PROVIDER, 5, -9};
// The calls the first byte of a step names, by its value modulo 12; 11 is a
// provider changing its behaviour.
constexpr Operation kDecoded[] = {Operation::kRegisterWithState,
                                  Operation::kRegister,
                                  Operation::kRegisterWithoutLocation,
                                  Operation::kSetRequest,
                                  Operation::kClearRequest,
                                  Operation::kGetDeviceState,
                                  Operation::kAttachProvider,
                                  Operation::kAttachWithoutCallback,
                                  Operation::kDetachProvider,
                                  Operation::kSetSystemState,
                                  Operation::kGetOverallState};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size)
      : at(data), end(data + size) {}
  bool more() const { return at != end; }
  std::uint8_t Byte() { return at == end ? 0 : *at++; }

 private:
  const std::uint8_t* at;
  const std::uint8_t* end;
};

}  // namespace

void DecodeSteps(const std::uint8_t* data, std::size_t size,
                 const std::function<bool(const Step&)>& each) {
  const int devices = static_cast<int>(kFuzzDevices.size());
  Reader input(data, size);
  for (int index = 0; input.more(); ++index) {
    Step step;
    step.index = index;
    step.op = input.Byte() % 12;
    step.device = input.Byte() % devices;
    step.state = kStates[input.Byte() % std::size(kStates)];
    step.choice = input.Byte();
    step.provider = step.choice % kFuzzProviders;
    if (!each(step)) {
      return;
    }
  }
}

const std::vector<DeviceName>& FuzzDevices() { return kFuzzDevices; }

Call StepCall(const Step& step, std::int32_t id) {
  Call call;
  call.operation = kDecoded[step.op];
  call.device = step.device;
  call.state = step.state;
  call.id = id;
  call.provider = step.provider;
  return call;
}

ProviderBehaviour StepBehaviour(const Step& step, std::int32_t id) {
  // A provider changes how it behaves: what it reports, whether it writes,
  // whether it throws when told or asked, or calls back, when told a state,
  // requesting its reported state for a client: of another device, or of
  // its own.
  ProviderBehaviour behaviour;
  behaviour.throwOnChange = (step.choice & 0x10) != 0;
  behaviour.throwOnQuery = (step.choice & 0x20) != 0;
  behaviour.writes = (step.choice & 0x40) == 0;
  behaviour.reportedState = step.state;
  behaviour.reportedStatus = kStatuses[step.device];
  behaviour.callsBack = (step.choice & 0x80) != 0;
  behaviour.callBackId = id;
  return behaviour;
}

}  // namespace vek_test
