// SPDX-License-Identifier: Apache-2.0
// What the trace layer's tests share: the layer loaded by path as a host
// loads it, and a temporary folder for records.
#ifndef VEK_TESTS_TRACE_TRACE_SUPPORT_H_
#define VEK_TESTS_TRACE_TRACE_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "module_library.h"
#include "vek/interfaces.h"
#include "vek/session_service.h"

namespace vek_trace_test {

inline long ProcessId() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

inline void SetEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

// A library loaded by path, given back at the end of the scope.
class Loaded {
 public:
  explicit Loaded(const char* path) {
    std::string error;
    library = vek_loader::ModuleLibrary::Load(path, error);
    EXPECT_TRUE(library) << path << ": " << error;
    table = library ? library->Table() : nullptr;
  }
  ~Loaded() {
    if (library) {
      library->Unload();
    }
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  Status Make(InterfaceId id, void** view) const {
    return table->makeInstance(nullptr, nullptr, nullptr, nullptr, id, view);
  }
  template <class View>
  View* Obtain() const {
    void* view = nullptr;
    EXPECT_EQ(Make(View::IID, &view), STATUS_OK);
    return static_cast<View*>(view);
  }

  const VEKSessionService::DLLExportTable* table = nullptr;

 private:
  std::unique_ptr<vek_loader::ModuleLibrary> library;
};

// A new empty folder, removed with everything in it at the end of scope.
class TempFolder {
 public:
  TempFolder() {
    const auto stamp =
        std::chrono::steady_clock::now().time_since_epoch().count();
    path = std::filesystem::temp_directory_path() /
           ("vek-trace-test-" + std::to_string(ProcessId()) + "-" +
            std::to_string(stamp));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string operator/(const std::string& name) const {
    return (path / name).string();
  }

  std::filesystem::path path;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace vek_trace_test

#endif  // VEK_TESTS_TRACE_TRACE_SUPPORT_H_
