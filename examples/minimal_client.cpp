// SPDX-License-Identifier: Apache-2.0
// A minimal client: obtains the client view, registers for a device with a
// request, changes and reads it, and gives its reference back.
#include <cstdint>
#include <cstdio>

#include "load_module.h"
#include "vek/interfaces.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : VEK_MODULE_PATH;
  VEKSessionService::MakeInstanceFunction makeInstance =
      vek_example::LoadModule(path);
  if (makeInstance == nullptr) {
    return 1;
  }
  void* view = nullptr;
  if (makeInstance(nullptr, nullptr, nullptr, nullptr, INTERFACE_CLIENT,
                   &view) != STATUS_OK) {
    std::fprintf(stderr, "MakeInstance refused the client view\n");
    return 1;
  }
  auto* client = static_cast<VEKPowerStateServiceClient*>(view);

  // Device (1, 2); the request 1 is the highest a device can be in.
  std::int32_t id = 0;
  if (client->RegisterWithState(1, 2, 1, 0, 0, &id) != STATUS_OK) {
    client->Release();
    return 1;
  }
  client->SetRequest(id, -1);
  std::int32_t state = 0;
  // No provider drives the device, so the module answers with the state it
  // arbitrated and says so.
  const Status status = client->GetDeviceState(id, &state);
  std::printf("client %d: device (1, 2) is in state %d (%s)\n", id, state,
              status == STATUS_NO_PROVIDER ? "no provider" : "provider");
  client->ClearRequest(id);
  client->Release();
  return status == STATUS_NO_PROVIDER && state == -1 ? 0 : 1;
}
