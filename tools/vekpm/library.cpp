// SPDX-License-Identifier: Apache-2.0
// Loading per platform. Kept to the calls a host makes: load by path, find
// one data symbol by name, and where the loaded image starts.
#include "vekpm/library.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "vekpm/image.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#endif

namespace vekpm {

namespace {

// Puts the platform's loader behind one set of Library methods, implemented twice and chosen at
// compile time by _WIN32. Load makes the path absolute, calls the loader and wraps the handle it
// gets; FindTable then searches that handle, while ImageStart works from an address alone. If the
// path cannot be made absolute, the loader gets it as given.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

#if defined(_WIN32)

std::string LastErrorText() {
  // Read first, since later system calls may overwrite the code.
  const DWORD code = GetLastError();
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the cast pointer, so it must go back through LocalFree after being copied.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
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
  // System messages tend to end in a full stop and a line break; stripped, the reason fits into a
  // line of the caller's.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

const void* ProcAddress(void* handle, const char* name) {
  const FARPROC found = GetProcAddress(static_cast<HMODULE>(handle), name);
  // Goes through an integer because C++ does not promise a direct cast from a function pointer to
  // a data pointer.
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(found));
}

#endif

}  // namespace

#if defined(_WIN32)

std::unique_ptr<Library> Library::Load(const std::string& path,
                                       std::string& error) {
  // No error dialog box for a file that is not a library.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
  // The altered search path looks for the DLL's own dependencies beside it, and is defined only
  // for an absolute path.
  HMODULE loaded = LoadLibraryExA(AbsolutePath(path).c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loaded == nullptr) {
    // Taken before SetErrorMode runs again, so that call cannot disturb the error code.
    error = LastErrorText();
  }
  SetErrorMode(previous);
  if (loaded == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<Library>(new Library(loaded));
}

const char* Library::TableSymbolName() { return kPeTableSymbol; }

const void* Library::FindTable() const {
  return ProcAddress(handle, TableSymbolName());
}

const void* Library::ImageStart(const void* anchor) {
  HMODULE module = nullptr;
  // The lookup leaves the module's reference count alone, so there is nothing to release.
  const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExA(flags, static_cast<LPCSTR>(anchor), &module)) {
    return nullptr;
  }
  // A module's handle is the address its image is mapped at.
  return reinterpret_cast<const void*>(module);
}

bool Library::StandardInputIsOpen() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE;
}

#else

std::unique_ptr<Library> Library::Load(const std::string& path,
                                       std::string& error) {
  const std::string absolute = AbsolutePath(path);
  // RTLD_NOW makes unresolved functions fail here and not in the middle of a play. RTLD_LOCAL
  // keeps the library's symbols from libraries loaded later.
  void* loaded = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    // Called once, because reading the message also clears it.
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "unknown loader error";
    // The loader's message starts with the path, which the caller prints.
    const std::string prefix = absolute + ": ";
    if (error.compare(0, prefix.size(), prefix) == 0) {
      error.erase(0, prefix.size());
    }
    return nullptr;
  }
  return std::unique_ptr<Library>(new Library(loaded));
}

const char* Library::TableSymbolName() { return kElfTableSymbol; }

const void* Library::FindTable() const {
  return dlsym(handle, TableSymbolName());
}

const void* Library::ImageStart(const void* anchor) {
  Dl_info info{};
  return dladdr(anchor, &info) != 0 ? info.dli_fbase : nullptr;
}

// Asks for the descriptor's flags, which consumes no input and fails if descriptor 0 is closed.
bool Library::StandardInputIsOpen() { return fcntl(0, F_GETFD) != -1; }

#endif

void Library::SetEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
  // An empty value removes the variable here, whereas setenv below keeps it, set but empty.
  _putenv_s(name, value.c_str());
#else
  // The 1 replaces a value that is already set.
  setenv(name, value.c_str(), 1);
#endif
}

}  // namespace vekpm
