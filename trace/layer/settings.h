// SPDX-License-Identifier: Apache-2.0
// What the layer takes from its environment, read once at the first
// MakeInstance. A process in secure-execution mode (set-user-id,
// set-group-id or raised file capabilities) runs with an environment
// chosen by a less privileged caller: there the layer reads nothing from
// it, loads the module beside itself and records nothing, as the C
// library ignores its preload settings there.
#ifndef VEK_TRACE_SETTINGS_H_
#define VEK_TRACE_SETTINGS_H_

#include <string>

namespace vek_trace {

struct Settings {
  bool secure = false;
  // Absolute: VEK_TRACE_MODULE resolved against the working directory once,
  // or the module's file beside the layer.
  std::string modulePath;
  // VEK_TRACE_FILE, or vekpm-trace-%p.vektrace in the working directory,
  // with each "%p" replaced by the process id; empty for no record.
  std::string recordPath;
};

// `layerPath` is the layer's own file; `moduleFile` the module's file name.
Settings ReadSettings(const std::string& layerPath,
                      const std::string& moduleFile);

// Whether the process runs in secure-execution mode.
bool SecureExecution();

long ProcessId();

// `pattern` with every "%p" replaced by `pid`.
std::string WithProcessId(const std::string& pattern, long pid);

// The folder part of `path`, with its trailing separator ("" for none).
std::string FolderOf(const std::string& path);

}  // namespace vek_trace

#endif  // VEK_TRACE_SETTINGS_H_
