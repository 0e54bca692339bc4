// SPDX-License-Identifier: Apache-2.0
// A fuzz corpus input as a scenario: the calls its bytes decode to, on the
// same devices and providers, for vekpm to play on the built module through
// the trace layer (the state the record shows is then checked against the
// module's). A provider that would not write its state reports it; every
// other step is made as the differential makes it.
//   vek_corpus_scenario INPUT   writes the scenario to standard output
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "model/differential.h"

namespace {

using vek_test::Operation;

std::string Device(const vek_test::Step& step) {
  const vek_test::DeviceName& name = vek_test::FuzzDevices()[step.device];
  return std::to_string(name.keyHigh) + " " + std::to_string(name.keyLow);
}

// The client a step names: a registration's name, or an id never handed
// out.
std::string Client(const vek_test::Step& step, int registered) {
  if (registered > 0 && step.choice < 0xE0) {
    return "c" + std::to_string(step.choice % registered);
  }
  const char* const kStrangers[] = {"0", "255", "-1", "2147483647"};
  return kStrangers[step.choice % 4];
}

std::string Line(const vek_test::Step& step, int& registered) {
  const std::string state = std::to_string(step.state);
  const std::string client = Client(step, registered);
  const std::string provider = "p" + std::to_string(step.provider);
  if (step.op == 11) {
    const vek_test::ProviderBehaviour b = vek_test::StepBehaviour(step, 0);
    const char* throws = b.throwOnChange && b.throwOnQuery ? "both"
                         : b.throwOnChange                 ? "change"
                         : b.throwOnQuery                  ? "query"
                                                           : "none";
    return "provider " + provider + " throws " + throws + " reports " + state +
           " status " + std::to_string(b.reportedStatus) +
           (b.callsBack ? " calls set cli " + client + " " + state
                        : " calls none");
  }
  switch (vek_test::StepCall(step, 0).operation) {
    case Operation::kRegisterWithState:
      return "register cli " + Device(step) + " " + state + " as c" +
             std::to_string(registered++);
    case Operation::kRegister:
      return "register cli " + Device(step) + " as c" +
             std::to_string(registered++);
    case Operation::kRegisterWithoutLocation:
      return "register cli 0 0 0 into null";
    case Operation::kSetRequest:
      return "set cli " + client + " " + state;
    case Operation::kClearRequest:
      return "clear cli " + client;
    case Operation::kGetDeviceState:
      return "get cli " + client;
    case Operation::kAttachProvider:
      return "attach prov " + Device(step) + " " + provider;
    case Operation::kAttachWithoutCallback:
      return "attach prov " + Device(step) + " null";
    case Operation::kDetachProvider:
      return "detach prov " + Device(step);
    case Operation::kSetSystemState:
      return "system sys " + state;
    case Operation::kGetOverallState:
      return "overall sys";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vek_corpus_scenario INPUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  std::cout << "obtain cli client\nobtain prov provider\nobtain sys system\n"
               "provider p0\nprovider p1\nprovider p2\n";
  int registered = 0;
  vek_test::DecodeSteps(bytes.data(), bytes.size(),
                        [&](const vek_test::Step& step) {
                          std::cout << Line(step, registered) << '\n';
                          return true;
                        });
  std::cout << "release cli\nrelease prov\nrelease sys\n";
  return 0;
}
