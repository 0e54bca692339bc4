// SPDX-License-Identifier: Apache-2.0
// The soak test's state: the devices it works on, the operations it plays,
// the providers it attaches, the shadow of the manager, what each thread is
// doing, and the one context that holds everything the threads share.
#ifndef VEK_TESTS_STRESS_SOAK_CONTEXT_H_
#define VEK_TESTS_STRESS_SOAK_CONTEXT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

#include "stress/soak/checks.h"
#include "stress/soak/faults.h"
#include "stress/soak/shadow.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek_soak {

constexpr int kDevices = 6;
// In ascending device-key order (the high half, then the low half, each as
// an unsigned number): the order of the walks over all devices.
constexpr std::int32_t kKeys[kDevices][2] = {{0, 0}, {0, 1},  {0, -1},
                                             {1, 0}, {-1, 0}, {-1, -1}};
// The first device in that order carries a quiet provider for the whole run,
// so that every walk of SetSystemState tells somebody first, inside the
// manager's lock: that is where the test settles the new system state. The
// threads work on the other devices.
constexpr int kAnchor = 0;
constexpr int kMaxDepth = 4;
constexpr int kMaxClients = 5;
constexpr std::int32_t kUnwritten = 0x5A5A5A5A;

enum OpKind {
  kRegister,
  kRegisterWithState,
  kSetRequest,
  kClearRequest,
  kGetDeviceState,
  kAttach,
  kDetach,
  kSetSystemState,
  kGetOverallState,
  kReference,
  kOpKinds
};
inline constexpr const char* kOpNames[kOpKinds] = {
    "Register",        "RegisterWithState", "SetRequest",     "ClearRequest",
    "GetDeviceState",  "AttachProvider",    "DetachProvider", "SetSystemState",
    "GetOverallState", "references"};

struct Context;

class SoakProvider final : public PowerStateCallback {
 public:
  SoakProvider(Context& context, int forDevice, bool isQuiet)
      : soak(context), device(forDevice), quiet(isQuiet) {}
  SoakProvider(const SoakProvider&) = delete;
  SoakProvider& operator=(const SoakProvider&) = delete;

  void OnStateChanged(std::int32_t state) override;
  Status QueryState(std::int32_t* state) override;

  Context& soak;
  const int device;
  // Never throws, sleeps, misreports or calls back.
  const bool quiet;
  // Detached, replaced, or never attached: the module must not call it.
  std::atomic<bool> retired{false};
  // Touched only inside this provider's calls, which the module serialises.
  std::int32_t lastTold = 0;
  bool told = false;
};

// The shadow of the manager: what the test knows the module holds.
struct Shadow {
  std::mutex lock;
  ShadowDevice devices[kDevices];
  SoakProvider* attached[kDevices] = {};
  // When the attached provider was told first; and whether a detach that
  // may have come after that attach has returned since (the provider is
  // then attached or not, until it is called again or replaced).
  std::uint64_t attachStamp[kDevices] = {};
  bool maybeDetached[kDevices] = {};
  std::int32_t systemState = 0;
  bool systemSet = false;
  // Counts the provider calls, in the manager's order: each is counted
  // inside its lock.
  std::uint64_t clock = 0;
  // One per thread, indexed by the worker's index.
  std::vector<Pending> pending;
};

struct Op {
  OpKind kind = kReference;
  int device = 1;
  std::int32_t client = 0;
  std::int32_t value = 0;
  // The call names a device whose callback is running on this thread.
  bool own = false;
  // After a ClearRequest, the thread forgets the client.
  bool dropClient = false;
  bool quietProvider = false;
};

// One call in progress on a thread, and what its provider calls saw.
struct Frame {
  Op op;
  std::int32_t id = kUnwritten;  // written by a registration
  SoakProvider* provider = nullptr;
  int notifications = 0;
  int queries = 0;
  int lastDevice = -1;
  int settledUpTo = -1;
  std::uint64_t stamp = 0;
  // The clock when the call began, and after its provider calls so far.
  std::uint64_t clockAtStart = 0;
  std::uint64_t lastClock = 0;
  unsigned lockedAtStart = 0;
  bool callbackThrew = false;
  Escape escaped;
  std::int32_t queriedState = 0;
  Status queriedStatus = 0;
  std::int32_t overallSeen = kCeiling;
  int reads = 0;
  // GetOverallState: the devices it queried; the bounds of the state of
  // each device it read without a provider, taken when it was read; and
  // the devices after the last one queried that have a provider.
  unsigned queried = 0;
  bool bounded = false;
  unsigned mustQuery = 0;
  std::int32_t lowest[kDevices] = {};
  std::int32_t highest[kDevices] = {};
};

struct Client {
  std::int32_t id;
  int device;
};

struct Worker {
  Worker(Context& context, int workerIndex, unsigned seed, bool isQuiet)
      : soak(context), index(workerIndex), random(seed), quiet(isQuiet) {}

  Context& soak;
  const int index;
  std::mt19937 random;
  const bool quiet;
  Frame frames[kMaxDepth];
  int depth = 0;
  // Devices whose callback runs on this thread (their locks are held).
  unsigned locked = 0;
  std::vector<Client> clients;
  std::deque<SoakProvider> providers;
  std::vector<std::int32_t> issued;      // every id written
  std::vector<std::int32_t> registered;  // the ids that were entered
  long allocationsToGo = 0;              // 0: no allocation failure armed

  long operations = 0;
  long nested = 0;
  long thrown = 0;
  long refusals = 0;
  long injected = 0;

  // For the watchdog.
  std::atomic<long> progress{0};
  std::atomic<int> shownDepth{0};
  std::atomic<int> shownKind[kMaxDepth] = {};
  std::atomic<int> shownDevice[kMaxDepth] = {};
  std::atomic<bool> finished{false};

  std::uint32_t Below(std::uint32_t bound) {
    return static_cast<std::uint32_t>(random() % bound);
  }
};

// How a call left: its status, the value it delivered, what it threw.
struct Result {
  Status status = kUnwritten;
  std::int32_t value = kUnwritten;
  Escape escape;
};

// Everything the threads share: the module's views, the shadow of the
// manager, the devices whose provider is being called, and the checks.
struct Context {
  VEKSessionService::MakeInstanceFunction makeInstance = nullptr;
  VEKPowerStateServiceClient* client = nullptr;
  VEKPowerStateServiceProvider* provider = nullptr;
  VEKPowerState* systemView = nullptr;
  Shadow shadow;
  std::atomic<bool> busy[kDevices] = {};
  std::atomic<long> faultSerial{0};
  std::atomic<bool> stopping{false};
  Checks checks;
};

// The worker of the calling thread, while it runs one.
extern thread_local Worker* current;

// Writes what the worker is doing (its calls, outermost first) to `out`.
void Describe(const Worker& worker, char* out, std::size_t size);
// Shows the worker's calls to the watchdog.
void Show(Worker& worker);
// The armed allocation failure counts only allocations made while the
// module runs: the test's own code disarms it whenever it gets control back.
void GiveAllocations(Worker& worker);
// True when the armed allocation failed since GiveAllocations.
bool TakeAllocations(Worker& worker);
// The first device whose callback runs on the thread, or kDevices.
int LowestLocked(unsigned locked);

}  // namespace vek_soak

#endif  // VEK_TESTS_STRESS_SOAK_CONTEXT_H_
