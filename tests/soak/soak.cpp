// SPDX-License-Identifier: Apache-2.0
// A soak test of the shipped library: it loads the built module by path, as a
// host does, and runs many threads for a set time over a few shared devices,
// each doing every operation at random. Its providers throw now and then,
// sleep, call back for other devices (nested a few levels) and for their own
// device, which must be refused with std::system_error.
//
// Every provider call is checked while it runs: the state it is told (or the
// state it was last told, when it is queried) must be the arbitration of the
// requests settled at that moment, allowing for each change other threads
// have started and not yet settled; no two calls for one device overlap; a
// detached or replaced callback is never called again; the call comes from
// the operation running on its thread, in that operation's order. Every call
// is checked when it returns: its status, the value it delivered, and that an
// exception a provider threw left it unchanged, as the same object. Once the
// threads have stopped: every device's exact state, the overall state, and
// the client ids without duplicate or gap.
//
// With VEK_SOAK_FAILING_ALLOCATIONS (Linux), the program's operator new, which
// the module's allocations reach, fails now and then.
//
//   vek_soak [--seconds S] [--threads N] [--seed N]
//
// Defaults: VEK_SOAK_SECONDS or 60 s, 16 threads, VEK_SOAK_SEED or a random
// seed (printed). A watchdog fails the run when a thread makes no progress
// for VEK_SOAK_HANG_SECONDS (default 60), printing what each thread is doing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "load_module.h"
#include "soak/shadow.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
#include "support/failing_new.h"
#endif

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif
#ifndef VEK_SOAK_BUILD
#define VEK_SOAK_BUILD "unknown build"
#endif

namespace vek_soak {
namespace {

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
const int kDeadlock =
    static_cast<int>(std::errc::resource_deadlock_would_occur);

// ---- Reporting

std::atomic<long> checks{0};
std::atomic<long> failures{0};
// Failures reported in the current phase (the run, then the final checks).
std::atomic<long> reportedInPhase{0};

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
const char* const kOpNames[kOpKinds] = {
    "Register",        "RegisterWithState", "SetRequest",     "ClearRequest",
    "GetDeviceState",  "AttachProvider",    "DetachProvider", "SetSystemState",
    "GetOverallState", "references"};

struct Worker;
thread_local Worker* current = nullptr;
void Describe(const Worker& worker, char* out, std::size_t size);

// Counts a check; reports it when it does not hold, with what the calling
// thread is doing.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
bool Expect(bool holds, const char* format, ...) {
  checks.fetch_add(1, std::memory_order_relaxed);
  if (holds) {
    return true;
  }
  failures.fetch_add(1);
  if (reportedInPhase.fetch_add(1) < 20) {
    char what[256];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    char doing[256] = "main";
    if (current != nullptr) {
      Describe(*current, doing, sizeof doing);
    }
    std::fprintf(stderr, "soak: FAILED: %s [%s]\n", what, doing);
  }
  return false;
}

// ---- Exceptions providers throw

// Remembers where the thrown object was built: a copy keeps the original's
// address, so a handler can tell whether it holds the object thrown.
struct FaultIdentity {
  explicit FaultIdentity(long serial) : token(serial), self(this) {}
  FaultIdentity(const FaultIdentity& other)
      : token(other.token), self(other.self) {}
  FaultIdentity& operator=(const FaultIdentity&) = delete;
  long token;
  const FaultIdentity* self;
};
struct StdFault : std::exception, FaultIdentity {
  explicit StdFault(long serial) : FaultIdentity(serial) {}
  const char* what() const noexcept override { return "provider fault"; }
};
struct LogicFault : std::logic_error, FaultIdentity {
  explicit LogicFault(long serial)
      : std::logic_error("provider logic fault"), FaultIdentity(serial) {}
};
struct PlainFault : FaultIdentity {
  explicit PlainFault(long serial) : FaultIdentity(serial) {}
};
std::atomic<long> faultSerial{0};

enum class Thrown {
  kNone,
  kStdFault,
  kLogicFault,
  kPlainFault,
  kSystemError,
  kBadAlloc,
  kOther
};

// An exception that left a call: what it is and which object.
struct Escape {
  Thrown kind = Thrown::kNone;
  const void* object = nullptr;
  long token = 0;
  bool copied = false;
  bool refusal = false;  // system_error, resource_deadlock_would_occur
  std::exception_ptr pointer;
};

void Note(Escape& escape, Thrown kind, const FaultIdentity& fault) {
  escape.kind = kind;
  escape.object = &fault;
  escape.token = fault.token;
  escape.copied = fault.self != &fault;
}

// Names the exception being handled; called from inside a handler.
Escape Identify() {
  Escape escape;
  escape.pointer = std::current_exception();
  try {
    throw;
  } catch (const StdFault& fault) {
    Note(escape, Thrown::kStdFault, fault);
  } catch (const LogicFault& fault) {
    Note(escape, Thrown::kLogicFault, fault);
  } catch (const PlainFault& fault) {
    Note(escape, Thrown::kPlainFault, fault);
  } catch (const std::system_error& error) {
    escape.kind = Thrown::kSystemError;
    escape.object = &error;
    // The module may carry its own copy of the standard library, whose
    // category is another object: compare the value and the name.
    escape.refusal = error.code().value() == kDeadlock &&
                     std::strcmp(error.code().category().name(),
                                 std::generic_category().name()) == 0;
  } catch (const std::bad_alloc& error) {
    escape.kind = Thrown::kBadAlloc;
    escape.object = &error;
  } catch (...) {
    escape.kind = Thrown::kOther;
  }
  return escape;
}

// ---- Providers

class SoakProvider final : public PowerStateCallback {
 public:
  SoakProvider(int forDevice, bool isQuiet)
      : device(forDevice), quiet(isQuiet) {}
  SoakProvider(const SoakProvider&) = delete;
  SoakProvider& operator=(const SoakProvider&) = delete;

  void OnStateChanged(std::int32_t state) override;
  Status QueryState(std::int32_t* state) override;

  const int device;
  // Never throws, sleeps, misreports or calls back.
  const bool quiet;
  // Detached, replaced, or never attached: the module must not call it.
  std::atomic<bool> retired{false};
  // Touched only inside this provider's calls, which the module serialises.
  std::int32_t lastTold = 0;
  bool told = false;
};

// ---- The shadow of the manager, and who is doing what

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
Shadow shadow;
std::atomic<bool> busy[kDevices];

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
  Worker(int workerIndex, unsigned seed, bool isQuiet)
      : index(workerIndex), random(seed), quiet(isQuiet) {}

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

void Describe(const Worker& worker, char* out, std::size_t size) {
  int used = worker.quiet ? std::snprintf(out, size, "main thread")
                          : std::snprintf(out, size, "thread %d", worker.index);
  const int depth = worker.shownDepth.load();
  for (int level = 0; level < depth && level < kMaxDepth; ++level) {
    const int kind = worker.shownKind[level].load();
    used += std::snprintf(out + used, size - static_cast<std::size_t>(used),
                          "%s %s(device %d)", level == 0 ? ":" : " >",
                          kOpNames[kind], worker.shownDevice[level].load());
    if (static_cast<std::size_t>(used) >= size) {
      break;
    }
  }
  if (depth == 0 && static_cast<std::size_t>(used) < size) {
    std::snprintf(out + used, size - static_cast<std::size_t>(used), "%s",
                  worker.finished ? ": finished" : ": between calls");
  }
}

// ---- Allocation failures

// The armed failure counts only allocations made while the module runs: the
// test's own code disarms it whenever it gets control back.
void GiveAllocations(Worker& worker) {
#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
  if (worker.allocationsToGo > 0) {
    vek_test::ArmAllocationFailure(worker.allocationsToGo, false);
  }
#else
  (void)worker;
#endif
}

// True when the armed allocation failed since GiveAllocations.
bool TakeAllocations(Worker& worker) {
#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
  if (worker.allocationsToGo == 0) {
    return false;
  }
  const long seen = vek_test::AllocationsSinceArmed();
  vek_test::DisarmAllocationFailure();
  if (seen >= worker.allocationsToGo) {
    worker.allocationsToGo = 0;
    ++worker.injected;
    return true;
  }
  worker.allocationsToGo -= seen;
#else
  (void)worker;
#endif
  return false;
}

// ---- The module

VEKPowerStateServiceClient* client = nullptr;
VEKPowerStateServiceProvider* provider = nullptr;
VEKPowerState* systemView = nullptr;
VEKSessionService::MakeInstanceFunction makeInstance = nullptr;

// Mostly states above the ceiling, so that a device's state is now and then
// the ceiling itself; a few low ones, and the extremes.
std::int32_t RandomState(Worker& worker) {
  switch (worker.Below(32)) {
    case 0:
      return std::numeric_limits<std::int32_t>::min();
    case 1:
      return std::numeric_limits<std::int32_t>::max();
    default:
      return worker.Below(4) == 0
                 ? -static_cast<std::int32_t>(worker.Below(4))
                 : 1 + static_cast<std::int32_t>(worker.Below(4));
  }
}

int LowestLocked(unsigned locked) {
  for (int device = 0; device < kDevices; ++device) {
    if ((locked & (1u << device)) != 0) {
      return device;
    }
  }
  return kDevices;
}

void Show(Worker& worker) {
  for (int level = 0; level < worker.depth; ++level) {
    worker.shownKind[level] = worker.frames[level].op.kind;
    worker.shownDevice[level] = worker.frames[level].op.device;
  }
  worker.shownDepth = worker.depth;
}

struct Result {
  Status status = kUnwritten;
  std::int32_t value = kUnwritten;
  Escape escape;
};

void Settle(Worker& worker, Frame& frame, Result& result, bool failedHere);

// The reference-count operations: lookups through every view, a reference
// taken and given back, and one more instance obtained and given back. The
// main thread holds references throughout, so none of these is the last.
Result References(Worker& worker) {
  Result result;
  void* views[] = {client, provider, systemView};
  const InterfaceId ids[] = {INTERFACE_CLIENT, INTERFACE_PROVIDER,
                             INTERFACE_POWER_STATE};
  VEKBase* through = static_cast<VEKBase*>(views[worker.Below(3)]);
  if (worker.Below(3) == 0) {
    through = systemView;
  }
  for (int i = 0; i < 3; ++i) {
    Expect(through->LookupInterface(ids[i]) == views[i],
           "LookupInterface answered another view");
  }
  Expect(through->LookupInterface(INTERFACE_CLIENT_ALIAS) == client &&
             through->LookupInterface(INTERFACE_BASE) == client,
         "LookupInterface answered another client view");
  auto* count =
      static_cast<VEKAddRef*>(through->LookupInterface(INTERFACE_ADDREF));
  Expect(count != nullptr && count->AddRef() >= 4,
         "AddRef counted fewer references than are held");
  through->Release();
  void* instance = nullptr;
  const int which = static_cast<int>(worker.Below(3));
  result.status =
      makeInstance(nullptr, nullptr, nullptr, nullptr, ids[which], &instance);
  Expect(result.status == STATUS_OK && instance == views[which],
         "MakeInstance did not hand out the shared manager's view");
  if (instance != nullptr) {
    static_cast<VEKBase*>(instance)->Release();
  }
  return result;
}

// Runs one call through the module and checks and settles what it did.
Result Run(Worker& worker, const Op& op) {
  Frame& frame = worker.frames[worker.depth];
  frame = Frame{};
  frame.op = op;
  frame.lockedAtStart = worker.locked;
  const bool outer = worker.depth == 0;
  ++worker.depth;
  Show(worker);
  const std::int32_t keyHigh = kKeys[op.device][0];
  const std::int32_t keyLow = kKeys[op.device][1];
  if (op.kind == kAttach) {
    worker.providers.emplace_back(op.device, op.quietProvider);
    frame.provider = &worker.providers.back();
  }
  if (outer) {
    Pending change;
    switch (op.kind) {
      case kRegister:
      case kRegisterWithState:
        change.kind = Pending::kRegister;
        change.value = op.kind == kRegister ? 0 : op.value;
        break;
      case kSetRequest:
      case kClearRequest:
        change.kind = Pending::kClient;
        change.client = op.client;
        change.erase = op.kind == kClearRequest;
        change.value = op.value;
        break;
      case kSetSystemState:
        change.kind = Pending::kSystem;
        change.value = op.value;
        break;
      case kDetach:
        change.kind = Pending::kDetach;
        break;
      default:
        break;
    }
    change.device = op.device;
    std::lock_guard<std::mutex> hold(shadow.lock);
    shadow.pending[static_cast<std::size_t>(worker.index)] = change;
    frame.clockAtStart = shadow.clock;
  } else {
    std::lock_guard<std::mutex> hold(shadow.lock);
    frame.clockAtStart = shadow.clock;
  }

  Result result;
  bool failedHere = false;
  GiveAllocations(worker);
  try {
    switch (op.kind) {
      case kRegister:
        result.status = client->Register(keyHigh, keyLow, 0, 0, &frame.id);
        break;
      case kRegisterWithState:
        result.status = client->RegisterWithState(keyHigh, keyLow, op.value, 0,
                                                  0, &frame.id);
        break;
      case kSetRequest:
        result.status = client->SetRequest(op.client, op.value);
        break;
      case kClearRequest:
        result.status = client->ClearRequest(op.client);
        break;
      case kGetDeviceState:
        result.status = client->GetDeviceState(op.client, &result.value);
        break;
      case kAttach:
        result.status =
            provider->AttachProvider(keyHigh, keyLow, frame.provider);
        break;
      case kDetach:
        result.status = provider->DetachProvider(keyHigh, keyLow);
        break;
      case kSetSystemState:
        result.status = systemView->SetSystemState(op.value);
        break;
      case kGetOverallState:
        result.value = systemView->GetOverallState();
        break;
      default:
        result = References(worker);
        break;
    }
    failedHere = TakeAllocations(worker) || failedHere;
  } catch (...) {
    failedHere = TakeAllocations(worker);
    result.escape = Identify();
  }
  {
    std::lock_guard<std::mutex> hold(shadow.lock);
    Settle(worker, frame, result, failedHere);
    if (outer) {
      shadow.pending[static_cast<std::size_t>(worker.index)] = Pending{};
    }
  }
  if (result.escape.kind == Thrown::kNone && op.kind == kClearRequest &&
      op.dropClient) {
    auto& clients = worker.clients;
    clients.erase(
        std::remove_if(clients.begin(), clients.end(),
                       [&](const Client& c) { return c.id == op.client; }),
        clients.end());
  }
  --worker.depth;
  Show(worker);
  if (outer) {
    ++worker.operations;
  } else {
    ++worker.nested;
  }
  worker.progress.fetch_add(1, std::memory_order_relaxed);
  return result;
}

// A walk's system request on the devices from `from` to before `to`. Inside
// the manager's lock the walk writes them now; settled after an outer call
// returned, it wrote them after its last provider call (`notAfter`), and
// devices written since by others keep their newer request.
void SetSystemRequests(int from, int to, std::int32_t value, bool now,
                       std::uint64_t notAfter) {
  for (int device = from; device < to; ++device) {
    ShadowDevice& record = shadow.devices[device];
    if (now) {
      record.requests[0] = value;
      record.systemStamp = ++shadow.clock;
    } else if (record.systemStamp <= notAfter) {
      record.requests[0] = value;
      record.systemStamp = notAfter;
    }
  }
}

void Retire(SoakProvider* retired) {
  if (retired != nullptr) {
    retired->retired = true;
  }
}

// With the shadow's lock held: how the call left, and what it changed.
void Settle(Worker& worker, Frame& frame, Result& result, bool failedHere) {
  const Op& op = frame.op;
  const Escape& escape = result.escape;
  const char* name = kOpNames[op.kind];
  const bool returned = escape.kind == Thrown::kNone;
  // How it left: a provider's exception unchanged, as the same object; the
  // refusal of a call for a device whose callback is running; the failed
  // allocation; or a return.
  if (frame.callbackThrew) {
    Expect(escape.kind == frame.escaped.kind &&
               escape.object == frame.escaped.object &&
               escape.token == frame.escaped.token,
           "%s let out another exception than its provider threw", name);
    Expect(!escape.copied, "%s let out a copy of the provider's exception",
           name);
    Expect(!failedHere, "%s allocated while a provider's exception left it",
           name);
  } else if (failedHere) {
    Expect(escape.kind == Thrown::kBadAlloc,
           "%s did not report a failed allocation as std::bad_alloc", name);
  } else if (op.own) {
    Expect(escape.refusal,
           "%s for a device whose callback is running was not refused with "
           "resource_deadlock_would_occur",
           name);
    worker.refusals += escape.refusal ? 1 : 0;
  } else {
    Expect(returned, "%s threw although no provider did", name);
  }
  const bool applied = returned || frame.notifications > 0;
  ShadowDevice& record = shadow.devices[op.device];
  switch (op.kind) {
    case kRegister:
    case kRegisterWithState:
      Expect(frame.id != kUnwritten, "%s wrote no client id", name);
      Expect(frame.notifications <= 1 && frame.queries == 0,
             "%s called a provider more than once", name);
      worker.issued.push_back(frame.id);
      if (returned) {
        Expect(result.status == STATUS_OK, "%s returned %d", name,
               result.status);
        record.requests[frame.id] = op.kind == kRegister ? 0 : op.value;
        worker.registered.push_back(frame.id);
        worker.clients.push_back(Client{frame.id, op.device});
      }
      break;
    case kSetRequest:
    case kClearRequest:
      Expect(frame.notifications <= 1 && frame.queries == 0,
             "%s called a provider more than once", name);
      if (returned) {
        Expect(result.status == STATUS_OK, "%s returned %d", name,
               result.status);
      }
      if (applied) {
        if (op.kind == kSetRequest) {
          record.requests[op.client] = op.value;
        } else {
          record.requests.erase(op.client);
        }
      }
      break;
    case kGetDeviceState:
      Expect(frame.notifications == 0 && frame.queries <= 1,
             "GetDeviceState called a provider other than once to query");
      if (returned && frame.queries == 1) {
        Expect(result.status == frame.queriedStatus &&
                   result.value == frame.queriedState,
               "GetDeviceState returned %d with %d, the provider %d with %d",
               result.status, result.value, frame.queriedStatus,
               frame.queriedState);
      } else if (returned) {
        Expect(result.status == STATUS_NO_PROVIDER,
               "GetDeviceState without a provider returned %d", result.status);
        // Inside a callback no other call runs, so the cached state read
        // is checkable now; after an outer call others may have moved on.
        if (worker.depth > 1) {
          Expect(
              CanBeArbitrated(record, op.device, shadow.pending, result.value),
              "GetDeviceState delivered %d, which no settled requests "
              "give",
              result.value);
        }
      }
      break;
    case kAttach:
      Expect(frame.queries == 0, "AttachProvider queried a provider");
      if (returned) {
        Expect(result.status == STATUS_OK &&
                   frame.notifications == (shadow.systemSet ? 2 : 1),
               "AttachProvider returned %d after %d notifications",
               result.status, frame.notifications);
      }
      if (frame.notifications == 0) {
        frame.provider->retired = true;
      }
      break;
    case kDetach:
      Expect(frame.notifications == 0 && frame.queries == 0,
             "DetachProvider called a provider");
      if (returned) {
        Expect(result.status == STATUS_OK, "DetachProvider returned %d",
               result.status);
        if (shadow.attachStamp[op.device] <= frame.clockAtStart) {
          Retire(shadow.attached[op.device]);
          shadow.attached[op.device] = nullptr;
        } else {
          shadow.maybeDetached[op.device] = true;
        }
      }
      break;
    case kSetSystemState:
      Expect(frame.queries == 0, "SetSystemState queried a provider");
      Expect(frame.stamp != 0,
             "SetSystemState did not begin with the first device");
      if (returned) {
        Expect(result.status == STATUS_OK, "SetSystemState returned %d",
               result.status);
        SetSystemRequests(frame.settledUpTo + 1, kDevices, op.value,
                          worker.depth > 1, frame.lastClock);
      } else if (!frame.callbackThrew) {
        // Refused at the first device whose callback runs on this thread:
        // the devices before it hold the new request.
        SetSystemRequests(frame.settledUpTo + 1,
                          LowestLocked(frame.lockedAtStart), op.value,
                          worker.depth > 1, frame.lastClock);
      }
      break;
    case kGetOverallState:
      Expect(frame.notifications == 0, "GetOverallState told a provider");
      if (returned) {
        const std::int32_t seen = frame.overallSeen;
        Expect(result.value <= seen &&
                   (frame.reads < kDevices || result.value == seen),
               "GetOverallState returned %d; its providers reported %d",
               result.value, seen);
      }
      // The first device's provider stays attached until the end.
      if (returned && shadow.attached[kAnchor] != nullptr) {
        Expect((frame.queried & (1u << kAnchor)) != 0,
               "GetOverallState did not query the first device's provider");
      }
      if (returned && frame.bounded) {
        // The devices it did not query count with their cached state.
        Expect((frame.mustQuery & ~frame.queried) == 0,
               "GetOverallState did not query every attached provider");
        std::int32_t low = frame.overallSeen;
        std::int32_t high = frame.overallSeen;
        for (int device = 0; device < kDevices; ++device) {
          if ((frame.queried & (1u << device)) == 0) {
            low = std::min(low, frame.lowest[device]);
            high = std::min(high, frame.highest[device]);
          }
        }
        Expect(low <= result.value && result.value <= high,
               "GetOverallState returned %d; the devices give %d to %d",
               result.value, low, high);
      }
      break;
    default:
      break;
  }
}

// ---- What a provider does when called

// With the shadow's lock held: the device has a provider, and no detach that
// may have removed it has returned or is under way.
bool CertainlyAttached(int device) {
  if (shadow.attached[device] == nullptr || shadow.maybeDetached[device]) {
    return false;
  }
  for (const Pending& change : shadow.pending) {
    if (change.kind == Pending::kDetach && change.device == device) {
      return false;
    }
  }
  return true;
}

void BoundDevice(Frame& frame, int device) {
  ArbitratedBounds(shadow.devices[device], device, shadow.pending,
                   &frame.lowest[device], &frame.highest[device]);
}

Op PickNested(Worker& worker);
void OnCall(Frame& frame, SoakProvider& self, bool query, std::int32_t told);

// Runs the test's side of every provider call around the provider's own
// behaviour, and notes an exception that leaves the provider.
Status Called(SoakProvider& self, bool query, std::int32_t told,
              std::int32_t* location) {
  Worker* worker = current;
  if (!Expect(worker != nullptr && worker->depth > 0,
              "a provider was called on a thread that calls no operation")) {
    if (location != nullptr) {
      *location = 0;
    }
    return STATUS_OK;
  }
  const bool failedBefore = TakeAllocations(*worker);
  Expect(!failedBefore,
         "the module called a provider after an allocation failed");
  Frame& frame = worker->frames[worker->depth - 1];
  const int device = self.device;
  Expect(!busy[device].exchange(true), "two calls for device %d overlap",
         device);
  const unsigned bit = 1u << device;
  worker->locked |= bit;
  auto leave = [&] {
    worker->locked &= ~bit;
    busy[device] = false;
    {
      // Until the call returns, what it does after this is later than
      // every provider call so far.
      std::lock_guard<std::mutex> hold(shadow.lock);
      frame.lastClock = ++shadow.clock;
      if (query && frame.op.kind == kGetOverallState) {
        // Unless another provider is called, the walk reads the rest now.
        frame.mustQuery = 0;
        for (int other = device + 1; other < kDevices; ++other) {
          BoundDevice(frame, other);
          if (CertainlyAttached(other)) {
            frame.mustQuery |= 1u << other;
          }
        }
      }
      if (worker->depth == 1 && frame.op.kind == kSetSystemState) {
        shadow.pending[static_cast<std::size_t>(worker->index)].stamp =
            frame.lastClock;
      }
    }
    GiveAllocations(*worker);
  };
  Status status = STATUS_OK;
  try {
    OnCall(frame, self, query, told);
    if (query) {
      std::int32_t reported = self.lastTold;
      status = STATUS_OK;
      if (!self.quiet && !worker->quiet) {
        const Status kStatuses[] = {STATUS_OK, STATUS_OK, STATUS_NO_PROVIDER, 5,
                                    -9};
        status = kStatuses[worker->Below(5)];
        if (worker->Below(8) == 0) {
          reported = static_cast<std::int32_t>(worker->Below(7)) - 3;
        }
      }
      *location = reported;
      frame.queriedState = reported;
      frame.queriedStatus = status;
      frame.overallSeen = std::min(frame.overallSeen, reported);
      ++frame.reads;
    }
    if (!self.quiet && !worker->quiet) {
      if (worker->Below(200) == 0) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(worker->Below(1000)));
      }
      if (worker->depth < kMaxDepth && worker->Below(3) == 0) {
        const Result nested = Run(*worker, PickNested(*worker));
        if (nested.escape.kind != Thrown::kNone && worker->Below(4) == 0) {
          std::rethrow_exception(nested.escape.pointer);
        }
      }
      if (worker->Below(20) == 0) {
        ++worker->thrown;
        const long serial = ++faultSerial;
        switch (worker->Below(3)) {
          case 0:
            throw StdFault(serial);
          case 1:
            throw LogicFault(serial);
          default:
            throw PlainFault(serial);
        }
      }
    }
  } catch (...) {
    frame.callbackThrew = true;
    frame.escaped = Identify();
    leave();
    throw;
  }
  leave();
  return status;
}

void SoakProvider::OnStateChanged(std::int32_t state) {
  Called(*this, false, state, nullptr);
}

Status SoakProvider::QueryState(std::int32_t* state) {
  return Called(*this, true, 0, state);
}

// With the call's frame: is this a call the running operation makes, and is
// the state right? Settles what the call shows has happened.
void OnCall(Frame& frame, SoakProvider& self, bool query, std::int32_t told) {
  const Op& op = frame.op;
  const int device = self.device;
  const char* name = kOpNames[op.kind];
  Expect(!self.retired, "%s called a detached or replaced callback", name);
  std::lock_guard<std::mutex> hold(shadow.lock);
  ShadowDevice& record = shadow.devices[device];
  const bool isAttached = shadow.attached[device] == &self;
  const int firstLocked = LowestLocked(frame.lockedAtStart);
  switch (op.kind) {
    case kRegister:
    case kRegisterWithState:
    case kSetRequest:
    case kClearRequest:
      Expect(!query && device == op.device && frame.notifications == 0 &&
                 isAttached,
             "%s called device %d's provider out of turn", name, device);
      if (op.kind == kSetRequest) {
        record.requests[op.client] = op.value;
      } else if (op.kind == kClearRequest) {
        record.requests.erase(op.client);
      } else if (Expect(frame.id != kUnwritten,
                        "%s told the provider before writing the id", name)) {
        record.requests[frame.id] = op.kind == kRegister ? 0 : op.value;
      }
      break;
    case kAttach:
      Expect(!query && device == op.device && &self == frame.provider &&
                 (frame.notifications == 0 ||
                  (frame.notifications == 1 && shadow.systemSet)),
             "AttachProvider called a provider out of turn");
      if (frame.notifications == 0) {
        if (shadow.attached[device] != &self) {
          Retire(shadow.attached[device]);
        }
        shadow.attached[device] = &self;
        shadow.attachStamp[device] = ++shadow.clock;
      } else {
        record.requests[0] = shadow.systemState;
        record.systemStamp = ++shadow.clock;
      }
      break;
    case kSetSystemState:
      Expect(!query && device > frame.lastDevice && device < firstLocked &&
                 isAttached,
             "SetSystemState called device %d's provider out of turn", device);
      if (frame.stamp == 0) {
        Expect(device == kAnchor,
               "SetSystemState did not begin with the first device");
        frame.stamp = ++shadow.clock;
        shadow.systemState = op.value;
        shadow.systemSet = true;
      }
      SetSystemRequests(frame.settledUpTo + 1, device + 1, op.value, true, 0);
      frame.settledUpTo = device;
      break;
    case kGetDeviceState:
      Expect(query && device == op.device && frame.queries == 0 && isAttached,
             "GetDeviceState called device %d's provider out of turn", device);
      break;
    case kGetOverallState:
      Expect(query && device > frame.lastDevice && device < firstLocked &&
                 isAttached,
             "GetOverallState called device %d's provider out of turn", device);
      frame.queried |= 1u << device;
      frame.bounded = frame.bounded || device == kAnchor;
      // The devices walked since the last provider call were read just now.
      for (int other = frame.lastDevice + 1; other < device; ++other) {
        Expect(!CertainlyAttached(other),
               "GetOverallState did not query device %d's provider", other);
        BoundDevice(frame, other);
      }
      break;
    default:
      Expect(false, "%s called a provider", name);
      break;
  }
  if (isAttached) {
    shadow.maybeDetached[device] = false;
  }
  frame.lastDevice = device;
  if (query) {
    ++frame.queries;
    Expect(self.told &&
               CanBeArbitrated(record, device, shadow.pending, self.lastTold),
           "device %d's provider was last told %d, which no settled requests "
           "give",
           device, self.lastTold);
  } else {
    ++frame.notifications;
    Expect(CanBeArbitrated(record, device, shadow.pending, told),
           "device %d's provider was told %d, which no settled requests give",
           device, told);
    self.lastTold = told;
    self.told = true;
  }
}

// ---- Choosing operations

const Client* ClientOf(Worker& worker, int device) {
  std::size_t count = 0;
  for (const Client& c : worker.clients) {
    count += c.device == device ? 1 : 0;
  }
  if (count == 0) {
    return nullptr;
  }
  std::size_t pick = worker.Below(static_cast<std::uint32_t>(count));
  for (const Client& c : worker.clients) {
    if (c.device == device && pick-- == 0) {
      return &c;
    }
  }
  return nullptr;
}

// A device operation: on `device` with one of the thread's clients of it, or
// a registration or provider operation.
Op DeviceOp(Worker& worker, int device) {
  Op op;
  op.device = device;
  op.value = RandomState(worker);
  const Client* mine = ClientOf(worker, device);
  const std::uint32_t roll = worker.Below(10);
  if (roll < 2 || (mine == nullptr && roll < 6)) {
    op.kind = worker.Below(2) == 0 ? kRegister : kRegisterWithState;
    if (worker.clients.size() >= kMaxClients) {
      op.kind = kAttach;
    }
  } else if (roll < 6) {
    const OpKind kinds[] = {kSetRequest, kSetRequest, kClearRequest,
                            kGetDeviceState};
    op.kind = kinds[worker.Below(4)];
    op.client = mine->id;
  } else {
    op.kind = roll < 9 ? kAttach : kDetach;
  }
  return op;
}

Op PickNested(Worker& worker) {
  unsigned free = 0;
  for (int device = 1; device < kDevices; ++device) {
    if ((worker.locked & (1u << device)) == 0) {
      free |= 1u << device;
    }
  }
  const bool own = free == 0 || worker.Below(3) == 0;
  Op op;
  if (own) {
    const std::uint32_t roll = worker.Below(8);
    if (roll < 2) {
      op.kind = roll == 0 ? kSetSystemState : kGetOverallState;
      op.value = RandomState(worker);
      op.device = LowestLocked(worker.locked);
    } else {
      int lockedDevices[kDevices];
      int count = 0;
      for (int device = 0; device < kDevices; ++device) {
        if ((worker.locked & (1u << device)) != 0) {
          lockedDevices[count++] = device;
        }
      }
      op = DeviceOp(worker,
                    lockedDevices[worker.Below(static_cast<unsigned>(count))]);
    }
    op.own = true;
    return op;
  }
  int device = 0;
  do {
    device = 1 + static_cast<int>(worker.Below(kDevices - 1));
  } while ((free & (1u << device)) == 0);
  return DeviceOp(worker, device);
}

Op PickOuter(Worker& worker) {
  const std::uint32_t roll = worker.Below(100);
  Op op;
  if (roll < 8) {
    op.kind = kSetSystemState;
    op.value = RandomState(worker);
  } else if (roll < 16) {
    op.kind = kGetOverallState;
  } else if (roll < 19) {
    op.kind = kReference;
  } else if (roll < 23 && !worker.clients.empty()) {
    const Client& gone = worker.clients[worker.Below(
        static_cast<std::uint32_t>(worker.clients.size()))];
    op.kind = kClearRequest;
    op.device = gone.device;
    op.client = gone.id;
    op.dropClient = true;
  } else {
    op = DeviceOp(worker, 1 + static_cast<int>(worker.Below(kDevices - 1)));
  }
  return op;
}

// ---- Threads

struct Settings {
  double seconds = 60;
  int threads = 16;
  unsigned seed = 0;
  int hangSeconds = 60;
};

std::atomic<bool> stopping{false};

void Work(Worker& worker, bool failAllocations) {
  current = &worker;
  while (!stopping && failures < 20) {
    const Op op = PickOuter(worker);
    if (failAllocations && worker.Below(4) == 0) {
      worker.allocationsToGo = 1 + static_cast<long>(worker.Below(3));
    }
    Run(worker, op);
    worker.allocationsToGo = 0;
  }
  worker.finished = true;
  current = nullptr;
}

// Fails the run when a thread has made no progress for the hang limit, and
// says what every thread is doing.
void Watch(std::vector<std::unique_ptr<Worker>>& workers,
           const Settings& settings, std::atomic<bool>& done) {
  using Clock = std::chrono::steady_clock;
  std::vector<long> last(workers.size(), -1);
  std::vector<Clock::time_point> since(workers.size(), Clock::now());
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = Clock::now();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const long progress = workers[i]->progress.load();
      if (progress != last[i] || workers[i]->finished) {
        last[i] = progress;
        since[i] = now;
        continue;
      }
      if (now - since[i] < std::chrono::seconds(settings.hangSeconds)) {
        continue;
      }
      std::fprintf(stderr,
                   "soak: FAILED: thread %d made no progress for %d s; "
                   "seed %u. What each thread is doing:\n",
                   static_cast<int>(i), settings.hangSeconds, settings.seed);
      for (const auto& worker : workers) {
        char doing[256];
        Describe(*worker, doing, sizeof doing);
        std::fprintf(stderr, "  %s\n", doing);
      }
      std::fflush(stderr);
      std::_Exit(2);
    }
  }
}

long Number(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "soak: %s must be a number, not '%s'\n", what, text);
    std::exit(2);
  }
  return value;
}

Settings Read(int argc, char** argv) {
  Settings settings;
  if (const char* text = std::getenv("VEK_SOAK_SECONDS")) {
    settings.seconds = static_cast<double>(Number(text, "VEK_SOAK_SECONDS"));
  }
  if (const char* text = std::getenv("VEK_SOAK_HANG_SECONDS")) {
    settings.hangSeconds =
        static_cast<int>(Number(text, "VEK_SOAK_HANG_SECONDS"));
  }
  settings.seed = std::random_device()();
  if (const char* text = std::getenv("VEK_SOAK_SEED")) {
    settings.seed = static_cast<unsigned>(Number(text, "VEK_SOAK_SEED"));
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = Number(argv[i + 1], argv[i]);
    if (option == "--seconds") {
      settings.seconds = static_cast<double>(value);
    } else if (option == "--threads" && value >= 1 && value <= 30) {
      settings.threads = static_cast<int>(value);
    } else if (option == "--seed") {
      settings.seed = static_cast<unsigned>(value);
    } else {
      std::fprintf(stderr, "soak: unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--threads N] [--seed N]\n",
                 argv[0]);
    std::exit(2);
  }
  return settings;
}

// ---- The run

int Main(int argc, char** argv) {
#if defined(VEK_SOAK_FAILING_ALLOCATIONS)
  const bool failAllocations = true;
  const char* mode = "failing allocations";
#else
  const bool failAllocations = false;
  const char* mode = "plain";
#endif
  const Settings settings = Read(argc, argv);
  std::printf("soak: %s, %s, %d threads for %g s, VEK_SOAK_SEED=%u\n",
              VEK_SOAK_BUILD, mode, settings.threads, settings.seconds,
              settings.seed);
  std::fflush(stdout);
  makeInstance = vek_example::LoadModule(VEK_MODULE_PATH);
  if (makeInstance == nullptr) {
    return 1;
  }
  void* views[3] = {};
  const InterfaceId ids[3] = {INTERFACE_CLIENT, INTERFACE_PROVIDER,
                              INTERFACE_POWER_STATE};
  for (int i = 0; i < 3; ++i) {
    if (makeInstance(nullptr, nullptr, nullptr, nullptr, ids[i], &views[i]) !=
        STATUS_OK) {
      std::fprintf(stderr, "soak: MakeInstance failed\n");
      return 1;
    }
  }
  client = static_cast<VEKPowerStateServiceClient*>(views[0]);
  provider = static_cast<VEKPowerStateServiceProvider*>(views[1]);
  systemView = static_cast<VEKPowerState*>(views[2]);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < settings.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(
        i, settings.seed + static_cast<unsigned>(i), false));
  }
  Worker host(settings.threads, settings.seed, true);
  shadow.pending.assign(static_cast<std::size_t>(settings.threads) + 1,
                        Pending{});
  current = &host;

  // Every device is named by a client of the main thread first, then the
  // first device gets its quiet provider and every device a system request;
  // the clients' requests are cleared again (the clients stay, to read the
  // states at the end).
  std::int32_t witness[kDevices];
  for (int device = 0; device < kDevices; ++device) {
    Op op;
    op.kind = kRegister;
    op.device = device;
    Run(host, op);
    witness[device] = host.clients.back().id;
  }
  {
    Op op;
    op.kind = kAttach;
    op.device = kAnchor;
    op.quietProvider = true;
    Run(host, op);
    op.kind = kSetSystemState;
    op.value = static_cast<std::int32_t>(settings.seed % 3) - 1;
    Run(host, op);
    for (int device = 0; device < kDevices; ++device) {
      op.kind = kClearRequest;
      op.device = device;
      op.client = witness[device];
      Run(host, op);
    }
  }
  if (failures > 0) {
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread watchdog(Watch, std::ref(workers), std::cref(settings),
                       std::ref(done));
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back(Work, std::ref(*worker), failAllocations);
  }
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<long>(settings.seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline && failures < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopping = true;
  for (std::thread& thread : threads) {
    thread.join();
  }

  // Quiescence: nothing is pending, so every state is exactly known.
  reportedInPhase = 0;
  std::int32_t expected[kDevices];
  std::int32_t lowest = kCeiling;
  for (int device = 0; device < kDevices; ++device) {
    expected[device] = Arbitrated(shadow.devices[device]);
    lowest = std::min(lowest, expected[device]);
    const SoakProvider* attached = shadow.attached[device];
    if (attached != nullptr && !shadow.maybeDetached[device]) {
      Expect(attached->lastTold == expected[device],
             "device %d's provider was last told %d; its requests give %d",
             device, attached->lastTold, expected[device]);
    }
  }
  auto readAll = [&](const char* when) {
    Op op;
    op.kind = kGetOverallState;
    Result overall = Run(host, op);
    Expect(overall.value == lowest,
           "%s: the overall state is %d; the devices' requests give %d", when,
           overall.value, lowest);
    for (int device = 0; device < kDevices; ++device) {
      op.kind = kGetDeviceState;
      op.device = device;
      op.client = witness[device];
      Result read = Run(host, op);
      Status status =
          shadow.attached[device] != nullptr ? STATUS_OK : STATUS_NO_PROVIDER;
      if (shadow.maybeDetached[device] && read.status == STATUS_NO_PROVIDER) {
        status = STATUS_NO_PROVIDER;
      }
      Expect(read.status == status && read.value == expected[device],
             "%s: device %d reads %d with %d; expected %d with %d", when,
             device, read.value, read.status, expected[device], status);
    }
  };
  readAll("at the end");
  for (int device = 0; device < kDevices; ++device) {
    Op op;
    op.kind = kDetach;
    op.device = device;
    Run(host, op);
  }
  readAll("with every provider detached");

  // Every id written once, from the first one on, without a gap; each one
  // entered resolves, each one whose registration failed does not.
  std::vector<std::int32_t> issued = host.issued;
  std::vector<std::int32_t> entered = host.registered;
  long nested = 0, thrown = 0, refusals = 0, injected = 0, operations = 0;
  for (const auto& worker : workers) {
    issued.insert(issued.end(), worker->issued.begin(), worker->issued.end());
    entered.insert(entered.end(), worker->registered.begin(),
                   worker->registered.end());
    operations += worker->operations;
    nested += worker->nested;
    thrown += worker->thrown;
    refusals += worker->refusals;
    injected += worker->injected;
  }
  std::sort(issued.begin(), issued.end());
  std::sort(entered.begin(), entered.end());
  for (std::size_t i = 0; i < issued.size(); ++i) {
    const auto want = static_cast<std::int32_t>(FIRST_CLIENT_ID + i);
    if (!Expect(issued[i] == want,
                "client id %d was written where %d was due (%s)", issued[i],
                want, i > 0 && issued[i] == issued[i - 1] ? "twice" : "gap")) {
      break;
    }
  }
  long resolved = 0;
  for (std::int32_t id : issued) {
    std::int32_t state = kUnwritten;
    const Status status = client->GetDeviceState(id, &state);
    const bool isEntered =
        std::binary_search(entered.begin(), entered.end(), id);
    resolved += status == STATUS_NO_PROVIDER ? 1 : 0;
    Expect(status == (isEntered ? STATUS_NO_PROVIDER : STATUS_NOT_FOUND),
           "client %d %s, yet GetDeviceState returns %d", id,
           isEntered ? "was entered" : "failed to register", status);
  }
  {
    Op op;
    op.kind = kRegister;
    Run(host, op);
    Expect(host.issued.back() ==
               static_cast<std::int32_t>(FIRST_CLIENT_ID + issued.size()),
           "the next client id is %d after %ld were handed out",
           host.issued.back(), static_cast<long>(issued.size()));
  }
  done = true;
  watchdog.join();
  current = nullptr;
  for (void* view : views) {
    static_cast<VEKBase*>(view)->Release();
  }

  std::printf(
      "soak figures: build %s, %s: %d threads, %g s, VEK_SOAK_SEED=%u: "
      "%ld operations (%ld more from inside callbacks), %ld checks, "
      "%ld provider exceptions, %ld own-device calls refused, %ld injected "
      "allocation failures, %ld client ids (%ld entered), %ld failed checks\n",
      VEK_SOAK_BUILD, mode, settings.threads, settings.seconds, settings.seed,
      operations, nested, checks.load(), thrown, refusals, injected,
      static_cast<long>(issued.size()), resolved, failures.load());
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vek_soak

int main(int argc, char** argv) { return vek_soak::Main(argc, argv); }
