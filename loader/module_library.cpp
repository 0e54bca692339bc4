// SPDX-License-Identifier: Apache-2.0
#include "module_library.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "windows_api.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace vek_loader {

namespace {

#if defined(_WIN32)

// Wraps the platform's dynamic loader behind one class, with a Windows half and a dlopen half
// chosen at compile time. Load makes the path absolute, opens the library and wraps the raw
// handle, or returns null with the loader's message trimmed for printing. Find, FindOrdinal and
// Table then read exports through that handle until Unload gives it back and nulls it. The static
// queries need no instance: they ask the loader about a path, or about the image that holds an
// address.
std::string LastErrorText() {
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // The text has an explicit length because it lives in a buffer the system allocated, freed just
  // below once copied. With no text for the code, the result is the number, such as "error 193".
  std::string message =
      length != 0 ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr) {
    LocalFree(text);
  }
  // Some messages carry an insert for the file's name, which the caller
  // prints itself.
  const std::size_t insert = message.find("%1");
  if (insert != std::string::npos) {
    message.replace(insert, 2, "the file");
  }
  // Strips the line ending and full stop, so "%1 is not valid.\r\n" ends as "the file is not
  // valid".
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

std::string NativePath(std::string path) {
  for (char& c : path) {
    if (c == '/') {
      c = '\\';
    }
  }
  return path;
}

HMODULE ModuleOf(const void* anchor) {
  HMODULE module = nullptr;
  // The address flag makes the call read anchor as a location inside a module rather than a name.
  // The refcount flag means the handle is borrowed, so callers must not free it.
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  return GetModuleHandleExA(flags, static_cast<LPCSTR>(anchor), &module)
             ? module
             : nullptr;
}

#endif

}  // namespace

std::string ModuleLibrary::AbsolutePath(const std::string& path) {
  std::error_code error;
  // The error_code overload reports failure through error instead of throwing, and the file need
  // not exist.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

#if defined(_WIN32)

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path,
                                                   std::string& error) {
  // No error dialog box for a file that is not a library.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
  HMODULE loaded = LoadLibraryExA(NativePath(AbsolutePath(path)).c_str(),
                                  nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loaded == nullptr) {
    // Read before the error mode is restored, since a later API call may overwrite the thread's
    // last error.
    error = LastErrorText();
  }
  SetErrorMode(previous);
  if (loaded == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(loaded));
}

void* ModuleLibrary::Find(const char* name) const {
  const FARPROC found = GetProcAddress(static_cast<HMODULE>(handle), name);
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(found));
}

void* ModuleLibrary::FindOrdinal(unsigned ordinal) const {
  // The ordinal travels in the name pointer's low 16 bits, so it must fit in them.
  const FARPROC found =
      GetProcAddress(static_cast<HMODULE>(handle),
                     MAKEINTRESOURCEA(static_cast<std::uintptr_t>(ordinal)));
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(found));
}

bool ModuleLibrary::Unload() {
  const bool done = FreeLibrary(static_cast<HMODULE>(handle)) != 0;
  handle = nullptr;
  return done;
}

bool ModuleLibrary::IsLoaded(const std::string& path) {
  return GetModuleHandleA(NativePath(path).c_str()) != nullptr;
}

const void* ModuleLibrary::ImageStart(const void* anchor) {
  // A module's handle is the address its image is mapped at.
  return reinterpret_cast<const void*>(ModuleOf(anchor));
}

std::string ModuleLibrary::PathOf(const void* anchor) {
  const HMODULE module = ModuleOf(anchor);
  if (module == nullptr) {
    return std::string();
  }
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, buffer, MAX_PATH);
  // A length of MAX_PATH means the name was cut short, so it yields "" rather than a partial path.
  return length == 0 || length >= MAX_PATH ? std::string()
                                           : std::string(buffer, length);
}

#else

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path,
                                                   std::string& error) {
  const std::string absolute = AbsolutePath(path);
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols from resolving those of libraries loaded later.
  void* loaded = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "unknown loader error";
    // The loader's message starts with the path, which the caller prints.
    const std::string prefix = absolute + ": ";
    // Compares only the leading part, so a message without the prefix, or shorter than it, stays
    // whole. With "/opt/m.so", "/opt/m.so: cannot open" becomes "cannot open".
    if (error.compare(0, prefix.size(), prefix) == 0) {
      error.erase(0, prefix.size());
    }
    return nullptr;
  }
  return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(loaded));
}

void* ModuleLibrary::Find(const char* name) const {
  return dlsym(handle, name);
}

bool ModuleLibrary::Unload() {
  const bool done = dlclose(handle) == 0;
  handle = nullptr;
  return done;
}

bool ModuleLibrary::IsLoaded(const std::string& path) {
  // RTLD_NOLOAD loads nothing, but a successful probe still adds a reference, which the dlclose
  // below returns.
  void* probe = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (probe != nullptr) {
    dlclose(probe);
  }
  return probe != nullptr;
}

const void* ModuleLibrary::ImageStart(const void* anchor) {
  Dl_info info{};
  return dladdr(anchor, &info) != 0 ? info.dli_fbase : nullptr;
}

std::string ModuleLibrary::PathOf(const void* anchor) {
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  return info.dli_fname;
}

#endif

// A missing symbol stays null through the cast. The table lies in the library's own image, so the
// pointer is valid only while that stays loaded.
const VEKSessionService::DLLExportTable* ModuleLibrary::Table() const {
  return static_cast<const VEKSessionService::DLLExportTable*>(
      Find(VEKSessionService::TABLE_SYMBOL));
}

}  // namespace vek_loader
