// SPDX-License-Identifier: Apache-2.0
// The built module loaded as vekpm run loads it, for tests that play
// scripts in-process.
#ifndef VEK_TESTS_VEKPM_MODULE_ENTRY_H_
#define VEK_TESTS_VEKPM_MODULE_ENTRY_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "module_library.h"
#include "vek/session_service.h"

#ifndef VEK_MODULE_PATH
#error "VEK_MODULE_PATH names the built module"
#endif

// Loads the built module into `library` and reads the creation entry from
// its table (null, with a test failure, if that fails).
inline VEKSessionService::MakeInstanceFunction LoadModuleEntry(
    std::unique_ptr<vek_loader::ModuleLibrary>& library) {
  std::string error;
  library = vek_loader::ModuleLibrary::Load(VEK_MODULE_PATH, error);
  if (!library) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  const void* table = library->Table();
  if (table == nullptr) {
    ADD_FAILURE() << "no table";
    return nullptr;
  }
  VEKSessionService::MakeInstanceFunction entry = nullptr;
  std::memcpy(&entry,
              static_cast<const unsigned char*>(table) +
                  offsetof(VEKSessionService::DLLExportTable, makeInstance),
              sizeof entry);
  return entry;
}

#endif  // VEK_TESTS_VEKPM_MODULE_ENTRY_H_
