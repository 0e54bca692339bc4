// SPDX-License-Identifier: Apache-2.0
// A module library loaded by path, as a host loads it, and the one table it
// exports. The only place outside the examples that calls the platform's
// dynamic loader: dlopen and dlsym on ELF systems, LoadLibraryEx and
// GetProcAddress on Windows.
#ifndef VEK_LOADER_MODULE_LIBRARY_H_
#define VEK_LOADER_MODULE_LIBRARY_H_

#include <memory>
#include <string>

#include "vek/session_service.h"

namespace vek_loader {

class ModuleLibrary {
 public:
  // Loads the library at `path`, made absolute first so that no search path
  // is consulted (on Windows its own imports are then looked for in its
  // folder first). On failure returns null and sets `error` to one line
  // from the platform's loader, without the path.
  static std::unique_ptr<ModuleLibrary> Load(const std::string& path,
                                             std::string& error);

  // Keeps the library loaded: a manager it built may still be referenced,
  // and providers may still be attached. Unload() gives the handle back.
  ~ModuleLibrary() = default;
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  // The address exported under `name`, or null.
  void* Find(const char* name) const;
  // The descriptor table exported under TABLE_SYMBOL, or null.
  const VEKSessionService::DLLExportTable* Table() const;
#if defined(_WIN32)
  // The address exported under `ordinal`, or null.
  void* FindOrdinal(unsigned ordinal) const;
#endif

  // Gives this handle back; the library leaves the process once no handle
  // holds it. Returns whether the platform accepted. Find and Table must not
  // be called afterwards.
  bool Unload();

  // `path` made absolute, or unchanged if that fails.
  static std::string AbsolutePath(const std::string& path);
  // Whether the library at `path` is in the process, without loading it.
  static bool IsLoaded(const std::string& path);
  // The address the loaded image holding `anchor` starts at, from which its
  // offsets count; null if `anchor` is in no loaded image.
  static const void* ImageStart(const void* anchor);
  // The file of the loaded image holding `anchor`, or "".
  static std::string PathOf(const void* anchor);

 private:
  explicit ModuleLibrary(void* loaded) : handle(loaded) {}

  void* handle;
};

}  // namespace vek_loader

#endif  // VEK_LOADER_MODULE_LIBRARY_H_
