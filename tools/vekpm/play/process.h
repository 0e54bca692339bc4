// SPDX-License-Identifier: Apache-2.0
// What vekpm needs of the operating system beyond loading a library:
// whether standard input is open, and a child process whose crash or hang
// the parent survives and names. This pair of files and the shared loader
// are the only places where vekpm differs per platform.
#ifndef VEK_TOOLS_VEKPM_PLAY_PROCESS_H_
#define VEK_TOOLS_VEKPM_PLAY_PROCESS_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace vekpm {

// Whether the process has a standard input to read (it may be closed).
bool StandardInputIsOpen();

// Reads standard input as bytes, without the C library's newline
// translation (Windows), so that a binary record arrives as it is.
void StandardInputAsBytes();

// Where a child can be started from: the running program's file on
// Windows, "" where the child is a fork of this process.
std::string ChildProgram();

// A child process: on Windows `program` started with `args` and `input` on
// its standard input, which takes its channel with ChildChannel; elsewhere
// a fork that runs `body` and exits with its result. `body` writes its
// events to the channel it is given, a stream of its own.
struct ChildSpec {
  std::function<int(std::ostream& channel)> body;
  std::string program;
  std::vector<std::string> args;
  std::string input;
  // Set in the child's environment only, before it loads anything.
  std::vector<std::pair<std::string, std::string>> environment;
  // A child still running after it (0: no limit) is killed.
  double timeoutSeconds = 0;
};

// How a child process ended.
struct ChildEnd {
  // It exited by itself with `status`; otherwise `how` says what ended it:
  // "ended by SIGSEGV", "ended by access violation (0xC0000005)", "was
  // stopped after 5 s (--timeout)", "could not start (...)".
  bool exited = false;
  int status = 0;
  std::string how;
};

// Where a child's bytes go as they come.
using ChildBytes = std::function<void(const char*, std::size_t)>;

// Runs the child; the bytes of its channel go to `onChannel`, and what it
// writes to its standard output and error to `onOutput`, as they come.
// Nothing of either is kept here.
ChildEnd RunChild(const ChildSpec& child, const ChildBytes& onChannel,
                  const ChildBytes& onOutput);

// In a child started by RunChild on Windows: its channel to the parent.
// From then on, what it writes to standard output goes to standard error.
// Elsewhere: standard output.
std::ostream& ChildChannel();

namespace child {

// A stream over a C file, for a channel opened on a descriptor or handle.
class FileBuffer final : public std::streambuf {
 public:
  explicit FileBuffer(std::FILE* stream) : file(stream) {}

 protected:
  int overflow(int c) override {
    return c == traits_type::eof() ? 0 : std::fputc(c, file);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return static_cast<std::streamsize>(
        std::fwrite(data, 1, static_cast<std::size_t>(size), file));
  }
  int sync() override { return std::fflush(file); }

 private:
  std::FILE* file;
};

inline std::string TimeoutText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string("was stopped after ") + text + " s (--timeout)";
}

}  // namespace child
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_PROCESS_H_
