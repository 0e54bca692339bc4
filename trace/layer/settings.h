// SPDX-License-Identifier: Apache-2.0
// What the layer takes from its environment, read once at the first
// MakeInstance. A process in secure-execution mode (set-user-id,
// set-group-id or raised file capabilities) runs with an environment
// chosen by a less privileged caller: there the layer reads nothing from
// it, loads the module beside itself and records nothing, as the C
// library ignores its preload settings there.
#ifndef VEK_TRACE_SETTINGS_H_
#define VEK_TRACE_SETTINGS_H_

#include <cstdint>
#include <string>

namespace vek_trace {

struct Settings {
  bool secure = false;
  // Absolute: VEK_TRACE_MODULE resolved against the working directory once,
  // or the module's file beside the layer.
  std::string modulePath;
  // VEK_TRACE_FILE, or vekpm-trace-%p.vektrace in the working directory,
  // with each "%p" replaced by the process id; empty for no record. Each
  // "%n" in it stays, for RecordName.
  std::string recordPath;
  // VEK_TRACE_LIMIT in bytes: the most the record takes (0 for no bound).
  std::uint64_t limit = 0;
  // Why VEK_TRACE_LIMIT was not taken ("" when it was, or is not set).
  std::string limitProblem;
};

// The record's name for the layer's `load`th load in the process (from
// 0): each "%n" in `pattern` becomes the number; without one, a load after
// the first adds ".N" before the name's extension (or at its end).
std::string RecordName(const std::string& pattern, unsigned load);

// A size in bytes, with a K, M or G suffix for KiB, MiB or GiB. False for
// anything else, or 0.
bool ParseSize(const std::string& text, std::uint64_t& bytes);

// What names this process among every process the system ran; zeros
// where the system gives nothing that does.
void ProcessToken(std::uint32_t (&token)[4]);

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
