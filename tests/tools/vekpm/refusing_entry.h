// SPDX-License-Identifier: Apache-2.0
// The creation entry of the test libraries' tables: it builds nothing and
// refuses every id.
#ifndef VEK_TESTS_VEKPM_REFUSING_ENTRY_H_
#define VEK_TESTS_VEKPM_REFUSING_ENTRY_H_

#include "vek/interfaces.h"

namespace {

Status RefuseEverything(void*, void*, void*, void*, InterfaceId,
                        void** instance) {
  if (instance != nullptr) {
    *instance = nullptr;
  }
  return STATUS_INVALID_ARGUMENT;
}

}  // namespace

#endif  // VEK_TESTS_VEKPM_REFUSING_ENTRY_H_
