// SPDX-License-Identifier: Apache-2.0
// The record's file, mapped into memory in segments and shared with the
// file: what the layer stores in a mapped window is the file's content at
// once, and stays there when the process is killed.
#ifndef VEK_TRACE_RECORD_FILE_H_
#define VEK_TRACE_RECORD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "record_format.h"

namespace vek_trace {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile() { Close(0); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Creates the file that is to be `path`, readable and writable by its
  // owner only. Where the system can, it is made under a name of its own
  // beside `path` and only given `path` by Publish, so that a process
  // killed (or a disk full) before its header is complete leaves nothing at
  // `path`. Returns "" or the system's reason.
  std::string Create(const std::string& path);
  // Gives the file its name, which must not exist yet: an existing file or
  // a symbolic link there is left untouched and refused ("File exists").
  // Returns "" or the system's reason; the file is then closed and gone.
  std::string Publish();
  // Maps segment `index` with its first `bytes`, growing the file to hold
  // them with their space reserved (so that a full disk refuses here
  // instead of faulting a store later). Null when the file cannot grow.
  unsigned char* MapSegment(std::size_t index, std::size_t bytes);
  // Writes `size` bytes at `offset` through the system's write call, not
  // the mapping: the kernel supplies the file's new pages without a page
  // fault in the writer. False when not all of it was written.
  bool Write(std::uint64_t offset, const void* data, std::size_t size);
  // Unmaps every segment, cuts the file to `bytes` (when not 0) and
  // closes it.
  void Close(std::uint64_t bytes);
  // Cuts the file to `bytes` while its segments stay mapped, where the
  // system allows it (every store after must be within `bytes`); else
  // closes it as Close does.
  void Cut(std::uint64_t bytes);

  // Whether the file at `path` (never followed if a link) is a record
  // whose header names `process`.
  static bool IsRecordOf(const std::string& path,
                         const std::uint32_t (&process)[4]);

 private:
  std::string name;     // the record's name
  std::string staging;  // the name it is made under, until published
#if defined(_WIN32)
  void* file = nullptr;
#else
  int descriptor = -1;
#endif
  unsigned char* views[vek_trace_record::kMaxSegments] = {};
  std::size_t sizes[vek_trace_record::kMaxSegments] = {};
};

}  // namespace vek_trace

#endif  // VEK_TRACE_RECORD_FILE_H_
