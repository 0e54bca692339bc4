// SPDX-License-Identifier: Apache-2.0
#include <cstddef>
#include <cstring>
#include <utility>

#include "layer.h"

namespace vek_trace {

namespace {

// The first field of the table that differs from `expected`, or null.
const char* DifferingField(const VEKSessionService::DLLExportTable& table,
                           const VEKSessionService::DLLExportTable& expected) {
  using Table = VEKSessionService::DLLExportTable;
  struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;
  };
  static const Field kFields[] = {
      {"reservedHead", offsetof(Table, reservedHead), 8},
      {"tableTag", offsetof(Table, tableTag), 4},
      {"hostWord1", offsetof(Table, hostWord1), 4},
      {"hostWord2", offsetof(Table, hostWord2), 4},
      {"hostWord3", offsetof(Table, hostWord3), 4},
      {"moduleCode", offsetof(Table, moduleCode), 4},
      {"hostWord4", offsetof(Table, hostWord4), 4},
      {"hostWord5", offsetof(Table, hostWord5), 4},
      {"hostWord6", offsetof(Table, hostWord6), 4},
      {"vendorCode", offsetof(Table, vendorCode), 4},
      {"interfaceIds", offsetof(Table, interfaceIds), 16},
      {"friendlyName", offsetof(Table, friendlyName),
       sizeof(Table::friendlyName)},
  };
  const auto* actual = reinterpret_cast<const unsigned char*>(&table);
  const auto* wanted = reinterpret_cast<const unsigned char*>(&expected);
  for (const Field& field : kFields) {
    if (std::memcmp(actual + field.offset, wanted + field.offset, field.size) !=
        0) {
      return field.name;
    }
  }
  return nullptr;
}

}  // namespace

std::string LoadModule(const std::string& path,
                       const VEKSessionService::DLLExportTable& expected,
                       std::unique_ptr<vek_loader::ModuleLibrary>& module,
                       VEKSessionService::MakeInstanceFunction& entry) {
  std::string why;
  std::unique_ptr<vek_loader::ModuleLibrary> loaded =
      vek_loader::ModuleLibrary::Load(path, why);
  const std::string cannot = "cannot load " + path + " (";
  if (!loaded) {
    return cannot + why + ")";
  }
  const VEKSessionService::DLLExportTable* table = loaded->Table();
  std::string problem;
  if (table == nullptr) {
    problem = cannot + "it has no descriptor table)";
  } else if (table == &expected) {
    problem = cannot + "it is the trace layer itself, not the module)";
  } else if (const char* field = DifferingField(*table, expected)) {
    problem = cannot + "its descriptor table's " + field +
              " does not hold the module's value)";
  } else if (table->makeInstance == nullptr) {
    problem = cannot + "its descriptor table has no makeInstance)";
  }
  if (!problem.empty()) {
    loaded->Unload();
    return problem;
  }
  entry = table->makeInstance;
  module = std::move(loaded);
  return std::string();
}

}  // namespace vek_trace
