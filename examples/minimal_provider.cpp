// SPDX-License-Identifier: Apache-2.0
// A minimal provider: a driver for device (3, 4) that attaches its callback,
// is told every arbitrated state, answers reads, and detaches before it goes
// away.
#include <cstdint>
#include <cstdio>

#include "load_module.h"
#include "vek/interfaces.h"

namespace {

// Called with the manager's locks held: it only records and answers. It must
// not call the manager for its own device from here.
class Driver final : public PowerStateCallback {
 public:
  void OnStateChanged(std::int32_t state) override {
    current = state;
    ++told;
    std::printf("driver: told %d\n", state);
  }
  Status QueryState(std::int32_t* state) override {
    *state = current;  // on every call, whatever the status
    return STATUS_OK;
  }

  std::int32_t current = 0;
  int told = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : VEK_MODULE_PATH;
  VEKSessionService::MakeInstanceFunction makeInstance =
      vek_example::LoadModule(path);
  if (makeInstance == nullptr) {
    return 1;
  }
  void* view = nullptr;
  if (makeInstance(nullptr, nullptr, nullptr, nullptr, INTERFACE_PROVIDER,
                   &view) != STATUS_OK) {
    std::fprintf(stderr, "MakeInstance refused the provider view\n");
    return 1;
  }
  auto* provider = static_cast<VEKPowerStateServiceProvider*>(view);
  // The other views of the same manager; LookupInterface adds no reference.
  auto* client = static_cast<VEKPowerStateServiceClient*>(
      provider->LookupInterface(INTERFACE_CLIENT));
  auto* system = static_cast<VEKPowerState*>(
      provider->LookupInterface(INTERFACE_POWER_STATE));

  Driver driver;
  provider->AttachProvider(3, 4, &driver);  // told 0 at once
  std::int32_t id = 0;
  client->RegisterWithState(3, 4, -2, 0, 0, &id);  // told -2
  std::int32_t state = 0;
  const Status status = client->GetDeviceState(id, &state);  // asks driver
  const std::int32_t overall = system->GetOverallState();
  std::printf("provider: device (3, 4) in state %d, overall state %d\n", state,
              overall);

  // The driver must stay valid while attached: detach before it goes away.
  provider->DetachProvider(3, 4);
  provider->Release();
  return status == STATUS_OK && state == -2 && overall == -2 && driver.told == 2
             ? 0
             : 1;
}
