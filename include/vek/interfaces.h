// SPDX-License-Identifier: Apache-2.0
// The interfaces of the power manager, as clients, providers, the system side
// and the host see them.
//
// Every party is built apart from the module and calls these operations by
// their position in each interface's table of virtual operations, so the order
// of the declarations below is binding. Two rules keep that table the same
// under every compiler of the platform: no operation name is overloaded, and
// no operation returns a structure by value. No interface declares a virtual
// destructor: holders give objects back with Release and never delete them.
#ifndef VEK_INTERFACES_H_
#define VEK_INTERFACES_H_

#include <cstdint>

// Result of every service operation except GetOverallState.
using Status = std::int32_t;

constexpr Status STATUS_OK = 0;
constexpr Status STATUS_INVALID_ARGUMENT = -101;
constexpr Status STATUS_NOT_FOUND = -702;
// Only a read of a device without provider yields it; the cached state is
// delivered all the same.
constexpr Status STATUS_NO_PROVIDER = -1;

// The name of a status as traces and tools print it ("STATUS_OK", ...), or
// null for a value that is none of the four.
constexpr const char* StatusName(Status status) {
  switch (status) {
    case STATUS_OK:
      return "STATUS_OK";
    case STATUS_INVALID_ARGUMENT:
      return "STATUS_INVALID_ARGUMENT";
    case STATUS_NOT_FOUND:
      return "STATUS_NOT_FOUND";
    case STATUS_NO_PROVIDER:
      return "STATUS_NO_PROVIDER";
    default:
      return nullptr;
  }
}

// A four-character code whose first character sits in the lowest byte.
using InterfaceId = std::uint32_t;

constexpr InterfaceId MakeInterfaceId(char c0, char c1, char c2, char c3) {
  return static_cast<InterfaceId>(static_cast<unsigned char>(c0)) |
         static_cast<InterfaceId>(static_cast<unsigned char>(c1)) << 8 |
         static_cast<InterfaceId>(static_cast<unsigned char>(c2)) << 16 |
         static_cast<InterfaceId>(static_cast<unsigned char>(c3)) << 24;
}

constexpr InterfaceId INTERFACE_CLIENT = 0x434D5750;        // "PWMC"
constexpr InterfaceId INTERFACE_CLIENT_ALIAS = 0x544D5750;  // "PWMT"
constexpr InterfaceId INTERFACE_PROVIDER = 0x504D5750;      // "PWMP"
constexpr InterfaceId INTERFACE_POWER_STATE = 0x474D5750;   // "PWMG"
constexpr InterfaceId INTERFACE_ADDREF = 0x53534142;        // "BASS"
// Answered by LookupInterface with the client view; refused by MakeInstance.
constexpr InterfaceId INTERFACE_BASE = 0;

static_assert(INTERFACE_CLIENT == MakeInterfaceId('P', 'W', 'M', 'C'), "PWMC");
static_assert(INTERFACE_CLIENT_ALIAS == MakeInterfaceId('P', 'W', 'M', 'T'),
              "PWMT");
static_assert(INTERFACE_PROVIDER == MakeInterfaceId('P', 'W', 'M', 'P'),
              "PWMP");
static_assert(INTERFACE_POWER_STATE == MakeInterfaceId('P', 'W', 'M', 'G'),
              "PWMG");
static_assert(INTERFACE_ADDREF == MakeInterfaceId('B', 'A', 'S', 'S'), "BASS");

// Power states are signed 32-bit levels; every value is accepted, and an
// arbitrated state is never above STATE_CEILING.
constexpr std::int32_t STATE_CEILING = 1;
// The client id under which the system's request is stored in every device.
constexpr std::int32_t SYSTEM_CLIENT_ID = 0;
// The first id handed to a client; ids 1 to 255 are never handed out.
constexpr std::int32_t FIRST_CLIENT_ID = 256;

// A device is named by two signed 32-bit halves. Where one 64-bit number keys
// a device, keyHigh is its upper half and keyLow its lower, both taken as
// unsigned, so the numbers sort as the pairs do by (keyHigh, keyLow) unsigned.
constexpr std::uint64_t PackDeviceKey(std::int32_t keyHigh,
                                      std::int32_t keyLow) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(keyHigh)) << 32 |
         static_cast<std::uint32_t>(keyLow);
}

// The root of every service interface.
class VEKBase {
 public:
  // Returns the view of the same object that answers `id`, or null. Adds no
  // reference, allocates nothing, takes no lock; the answer does not depend on
  // the view it is called through.
  virtual void* LookupInterface(InterfaceId id) = 0;
  // Gives back one reference; the call that gives back the last one destroys
  // the object on the calling thread. No view may be used afterwards.
  virtual void Release() = 0;

 protected:
  ~VEKBase() = default;
};

// Reference counting, reached with LookupInterface(INTERFACE_ADDREF). Not a
// VEKBase.
class VEKAddRef {
 public:
  static constexpr InterfaceId IID = INTERFACE_ADDREF;

  // Takes one more reference and returns the count after the increment.
  // Atomic, lock-free, never allocates. At 2,147,483,647 references it
  // throws std::overflow_error and leaves the count as it was.
  virtual std::int32_t AddRef() = 0;

 protected:
  ~VEKAddRef() = default;
};

// Implemented by a provider (a device driver) and handed to AttachProvider.
// The module never counts references on it, never deletes it, and calls it
// only while it is attached, on the caller's thread, with the manager lock and
// the device's lock held. From inside either operation a provider must not
// call any manager operation that reaches its own device: SetRequest,
// ClearRequest, GetDeviceState for a client of the device, Register,
// RegisterWithState, AttachProvider or DetachProvider for it, SetSystemState
// or GetOverallState. Such a call fails with std::system_error
// (resource_deadlock_would_occur) instead of completing, also from the first
// notification of an attach that creates the device (whose walks,
// SetSystemState and GetOverallState, do not reach it yet: it is stored only
// after that notification). Operations for other devices are allowed.
class PowerStateCallback {
 public:
  // Told the device's newly computed effective state after every change,
  // also when the value is the same as before. An exception thrown here
  // leaves the module's operation unchanged; the change stays made and the
  // callback stays attached, except in the first notification of an attach
  // that creates the device, whose new record is destroyed unstored.
  virtual void OnStateChanged(std::int32_t state) = 0;
  // Must write the state the device is really in to `state` on every call,
  // whatever it returns; the status reaches GetDeviceState's caller unchanged.
  virtual Status QueryState(std::int32_t* state) = 0;

 protected:
  ~PowerStateCallback() = default;
};

// The client view: register for a device, request states, read the state.
// Every operation takes the manager lock and then the device's lock.
class VEKPowerStateServiceClient : public VEKBase {
 public:
  static constexpr InterfaceId IID = INTERFACE_CLIENT;
  static constexpr InterfaceId IID_ALIAS = INTERFACE_CLIENT_ALIAS;

  // Hands out a new client id for device (keyHigh, keyLow), writes it to
  // *clientId before any work on the device, creates the device at state 0
  // if nobody named it yet, and enters `state` as the client's request; an
  // attached provider is told the result. reserved1 and reserved2 are
  // ignored. STATUS_INVALID_ARGUMENT, with nothing changed, for a null
  // clientId. Throws std::overflow_error, before writing anything, once the
  // ids are used up.
  virtual Status RegisterWithState(std::int32_t keyHigh, std::int32_t keyLow,
                                   std::int32_t state, std::int32_t reserved1,
                                   std::int32_t reserved2,
                                   std::int32_t* clientId) = 0;
  // RegisterWithState with the state 0.
  virtual Status Register(std::int32_t keyHigh, std::int32_t keyLow,
                          std::int32_t reserved1, std::int32_t reserved2,
                          std::int32_t* clientId) = 0;
  // Removes the client's request (if any) and recomputes; the provider is
  // told, also when there was nothing to remove. The client stays
  // registered. STATUS_NOT_FOUND for an id that was never handed out.
  virtual Status ClearRequest(std::int32_t clientId) = 0;
  // Enters or replaces the client's request and recomputes; the provider is
  // told. STATUS_NOT_FOUND for an id that was never handed out.
  virtual Status SetRequest(std::int32_t clientId, std::int32_t state) = 0;
  // Reads the device's state into *state: the provider's QueryState answers,
  // and its status is returned unchanged; without a provider the cached state
  // is written and STATUS_NO_PROVIDER returned. STATUS_NOT_FOUND for an
  // unknown id and STATUS_INVALID_ARGUMENT for a null state, both without
  // writing.
  virtual Status GetDeviceState(std::int32_t clientId, std::int32_t* state) = 0;

 protected:
  ~VEKPowerStateServiceClient() = default;
};

// The provider view: attach and detach a device's callback.
class VEKPowerStateServiceProvider : public VEKBase {
 public:
  static constexpr InterfaceId IID = INTERFACE_PROVIDER;

  // Attaches `callback` to device (keyHigh, keyLow), replacing any earlier
  // one without telling it, and tells it the device's current state at once.
  // A device nobody named yet is created at the last system state. Once the
  // system state has been set, the system request is entered as well and the
  // callback told a second time. The callback must stay valid until it is
  // detached or replaced or the manager is destroyed. STATUS_INVALID_ARGUMENT,
  // with nothing changed, for a null callback.
  virtual Status AttachProvider(std::int32_t keyHigh, std::int32_t keyLow,
                                PowerStateCallback* callback) = 0;
  // Detaches whichever callback the device has, telling nobody; the device
  // keeps its requests and state. STATUS_NOT_FOUND for a device nobody named.
  virtual Status DetachProvider(std::int32_t keyHigh, std::int32_t keyLow) = 0;

 protected:
  ~VEKPowerStateServiceProvider() = default;
};

// The system view: one state for all devices, and the overall state.
class VEKPowerState : public VEKBase {
 public:
  static constexpr InterfaceId IID = INTERFACE_POWER_STATE;

  // The smallest state of any device and STATE_CEILING. A device with a
  // provider counts with what its QueryState writes, whatever status it
  // returns; one without counts with its cached state. Not a Status.
  virtual std::int32_t GetOverallState() = 0;
  // Stores `state` as the system state, then as the system request of every
  // device present, in ascending device-key order, telling each provider;
  // STATUS_OK. A device named later by a registration gets no system request
  // then: it receives it when a provider attaches, or at the next call. An
  // exception from a provider's OnStateChanged stops the walk and leaves the
  // call: the system state is the new one, the devices before that provider's
  // and its own hold the new request, the devices after it keep their old one.
  virtual Status SetSystemState(std::int32_t state) = 0;

 protected:
  ~VEKPowerState() = default;
};

#endif  // VEK_INTERFACES_H_
