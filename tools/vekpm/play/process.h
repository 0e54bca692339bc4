// SPDX-License-Identifier: Apache-2.0
// What vekpm needs of the operating system beyond loading a library: the
// environment, whether standard input is open, and a child process whose
// crash or hang the parent survives and names. This pair of files and the
// shared loader are the only places where vekpm differs per platform.
#ifndef VEK_TOOLS_VEKPM_PLAY_PROCESS_H_
#define VEK_TOOLS_VEKPM_PLAY_PROCESS_H_

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vekpm {

// Sets the environment variable `name` for this process and the libraries
// it loads after.
void SetEnvironment(const char* name, const std::string& value);
// Removes it.
void UnsetEnvironment(const char* name);

// Whether the process has a standard input to read (it may be closed).
bool StandardInputIsOpen();

// Reads standard input as bytes, without the C library's newline
// translation (Windows), so that a binary record arrives as it is.
void StandardInputAsBytes();

// How a child process ended.
struct ChildEnd {
  // It exited by itself with `status`; otherwise `how` says what ended it:
  // "ended by SIGSEGV", "ended by access violation (0xC0000005)", "was
  // stopped after 5 s (--timeout)", "could not start (...)".
  bool exited = false;
  int status = 0;
  std::string how;
};

// Receives each line the child writes, without its newline; a last line
// cut by the child's end is passed as it stands.
using LineHandler = std::function<void(const std::string& line)>;
// Receives the bytes of the child's channel as they come.
using BytesHandler = std::function<void(const char* data, std::size_t size)>;

// What the child runs: it writes its events to `channel`, a stream of its
// own; what anything in it writes to standard output or error goes apart.
using ChildBody = std::function<int(std::ostream& channel)>;

// Where a child can be started from: the running program's file on
// Windows, "" where the child is a fork of this process.
std::string ChildProgram();

// Runs `body` in a child process; `body`'s result is the child's exit
// status. The bytes of its channel go to `onChannel`, the lines of its
// standard output and error to `onOutput`. On Windows the child is `program`
// started with `args`, `input` on its standard input, and `body` is not used;
// it takes its channel with ChildChannel. A child still running after
// `timeoutSeconds` (0: no limit) is killed.
ChildEnd RunChild(const ChildBody& body, const std::string& program,
                  const std::vector<std::string>& args,
                  const std::string& input, double timeoutSeconds,
                  const BytesHandler& onChannel, const LineHandler& onOutput);

// In a child started by RunChild on Windows: its channel to the parent.
// From then on, what it writes to standard output goes to standard error.
// Elsewhere: standard output.
std::ostream& ChildChannel();

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_PROCESS_H_
