// SPDX-License-Identifier: Apache-2.0
// The exceptions the soak's providers throw, and what the test notes of an
// exception that left a call: its kind and the very object.
#ifndef VEK_TESTS_STRESS_SOAK_FAULTS_H_
#define VEK_TESTS_STRESS_SOAK_FAULTS_H_

#include <exception>
#include <stdexcept>

namespace vek_soak {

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

// Names the exception being handled; called from inside a handler.
Escape Identify();

}  // namespace vek_soak

#endif  // VEK_TESTS_STRESS_SOAK_FAULTS_H_
