// SPDX-License-Identifier: Apache-2.0
// Whether the process that writes a record is still running, for a reader
// that follows the record. The record names its process: on Windows its
// header holds the process id and creation time, which the process's
// handle is checked against; on Linux its start event holds the process
// id, and a process of that id counts as the recorder only if it started
// before the record was made and keeps its start time (a process id can be
// given to a new process once the recorder ended).
#ifndef VEK_TOOLS_VEKPM_RECORD_RECORDER_PROCESS_H_
#define VEK_TOOLS_VEKPM_RECORD_RECORDER_PROCESS_H_

#include <cstdint>
#include <memory>

#include "record_format.h"

namespace vekpm {

class RecorderProcess {
 public:
  ~RecorderProcess();
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  // Whether the recorder ended; once it did, it stays ended.
  bool Ended();

  // From the header alone, where it names the process; else null.
  static std::unique_ptr<RecorderProcess> FromHeader(
      const vek_trace_record::Header& header);
  // From the process id of the record's start event.
  static std::unique_ptr<RecorderProcess> FromStart(
      const vek_trace_record::Header& header, std::uint64_t processId);

 private:
  // `created`: Windows, the process's creation time (0: not known); POSIX,
  // when the record was made, on the monotonic clock.
  RecorderProcess(std::uint64_t processId, std::int64_t created);

  std::uint64_t id;
#if defined(_WIN32)
  // The process's handle, opened while it runs: it names that process
  // only, whatever id a later one gets.
  void* handle = nullptr;
#else
  std::int64_t started = 0;  // Linux: its start time
#endif
  bool ended = false;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_RECORDER_PROCESS_H_
