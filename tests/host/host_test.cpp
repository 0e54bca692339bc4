// SPDX-License-Identifier: Apache-2.0
// Loads the built module the way a host does and drives it only through the
// descriptor table and the positions of operations in each view. Every test
// runs in a freshly started process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/raw_views.h"
#include "module_library.h"
#include "vek/session_service.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif
#ifndef VEK_EXPECTED_VENDOR_CODE
#error "VEK_EXPECTED_VENDOR_CODE is the configured vendor code"
#endif

namespace vek_host {
namespace {

using Told = std::vector<std::int32_t>;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = vek_loader::ModuleLibrary::Load(VEK_MODULE_PATH, loadError);
    ASSERT_NE(module, nullptr) << VEK_MODULE_PATH << ": " << loadError;
    table = static_cast<unsigned char*>(
        module->Find(VEKSessionService::TABLE_SYMBOL));
    ASSERT_NE(table, nullptr);
    std::memcpy(&makeInstance, table + 0x08, sizeof makeInstance);
  }

  std::int32_t Make(std::uint32_t id, void** view) {
    return makeInstance(nullptr, nullptr, nullptr, nullptr, id, view);
  }
  void* MakeOk(std::uint32_t id) {
    void* view = nullptr;
    EXPECT_EQ(Make(id, &view), 0);
    EXPECT_NE(view, nullptr);
    return view;
  }
  static void* Lookup(void* view, std::uint32_t id) {
    return CallSlot<void*>(view, kLookupInterface, id);
  }
  static void Release(void* view) { CallSlot<void>(view, kRelease); }
  static std::int32_t AddRef(void* view) {
    return CallSlot<std::int32_t>(Lookup(view, kBASS), kAddRef);
  }
  static std::int32_t Register(void* client, std::int32_t keyHigh,
                               std::int32_t keyLow, std::int32_t state) {
    std::int32_t id = -1;
    EXPECT_EQ(
        CallSlot<std::int32_t>(client, kRegisterWithState, keyHigh, keyLow,
                               state, std::int32_t{0}, std::int32_t{0}, &id),
        0);
    return id;
  }

  std::string loadError;
  std::unique_ptr<vek_loader::ModuleLibrary> module;
  unsigned char* table = nullptr;
  MakeInstance makeInstance = nullptr;
};

void Put32(std::vector<unsigned char>& bytes, std::size_t offset,
           std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

TEST_F(HostTest, TableHoldsEveryValueByteForByte) {
  std::vector<unsigned char> expected(632, 0);
  Put32(expected, 0x10, 0x02454C44);
  EXPECT_EQ(std::memcmp(table + 0x10, "DLE\x02", 4), 0);
  Put32(expected, 0x14, 0x80000000);
  Put32(expected, 0x18, 3);
  Put32(expected, 0x20, 0x47474D50);
  EXPECT_EQ(std::memcmp(table + 0x20, "PMGG", 4), 0);
  Put32(expected, 0x24, 1);
  Put32(expected, 0x2C, 201);
  Put32(expected, 0x30, VEK_EXPECTED_VENDOR_CODE);
  Put32(expected, 0x34, kPWMC);
  Put32(expected, 0x38, kPWMP);
  Put32(expected, 0x3C, kPWMG);
  const char* name = "Power Manager";
  for (std::size_t i = 0; name[i] != '\0'; ++i) {
    expected[0x44 + 2 * i] = static_cast<unsigned char>(name[i]);
  }
  // The creation entry is the one field whose value the build decides.
  std::vector<unsigned char> actual(table, table + 632);
  EXPECT_NE(makeInstance, nullptr);
  std::memset(actual.data() + 0x08, 0, 8);
  for (std::size_t offset = 0; offset < 632; ++offset) {
    EXPECT_EQ(actual[offset], expected[offset]) << "offset " << offset;
  }
}

TEST_F(HostTest, FreshModuleBuildsTheManagerAtCountOne) {
  void* client = MakeOk(kPWMC);
  EXPECT_EQ(AddRef(client), 2);
  void* system = MakeOk(kPWMG);
  EXPECT_EQ(Lookup(system, kPWMC), client);
  EXPECT_EQ(AddRef(system), 4);
  for (int i = 0; i < 4; ++i) {
    Release(i % 2 == 0 ? client : system);
  }
}

TEST_F(HostTest, RefusedIdsCreateNothingWhateverTheLeadingArguments) {
  const std::uint32_t kRefused[] = {kPWMT, kBASS, 0, 1, 0x50574D43};
  for (std::uint32_t id : kRefused) {
    SCOPED_TRACE(id);
    void* view = reinterpret_cast<void*>(0x10);
    int junk = 0;
    EXPECT_EQ(makeInstance(&junk, reinterpret_cast<void*>(-1), &view, nullptr,
                           id, &view),
              -101);
    EXPECT_EQ(view, nullptr);
  }
  void* view = nullptr;
  int junk = 0;
  EXPECT_EQ(makeInstance(&junk, &junk, &junk, &junk, kPWMP, &view), 0);
  // Only now is a manager built: its count is 1.
  EXPECT_EQ(AddRef(view), 2);
  Release(view);
  Release(view);
}

TEST_F(HostTest, LookupAnswersTheSameThroughEveryView) {
  void* client = MakeOk(kPWMC);
  void* provider = MakeOk(kPWMP);
  void* system = MakeOk(kPWMG);
  for (void* view : {client, provider, system}) {
    EXPECT_EQ(Lookup(view, kPWMC), client);
    EXPECT_EQ(Lookup(view, kPWMT), client);
    EXPECT_EQ(Lookup(view, 0), client);
    EXPECT_EQ(Lookup(view, kPWMP), provider);
    EXPECT_EQ(Lookup(view, kPWMG), system);
    EXPECT_NE(Lookup(view, kBASS), nullptr);
    EXPECT_EQ(Lookup(view, 1), nullptr);
    EXPECT_EQ(Lookup(view, 0x50574D43), nullptr);
  }
  // A reference taken through the count view goes back through another.
  EXPECT_EQ(AddRef(provider), 4);
  Release(system);
  Release(provider);
  Release(client);
  Release(client);
}

TEST_F(HostTest, TheTypicalRequestEndToEnd) {
  void* provider = MakeOk(kPWMP);
  void* client = MakeOk(kPWMC);
  EXPECT_EQ(AddRef(client), 3);
  Release(client);

  RawProvider callback;
  callback.reportedState = 1;
  callback.reportedStatus = 0;
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kAttachProvider, std::int32_t{5},
                                   std::int32_t{7}, &callback),
            0);
  EXPECT_EQ(callback.told, (Told{0}));

  EXPECT_EQ(Register(client, 5, 7, 1), 256);
  EXPECT_EQ(callback.told, (Told{0, 1}));
  std::int32_t second = -1;
  EXPECT_EQ(CallSlot<std::int32_t>(client, kRegister, std::int32_t{5},
                                   std::int32_t{7}, std::int32_t{0},
                                   std::int32_t{0}, &second),
            0);
  EXPECT_EQ(second, 257);
  EXPECT_EQ(callback.told, (Told{0, 1, 0}));

  std::int32_t state = -50;
  EXPECT_EQ(CallSlot<std::int32_t>(client, kGetDeviceState, std::int32_t{256},
                                   &state),
            0);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(callback.queries, 1);

  Release(provider);
  Release(client);
}

TEST_F(HostTest, ClientSlotsDoWhatTheirPositionsSay) {
  void* client = MakeOk(kPWMC);
  const std::int32_t id = Register(client, 1, 2, -3);
  std::int32_t state = 0;
  EXPECT_EQ(CallSlot<std::int32_t>(client, kGetDeviceState, id, &state), -1);
  EXPECT_EQ(state, -3);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kSetRequest, id, std::int32_t{4}),
            0);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kGetDeviceState, id, &state), -1);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kClearRequest, id), 0);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kClearRequest, std::int32_t{0}),
            -702);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kSetRequest, std::int32_t{255},
                                   std::int32_t{0}),
            -702);
  state = 77;
  EXPECT_EQ(CallSlot<std::int32_t>(client, kGetDeviceState, id + 1, &state),
            -702);
  EXPECT_EQ(state, 77);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kRegisterWithState, std::int32_t{1},
                                   std::int32_t{2}, std::int32_t{0},
                                   std::int32_t{0}, std::int32_t{0},
                                   static_cast<std::int32_t*>(nullptr)),
            -101);
  Release(client);
}

TEST_F(HostTest, ProviderAndSystemSlotsDoWhatTheirPositionsSay) {
  void* provider = MakeOk(kPWMP);
  void* system = MakeOk(kPWMG);
  EXPECT_EQ(CallSlot<std::int32_t>(system, kGetOverallState), 1);
  EXPECT_EQ(CallSlot<std::int32_t>(system, kSetSystemState, std::int32_t{3}),
            0);
  RawProvider callback;
  callback.reportedState = -4;
  callback.reportedStatus = -9;
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kAttachProvider, std::int32_t{0},
                                   std::int32_t{-1}, &callback),
            0);
  EXPECT_EQ(callback.told, (Told{3, 1}));
  EXPECT_EQ(CallSlot<std::int32_t>(system, kGetOverallState), -4);
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kDetachProvider, std::int32_t{0},
                                   std::int32_t{-1}),
            0);
  EXPECT_EQ(CallSlot<std::int32_t>(system, kGetOverallState), 1);
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kDetachProvider, std::int32_t{9},
                                   std::int32_t{9}),
            -702);
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kAttachProvider, std::int32_t{1},
                                   std::int32_t{1},
                                   static_cast<RawProvider*>(nullptr)),
            -101);
  Release(provider);
  Release(system);
}

#if defined(_WIN32)
// The host may find the table by ordinal as well as by name; the plain name
// that GCC gives the global inside the library is not exported.
TEST_F(HostTest, OrdinalOneIsTheTableFoundByItsDecoratedName) {
  EXPECT_EQ(module->FindOrdinal(1), table);
  EXPECT_EQ(module->FindOrdinal(2), nullptr);
  EXPECT_EQ(module->Find(VEKSessionService::TABLE_SYMBOL_ELF), nullptr);
}
#endif

// A provider callback laid out by hand that, while armed, calls SetRequest
// for a client of its own device from OnStateChanged.
struct CallingBackProvider {
  void* const* table;
  void* client;
  std::int32_t clientId;
  bool armed;
};

void CallingBackOnStateChanged(CallingBackProvider* self, std::int32_t state) {
  if (self->armed) {
    self->armed = false;
    CallSlot<std::int32_t>(self->client, kSetRequest, self->clientId, state);
  }
}
std::int32_t CallingBackQueryState(CallingBackProvider*, std::int32_t* state) {
  *state = 0;
  return 0;
}
void* const kCallingBackTable[] = {
    reinterpret_cast<void*>(&CallingBackOnStateChanged),
    reinterpret_cast<void*>(&CallingBackQueryState)};

// The refusal is a std::system_error thrown inside the library; it unwinds
// through the host's callback and the library's frames again before it
// reaches the host's caller, and takes no lock with it. The library and the
// host share one C++ runtime (on Windows its DLLs), so the error's category
// is the host's own object and the code compares equal to the errc value.
TEST_F(HostTest, ACallbackCallingBackForItsOwnDeviceGetsTheModulesException) {
  void* client = MakeOk(kPWMC);
  void* provider = MakeOk(kPWMP);
  CallingBackProvider callback{kCallingBackTable, client, 0, false};
  callback.clientId = Register(client, 2, 3, 0);
  ASSERT_EQ(CallSlot<std::int32_t>(provider, kAttachProvider, std::int32_t{2},
                                   std::int32_t{3}, &callback),
            0);
  callback.armed = true;
  try {
    CallSlot<std::int32_t>(client, kSetRequest, callback.clientId,
                           std::int32_t{-2});
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
    EXPECT_EQ(error.code().category(), std::generic_category());
  }
  EXPECT_FALSE(callback.armed);
  // The request stayed made, and another thread finds both locks free.
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kDetachProvider, std::int32_t{2},
                                   std::int32_t{3}),
            0);
  std::int32_t status = 0;
  std::int32_t state = 0;
  std::thread other([&] {
    status = CallSlot<std::int32_t>(client, kGetDeviceState, callback.clientId,
                                    &state);
  });
  other.join();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(state, -2);
  Release(provider);
  Release(client);
}

// A provider callback laid out by hand that, once armed, calls each client
// operation with the id in a registration's location from OnStateChanged.
struct NewIdProvider {
  void* const* table;
  void* client;
  const std::int32_t* idLocation;
  bool armed;
  std::int32_t read = 99;
  std::vector<std::int32_t> statuses;
};

void NewIdOnStateChanged(NewIdProvider* self, std::int32_t) {
  if (!self->armed) {
    return;
  }
  self->armed = false;
  const std::int32_t id = *self->idLocation;
  self->statuses.push_back(
      CallSlot<std::int32_t>(self->client, kGetDeviceState, id, &self->read));
  self->statuses.push_back(
      CallSlot<std::int32_t>(self->client, kSetRequest, id, std::int32_t{-5}));
  self->statuses.push_back(
      CallSlot<std::int32_t>(self->client, kClearRequest, id));
}
std::int32_t NewIdQueryState(NewIdProvider*, std::int32_t* state) {
  *state = 0;
  return 0;
}
void* const kNewIdTable[] = {reinterpret_cast<void*>(&NewIdOnStateChanged),
                             reinterpret_cast<void*>(&NewIdQueryState)};

// The id is the caller's before the provider hears of the request, but it
// names the client only once the registration is done: from that
// notification every client call with it finds nothing and changes nothing,
// and the registration succeeds.
TEST_F(HostTest, ANewIdIsNotFoundFromTheNotificationItsRegistrationCauses) {
  void* client = MakeOk(kPWMC);
  void* provider = MakeOk(kPWMP);
  std::int32_t id = -1;
  NewIdProvider callback{kNewIdTable, client, &id, false, 99, {}};
  ASSERT_EQ(CallSlot<std::int32_t>(provider, kAttachProvider, std::int32_t{4},
                                   std::int32_t{4}, &callback),
            0);
  callback.armed = true;
  EXPECT_EQ(CallSlot<std::int32_t>(client, kRegisterWithState, std::int32_t{4},
                                   std::int32_t{4}, std::int32_t{-2},
                                   std::int32_t{0}, std::int32_t{0}, &id),
            0);
  EXPECT_FALSE(callback.armed);
  EXPECT_EQ(callback.statuses, (Told{-702, -702, -702}));
  EXPECT_EQ(callback.read, 99);
  // The request is the registration's, and the id works from here on.
  EXPECT_EQ(CallSlot<std::int32_t>(provider, kDetachProvider, std::int32_t{4},
                                   std::int32_t{4}),
            0);
  std::int32_t state = 0;
  EXPECT_EQ(CallSlot<std::int32_t>(client, kGetDeviceState, id, &state), -1);
  EXPECT_EQ(state, -2);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kSetRequest, id, std::int32_t{-3}),
            0);
  EXPECT_EQ(CallSlot<std::int32_t>(client, kGetDeviceState, id, &state), -1);
  EXPECT_EQ(state, -3);
  Release(provider);
  Release(client);
}

TEST_F(HostTest, TheLastReleaseDestroysAndNumberingContinues) {
  void* client = MakeOk(kPWMC);
  EXPECT_EQ(Register(client, 0, 0, 0), 256);
  Release(client);
  client = MakeOk(kPWMC);
  EXPECT_EQ(AddRef(client), 2);
  Release(client);
  EXPECT_EQ(Register(client, 0, 0, 0), 257);
  std::int32_t state = 0;
  EXPECT_EQ(CallSlot<std::int32_t>(client, kGetDeviceState, std::int32_t{256},
                                   &state),
            -702);
  Release(client);
}

}  // namespace
}  // namespace vek_host
