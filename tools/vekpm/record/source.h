// SPDX-License-Identifier: Apache-2.0
// Where a record's lines come from. Every reader of records (show, script,
// timeline, export) takes its events from one LineSource: a JSON Lines file
// or standard input today, a decoder of another record format the same way.
#ifndef VEK_TOOLS_VEKPM_RECORD_SOURCE_H_
#define VEK_TOOLS_VEKPM_RECORD_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace vekpm {

// The bounds a reader stops at, so that a device file or a huge file that
// is no record cannot make it read forever or run out of memory.
constexpr std::size_t kMaxRecordLine = std::size_t{1} << 20;       // 1 MiB
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 30;  // 1 GiB

class LineSource {
 public:
  enum class Read {
    kLine,     // a whole line, ended by a newline
    kPartial,  // the source ended inside this line
    kTooLong,  // the line passed kMaxRecordLine; reading stopped
    kTooBig,   // the source passed kMaxRecordBytes; reading stopped
    kEnd,      // nothing more
    kFailed,   // the source could not be read: Problem() says why
  };
  virtual ~LineSource() = default;
  // The next line, without its newline.
  virtual Read Next(std::string& line) = 0;
  // Bytes read so far, for messages.
  virtual std::uint64_t Offset() const = 0;
  virtual std::string Problem() const { return std::string(); }
};

// The lines of a file, or of standard input for "-". Returns null and a
// one-line reason for what cannot be opened as a record (a directory, a
// missing file).
std::unique_ptr<LineSource> OpenLineSource(const std::string& path,
                                           std::string& reason);

// Reads the whole file at `path` (at most `limit` bytes) into `text`; false
// with the reason ("Input/output error", "larger than N bytes") for a file
// that cannot be read to its end, such as /proc/self/mem.
bool ReadWholeFile(const std::string& path, std::uint64_t limit,
                   std::string& text, std::string& reason);

// The lines of a text in memory (tests, and records made in-process).
std::unique_ptr<LineSource> TextLineSource(const std::string& text);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_SOURCE_H_
