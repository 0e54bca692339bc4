// SPDX-License-Identifier: Apache-2.0
// What both platforms' child processes use: where the bytes read from a
// child go (its channel's bytes, its output's lines), the deadline a child
// must end by, a stream over a C file, and the words for a timeout.
#ifndef VEK_TOOLS_VEKPM_PLAY_PROCESS_PARTS_H_
#define VEK_TOOLS_VEKPM_PLAY_PROCESS_PARTS_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <streambuf>
#include <string>

#include "vekpm/play/process.h"

namespace vekpm {
namespace child {

using Clock = std::chrono::steady_clock;

// Where the bytes read from a child go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Add(const char* data, std::size_t size) = 0;
  virtual void Finish() {}
};

// The channel's bytes, as they come.
class Bytes final : public ByteSink {
 public:
  explicit Bytes(const BytesHandler& handler) : onBytes(handler) {}
  void Add(const char* data, std::size_t size) override { onBytes(data, size); }

 private:
  const BytesHandler& onBytes;
};

// Splits what arrives into lines.
class LineSplitter final : public ByteSink {
 public:
  explicit LineSplitter(const LineHandler& handler) : onLine(handler) {}

  void Add(const char* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') {
        onLine(pending);
        pending.clear();
      } else {
        pending += data[i];
      }
    }
  }

  void Finish() override {
    if (!pending.empty()) {
      onLine(pending);
      pending.clear();
    }
  }

 private:
  const LineHandler& onLine;
  std::string pending;
};

// When a child's time is up; never for 0 seconds.
class Deadline {
 public:
  explicit Deadline(double seconds)
      : limited(seconds > 0),
        at(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds))) {}

  bool Passed() const { return limited && Clock::now() >= at; }

  // What poll waits at most: -1 for ever, else the time left, in slices.
  int PollMilliseconds() const {
    if (!limited) {
      return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now())
            .count();
    return left < 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
  }

 private:
  bool limited;
  Clock::time_point at;
};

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

#endif  // VEK_TOOLS_VEKPM_PLAY_PROCESS_PARTS_H_
