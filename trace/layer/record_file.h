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

  // Creates the file at `path`, which must not exist yet: an existing file
  // or a symbolic link there is left untouched and refused. Readable and
  // writable by its owner only. Returns "" or the system's reason.
  std::string Create(const std::string& path);
  // Maps segment `index`, growing the file to hold it with its space
  // reserved (so that a full disk refuses here instead of faulting a store
  // later). Null when the file cannot grow.
  unsigned char* MapSegment(std::size_t index);
  // Writes `size` bytes at `offset` through the system's write call, not
  // the mapping: the kernel supplies the file's new pages without a page
  // fault in the writer. False when not all of it was written.
  bool Write(std::uint64_t offset, const void* data, std::size_t size);
  // Unmaps every segment, cuts the file to `bytes` (when not 0) and
  // closes it.
  void Close(std::uint64_t bytes);

 private:
  bool open = false;
#if defined(_WIN32)
  void* file = nullptr;
  void* mappings[vek_trace_record::kMaxSegments] = {};
#else
  int descriptor = -1;
#endif
  unsigned char* views[vek_trace_record::kMaxSegments] = {};
};

}  // namespace vek_trace

#endif  // VEK_TRACE_RECORD_FILE_H_
