// SPDX-License-Identifier: Apache-2.0
// Counts the heap blocks that each operation allocates, with the module's
// sources linked into this executable and the global operator new replaced
// by a counting one. The hot paths allocate nothing; a new request, client or
// device allocates a few blocks, and what they keep stays small.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "module/module.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace {

// Each block carries its requested size in a header, so the bytes still held
// can be told without asking the heap.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::int64_t> blocksAllocated{0};
std::atomic<std::int64_t> bytesHeld{0};

// While on, a freed block is filled with kScribble and kept instead of given
// back, so that memory the module still reached after freeing it would hold
// nonsense, never a new object. Kept blocks are given back when it is turned
// off; beyond kMaxKept they are freed at once.
constexpr unsigned char kScribble = 0x5A;
constexpr std::size_t kMaxKept = 64;
std::atomic<bool> keepFreed{false};
char* kept[kMaxKept];
std::size_t keptCount = 0;

bool Keep(char* raw) {
  if (!keepFreed.load() || keptCount == kMaxKept) {
    return false;
  }
  std::memset(raw + kHeader, kScribble, *reinterpret_cast<std::size_t*>(raw));
  kept[keptCount++] = raw;
  return true;
}

void KeepFreedBlocks(bool on) {
  keepFreed = on;
  if (!on) {
    for (std::size_t i = 0; i < keptCount; ++i) {
      std::free(kept[i]);
    }
    keptCount = 0;
  }
}

bool InAKeptBlock(const void* address) {
  const auto* byte = static_cast<const char*>(address);
  for (std::size_t i = 0; i < keptCount; ++i) {
    const std::size_t size = *reinterpret_cast<std::size_t*>(kept[i]);
    if (byte >= kept[i] && byte < kept[i] + kHeader + size) {
      return true;
    }
  }
  return false;
}

}  // namespace

void* operator new(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) {
    throw std::bad_alloc();
  }
  *static_cast<std::size_t*>(raw) = size;
  blocksAllocated.fetch_add(1);
  bytesHeld.fetch_add(static_cast<std::int64_t>(size));
  return static_cast<char*>(raw) + kHeader;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  char* raw = static_cast<char*>(block) - kHeader;
  bytesHeld.fetch_sub(
      static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(raw)));
  if (!Keep(raw)) {
    std::free(raw);
  }
}

void operator delete(void* block, std::size_t) noexcept {
  ::operator delete(block);
}

// The array forms too: a sanitizer's runtime would otherwise serve them
// itself, out of sight of the counts.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept {
  ::operator delete(block);
}

namespace vek {
namespace {

// The blocks allocated while `operation` runs.
template <class Operation>
std::int64_t BlocksDuring(Operation operation) {
  const std::int64_t before = blocksAllocated.load();
  operation();
  return blocksAllocated.load() - before;
}

class NullProvider final : public PowerStateCallback {
 public:
  void OnStateChanged(std::int32_t) override {}
  Status QueryState(std::int32_t* state) override {
    *state = 0;
    return STATUS_OK;
  }
};

// What the hot-path cases work on.
struct Parties {
  VEKPowerStateServiceClient* client;
  VEKPowerStateServiceProvider* provider;
  VEKPowerState* system;
  VEKAddRef* addRef;
  PowerStateCallback* callback;
  PowerStateCallback* otherCallback;
  std::int32_t first;
  std::int32_t second;
  std::int32_t lone;
  std::int32_t state;
};

// The shared manager, obtained through the descriptor table as a host does.
class AllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = static_cast<VEKPowerStateServiceClient*>(Make(INTERFACE_CLIENT));
    provider =
        static_cast<VEKPowerStateServiceProvider*>(Make(INTERFACE_PROVIDER));
    system = static_cast<VEKPowerState*>(Make(INTERFACE_POWER_STATE));
    addRef = static_cast<VEKAddRef*>(client->LookupInterface(INTERFACE_ADDREF));
  }
  void TearDown() override {
    system->Release();
    provider->Release();
    client->Release();
  }

 public:
  static void* Make(InterfaceId id) {
    void* view = nullptr;
    EXPECT_EQ(VEKDLLExportTable.makeInstance(nullptr, nullptr, nullptr, nullptr,
                                             id, &view),
              STATUS_OK);
    return view;
  }

 protected:
  std::int32_t Register(std::int32_t keyHigh, std::int32_t keyLow) {
    std::int32_t id = -1;
    EXPECT_EQ(client->RegisterWithState(keyHigh, keyLow, 0, 0, 0, &id),
              STATUS_OK);
    return id;
  }

  VEKPowerStateServiceClient* client = nullptr;
  VEKPowerStateServiceProvider* provider = nullptr;
  VEKPowerState* system = nullptr;
  VEKAddRef* addRef = nullptr;
  NullProvider callback;
  NullProvider otherCallback;
};

TEST_F(AllocationTest, HotPathsAllocateNothing) {
  // Device (1, 1) with a provider, two clients and the system request;
  // device (2, 2) with one client and no provider.
  provider->AttachProvider(1, 1, &callback);
  Parties parties{
      client,         provider,       system,         addRef,         &callback,
      &otherCallback, Register(1, 1), Register(1, 1), Register(2, 2), 0};
  system->SetSystemState(0);

  struct Case {
    const char* operation;
    void (*run)(Parties&);
  } kCases[] = {
      {"SetRequest overwriting a request",
       [](Parties& p) { p.client->SetRequest(p.first, -1); }},
      {"SetSystemState overwriting the system requests",
       [](Parties& p) { p.system->SetSystemState(-2); }},
      {"ClearRequest removing a request",
       [](Parties& p) { p.client->ClearRequest(p.second); }},
      {"ClearRequest with nothing to remove",
       [](Parties& p) { p.client->ClearRequest(p.second); }},
      {"GetDeviceState with a provider",
       [](Parties& p) { p.client->GetDeviceState(p.first, &p.state); }},
      {"GetDeviceState without a provider",
       [](Parties& p) { p.client->GetDeviceState(p.lone, &p.state); }},
      {"GetOverallState", [](Parties& p) { p.system->GetOverallState(); }},
      {"AttachProvider replacing a provider",
       [](Parties& p) { p.provider->AttachProvider(1, 1, p.otherCallback); }},
      {"AttachProvider to a device without one",
       [](Parties& p) { p.provider->AttachProvider(2, 2, p.callback); }},
      {"DetachProvider", [](Parties& p) { p.provider->DetachProvider(2, 2); }},
      {"an unknown client id",
       [](Parties& p) {
         p.client->SetRequest(0, 0);
         p.client->ClearRequest(0);
         p.client->GetDeviceState(0, &p.state);
       }},
      {"AddRef", [](Parties& p) { p.addRef->AddRef(); }},
      {"a Release that is not the last",
       [](Parties& p) { p.provider->Release(); }},
      {"LookupInterface for every id",
       [](Parties& p) {
         for (InterfaceId id :
              {INTERFACE_CLIENT, INTERFACE_CLIENT_ALIAS, INTERFACE_PROVIDER,
               INTERFACE_POWER_STATE, INTERFACE_ADDREF, INTERFACE_BASE,
               InterfaceId{1}}) {
           p.system->LookupInterface(id);
         }
       }},
      {"MakeInstance while the manager lives, and its Release",
       [](Parties&) {
         static_cast<VEKBase*>(Make(INTERFACE_PROVIDER))->Release();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(BlocksDuring([&] { c.run(parties); }), 0);
  }
}

TEST_F(AllocationTest, NewEntriesAllocateOnlyTheirOwnFewBlocks) {
  provider->AttachProvider(1, 1, &callback);
  Register(1, 1);
  // The record and its first request table, and at most one growth each of
  // the device and client tables.
  const std::int64_t newDevice = BlocksDuring([&] { Register(3, 3); });
  EXPECT_GE(newDevice, 2);
  EXPECT_LE(newDevice, 4);
  // A provider's new device: the record, at most one device table growth.
  const std::int64_t attachedDevice =
      BlocksDuring([&] { provider->AttachProvider(4, 4, &callback); });
  EXPECT_GE(attachedDevice, 1);
  EXPECT_LE(attachedDevice, 2);
  // A new client of an existing device: at most one growth each of its
  // request table and of the client table.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(BlocksDuring([&] { Register(1, 1); }), 2);
  }
  // The tables grow by blocks of many entries, not once per entry: 1000
  // registrations on one device fill a node of the request tree per 16
  // requests (and an inner node per 16 of those) and a chunk of the client
  // table now and then.
  EXPECT_LE(BlocksDuring([&] {
              for (int i = 0; i < 1000; ++i) {
                Register(1, 1);
              }
            }),
            1000 / 16 + 1000 / 256 + 12);
  // A new system request: at most one request table growth per device.
  EXPECT_LE(BlocksDuring([&] { system->SetSystemState(0); }), 4);
}

// The bytes kept, as the module requests them from the heap; the heap's own
// overhead per block comes on top (see docs/performance.md).
TEST_F(AllocationTest, ADeviceAndARegistrationKeepLittleMemory) {
  constexpr int kDevices = 1000;
  constexpr int kRegistrations = 8000;
  const std::int64_t empty = bytesHeld.load();
  for (int d = 0; d < kDevices; ++d) {
    provider->AttachProvider(5, d, &callback);
  }
  system->SetSystemState(0);
  const std::int64_t withDevices = bytesHeld.load();
  for (int r = 0; r < kRegistrations; ++r) {
    Register(5, r % kDevices);
  }
  const std::int64_t withClients = bytesHeld.load();
  const double perDevice = static_cast<double>(withDevices - empty) / kDevices;
  const double perRegistration =
      static_cast<double>(withClients - withDevices) / kRegistrations;
  std::cout << "bytes per device: " << perDevice
            << ", bytes per registration: " << perRegistration << "\n";
  RecordProperty("bytesPerDevice", static_cast<int>(perDevice));
  RecordProperty("bytesPerRegistration", static_cast<int>(perRegistration));
  EXPECT_LE(perDevice, 192.0);
  EXPECT_LE(perRegistration, 96.0);
}

// After the last Release the module keeps no path to the destroyed manager:
// with its memory kept and scribbled on, the next MakeInstance builds a new
// manager elsewhere, at count 1 and empty, instead of reviving the dead one.
TEST(ReleasedManagerTest, TheNextManagerIsNewNotTheFreedOne) {
  auto* first = static_cast<VEKPowerStateServiceClient*>(
      AllocationTest::Make(INTERFACE_CLIENT));
  std::int32_t id = 0;
  ASSERT_EQ(first->Register(1, 1, 0, 0, &id), STATUS_OK);
  KeepFreedBlocks(true);
  first->Release();
  ASSERT_TRUE(InAKeptBlock(first));
  auto* second = static_cast<VEKPowerStateServiceClient*>(
      AllocationTest::Make(INTERFACE_CLIENT));
  EXPECT_FALSE(InAKeptBlock(second));
  auto* addRef =
      static_cast<VEKAddRef*>(second->LookupInterface(INTERFACE_ADDREF));
  EXPECT_EQ(addRef->AddRef(), 2);
  second->Release();
  std::int32_t state = 0;
  EXPECT_EQ(second->GetDeviceState(id, &state), STATUS_NOT_FOUND);
  second->Release();
  KeepFreedBlocks(false);
}

}  // namespace
}  // namespace vek
