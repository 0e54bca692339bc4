// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include <cstdlib>

#include "module_library.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/auxv.h>
#endif

namespace vek_trace {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

bool SecureExecution() {
#if defined(__linux__)
  return getauxval(AT_SECURE) != 0;
#else
  return false;
#endif
}

long ProcessId() {
#if defined(_WIN32)
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

std::string WithProcessId(const std::string& pattern, long pid) {
  const std::string id = std::to_string(pid);
  std::string result;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'p') {
      result += id;
      ++i;
    } else {
      result += pattern[i];
    }
  }
  return result;
}

std::string FolderOf(const std::string& path) {
  const std::size_t end = path.find_last_of("/\\");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

Settings ReadSettings(const std::string& layerPath,
                      const std::string& moduleFile) {
  Settings settings;
  settings.secure = SecureExecution();
  const std::string beside = FolderOf(layerPath) + moduleFile;
  if (settings.secure) {
    settings.modulePath = beside;
    return settings;
  }
  const std::string module = Variable("VEK_TRACE_MODULE");
  settings.modulePath =
      vek_loader::ModuleLibrary::AbsolutePath(module.empty() ? beside : module);
  const std::string record = Variable("VEK_TRACE_FILE");
  settings.recordPath = WithProcessId(
      record.empty() ? "vekpm-trace-%p.vektrace" : record, ProcessId());
  return settings;
}

}  // namespace vek_trace
