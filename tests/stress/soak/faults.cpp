// SPDX-License-Identifier: Apache-2.0
#include "stress/soak/faults.h"

#include <cstring>
#include <new>
#include <system_error>

namespace vek_soak {
namespace {

const int kDeadlock =
    static_cast<int>(std::errc::resource_deadlock_would_occur);

void Note(Escape& escape, Thrown kind, const FaultIdentity& fault) {
  escape.kind = kind;
  escape.object = &fault;
  escape.token = fault.token;
  escape.copied = fault.self != &fault;
}

}  // namespace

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

}  // namespace vek_soak
