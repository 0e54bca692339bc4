// SPDX-License-Identifier: Apache-2.0
#include "real_module.h"

#include <cstddef>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vek_trace {

namespace {

#if defined(_WIN32)
// GetProcAddress matches exported names exactly, so a C++ variable has to be asked for by its
// decorated name.
constexpr const char* kTableSymbol =
    "?VEKDLLExportTable@@3UDLLExportTable@VEKSessionService@@A";
#else
// The C++ ABI used on these platforms leaves a variable in the global namespace undecorated, so
// the plain name is enough.
constexpr const char* kTableSymbol = "VEKDLLExportTable";
#endif

// The first field of the table that differs from `expected`, or null.
const char* DifferingField(const VEKSessionService::DLLExportTable& table,
                           const VEKSessionService::DLLExportTable& expected) {
  using Table = VEKSessionService::DLLExportTable;
  struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;
  };
  // makeInstance has no row, as it is the one field allowed to differ; Load checks it for null
  // separately. Each size must equal the width of its field, or the comparison would stop short or
  // run into the next one.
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
    // The first mismatch ends the search, so a message names one field even when several differ.
    if (std::memcmp(actual + field.offset, wanted + field.offset, field.size) !=
        0) {
      return field.name;
    }
  }
  return nullptr;
}

#if defined(_WIN32)
std::string LastError() { return "error " + std::to_string(GetLastError()); }
#endif

}  // namespace

// The platform branches only open the library, find the table and define unload; the checks after
// them are shared. The members are set at the very end, so a failed Load leaves handle and entry
// as they were.
std::string RealModule::Load(
    const std::string& path,
    const VEKSessionService::DLLExportTable& expected) {
  const VEKSessionService::DLLExportTable* table = nullptr;
#if defined(_WIN32)
  HMODULE loaded = LoadLibraryA(path.c_str());
  if (loaded == nullptr) {
    return "cannot load " + path + " (" + LastError() + ")";
  }
  table = reinterpret_cast<const VEKSessionService::DLLExportTable*>(
      GetProcAddress(loaded, kTableSymbol));
  // Wrapping the platform's call lets the shared failure path below undo the load without another
  // #if.
  const auto unload = [loaded] { FreeLibrary(loaded); };
#else
  // RTLD_NOW resolves the module's symbols at once, so a missing one is reported here and not in
  // the middle of a later call. RTLD_LOCAL keeps its symbols from satisfying those of libraries
  // loaded afterwards.
  void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    // dlerror may return null, which must not be appended to a string.
    const char* why = dlerror();
    return "cannot load " + path + " (" + (why != nullptr ? why : "?") + ")";
  }
  table = static_cast<const VEKSessionService::DLLExportTable*>(
      dlsym(loaded, kTableSymbol));
  const auto unload = [loaded] { dlclose(loaded); };
#endif
  std::string problem;
  if (table == nullptr) {
    // The null test has to come first because the later cases read through table. The identity
    // test precedes the field comparison, which the layer's own table would pass.
    problem = path + " has no descriptor table";
  } else if (table == &expected) {
    problem = path + " is the trace layer itself, not the module";
  } else if (const char* field = DifferingField(*table, expected)) {
    problem = path + ": the descriptor table's " + field +
              " does not hold the module's value";
  } else if (table->makeInstance == nullptr) {
    problem = path + ": the descriptor table has no makeInstance";
  }
  if (!problem.empty()) {
    // The message owns its text and the field names belong to the layer, so problem outlives the
    // unloaded module.
    unload();
    return problem;
  }
  handle = loaded;
  entry = table->makeInstance;
  return std::string();
}

void RealModule::Close() {
  // A second Close, or one with nothing loaded, does nothing.
  if (handle == nullptr) {
    return;
  }
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle));
#else
  dlclose(handle);
#endif
  // Clearing both members makes makeInstance() return null after Close, not a pointer into
  // unmapped code.
  handle = nullptr;
  entry = nullptr;
}

std::string LibraryPathOf(const void* address) {
#if defined(_WIN32)
  // The first flag makes the call read its name argument as an address inside the wanted library.
  // The second leaves the reference count alone, so self must not be freed.
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &self)) {
    return std::string();
  }
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(self, buffer, MAX_PATH);
  // A returned length of MAX_PATH means the path was cut off, so it counts as a failure like 0
  // does.
  return length == 0 || length >= MAX_PATH ? std::string()
                                           : std::string(buffer, length);
#else
  Dl_info info;
  // dladdr reports failure with 0, unlike dlsym's neighbours that return 0 for success.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  return info.dli_fname;
#endif
}

std::string FolderOf(const std::string& path) {
  // Either separator ends the folder: "/opt/vek/lib.so" gives "/opt/vek/", and "lib.so" gives "".
  const std::size_t end = path.find_last_of("/\\");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

}  // namespace vek_trace
