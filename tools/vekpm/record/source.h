// SPDX-License-Identifier: Apache-2.0
// Where a record's lines come from: a JSON Lines file, standard input or a
// text in memory, read a block at a time within one set of bounds.
#ifndef VEK_TOOLS_VEKPM_RECORD_SOURCE_H_
#define VEK_TOOLS_VEKPM_RECORD_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
  // Reads `head` first, then `file` (if any, closed with this when
  // `owned`).
  LineSource(std::string head, std::FILE* file, bool owned);
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // The next line, without its newline.
  Read Next(std::string& line);
  // Bytes read so far, for messages.
  std::uint64_t Offset() const { return offset - (buffer.size() - next); }
  const std::string& Problem() const { return problem; }
  // Whether the bytes read so far, or the block after them, hold one that
  // no JSON text holds (a control character other than tab, newline and
  // carriage return): the source is binary data, not a damaged record. It
  // may read ahead, so it is for a reader that stops.
  bool LooksBinary();

 private:
  bool Fill();

  std::FILE* file;
  bool owns;
  std::string buffer;
  std::size_t next = 0;
  std::uint64_t offset = 0;
  // Whether a block before the one in `buffer` held binary data.
  bool binary = false;
  std::string problem;
};

// Whether `size` bytes at `data` hold a byte that no JSON text holds.
bool HoldsBinary(const char* data, std::size_t size);

// The file at `path` opened to be read as a record; null and a one-line
// reason for what cannot be (a directory, a missing file).
std::FILE* OpenRecordInput(const std::string& path, std::string& reason);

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

// The first bytes of the file at `path`, at most `size`; empty for one
// that cannot be read.
std::string FileHead(const std::string& path, std::size_t size);

// Standard input copied to a new file at `path`, alone in a folder of the
// caller's own, at most kMaxRecordBytes: the file, open until the caller
// closes it, and in `readFrom` the path to read it by (on Linux its
// descriptor's, the name and its folder removed at once);
// null with the reason. Text is copied up to the block where a byte no
// JSON text holds appears (unless the bytes start as a binary record), and
// a line's bound after it: the line reader refuses it there, so that an
// endless stream of binary data ends in bounded time.
std::FILE* CopyStandardInput(const std::string& path, std::string& readFrom,
                             std::string& reason);

// The lines of a text in memory (tests, and records made in-process).
std::unique_ptr<LineSource> TextLineSource(const std::string& text);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_SOURCE_H_
