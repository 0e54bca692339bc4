// SPDX-License-Identifier: Apache-2.0
// A module library loaded by path, and the one exported symbol a host looks
// for in it. This pair of files is the only place where vekpm differs per
// platform: dlopen and dlsym on ELF systems, LoadLibrary and GetProcAddress on
// Windows.
#ifndef VEK_TOOLS_VEKPM_LIBRARY_H_
#define VEK_TOOLS_VEKPM_LIBRARY_H_

#include <memory>
#include <string>

namespace vekpm {

class Library {
 public:
  // Loads the library at `path` (made absolute first, so that no search path
  // is consulted). On failure returns null and sets `error` to a one-line
  // reason from the platform's loader.
  static std::unique_ptr<Library> Load(const std::string& path,
                                       std::string& error);

  // The library stays loaded until the process ends: a manager built by it
  // may still be referenced, and providers may still be attached.
  ~Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The name under which a host looks the descriptor table up: the plain
  // name on ELF systems, the decorated name of the global
  // VEKSessionService::DLLExportTable VEKDLLExportTable on Windows.
  static const char* TableSymbolName();

  // The address of the table exported under TableSymbolName(), or null.
  const void* FindTable() const;

  // Sets the environment variable `name` for this process and the libraries
  // it loads after.
  static void SetEnvironment(const char* name, const std::string& value);

  // The address the loaded image holding `anchor` starts at, from which its
  // offsets count; null if `anchor` is in no loaded image.
  static const void* ImageStart(const void* anchor);

  // Whether the process has a standard input to read (it may be closed).
  static bool StandardInputIsOpen();

 private:
  explicit Library(void* loaded) : handle(loaded) {}

  void* handle;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_LIBRARY_H_
