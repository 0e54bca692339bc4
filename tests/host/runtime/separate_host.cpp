// SPDX-License-Identifier: Apache-2.0
// A host built apart from the module: its own compile and link, the public
// headers and the example's loader only. It shares the module's C++ runtime
// (on Windows the mingw runtime DLLs), so the exceptions that cross the
// module compare as they do inside one program:
//   the module's refusal of a callback that calls back for its own device is
//   a std::system_error equal to std::errc::resource_deadlock_would_occur;
//   a provider's own exception type, thrown in a callback, reaches the host
//   through the module's frames as that type.
// Prints one line per check and exits 0 when all hold.
//   separate_host MODULE
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>

#include "load_module.h"
#include "vek/interfaces.h"

namespace {

// The provider's own exception type, defined in the host only.
struct DriverFault : std::exception {
  explicit DriverFault(int code) : code(code) {}
  const char* what() const noexcept override { return "driver fault"; }
  int code;
};

// Calls back for its own device when armed, or throws its own type.
class Driver final : public PowerStateCallback {
 public:
  void OnStateChanged(std::int32_t) override {
    if (throwOwn) {
      throw DriverFault(42);
    }
    if (callBack) {
      callBack = false;
      std::int32_t state = 0;
      client->GetDeviceState(clientId, &state);
    }
  }
  Status QueryState(std::int32_t* state) override {
    *state = 0;
    return STATUS_OK;
  }

  VEKPowerStateServiceClient* client = nullptr;
  std::int32_t clientId = 0;
  bool callBack = false;
  bool throwOwn = false;
};

bool Check(bool holds, const char* what) {
  std::printf("%s: %s\n", holds ? "holds" : "FAILS", what);
  return holds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: separate_host MODULE\n");
    return 2;
  }
  VEKSessionService::MakeInstanceFunction makeInstance =
      vek_example::LoadModule(argv[1]);
  void* view = nullptr;
  if (makeInstance == nullptr ||
      makeInstance(nullptr, nullptr, nullptr, nullptr, INTERFACE_PROVIDER,
                   &view) != STATUS_OK) {
    std::fprintf(stderr, "no provider view\n");
    return 2;
  }
  auto* provider = static_cast<VEKPowerStateServiceProvider*>(view);
  auto* client = static_cast<VEKPowerStateServiceClient*>(
      provider->LookupInterface(INTERFACE_CLIENT));

  Driver driver;
  driver.client = client;
  client->RegisterWithState(5, 6, 0, 0, 0, &driver.clientId);
  provider->AttachProvider(5, 6, &driver);
  bool ok = true;

  driver.callBack = true;
  try {
    client->SetRequest(driver.clientId, -2);
    ok = Check(false, "the module refuses a callback calling back") && ok;
  } catch (const std::system_error& error) {
    ok = Check(error.code() == std::errc::resource_deadlock_would_occur,
               "e.code() == std::errc::resource_deadlock_would_occur") &&
         ok;
    ok = Check(error.code().category() == std::generic_category(),
               "the category is the host's std::generic_category()") &&
         ok;
  }

  driver.throwOwn = true;
  try {
    client->SetRequest(driver.clientId, -1);
    ok = Check(false, "the provider's exception reaches the host") && ok;
  } catch (const DriverFault& fault) {
    ok = Check(fault.code == 42,
               "the provider's DriverFault reaches the host") &&
         ok;
  } catch (...) {
    ok = Check(false, "the provider's exception keeps its type") && ok;
  }
  driver.throwOwn = false;

  provider->DetachProvider(5, 6);
  provider->Release();
  return ok ? 0 : 1;
}
