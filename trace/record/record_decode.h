// SPDX-License-Identifier: Apache-2.0
// The trace layer's binary record turned into JSON Lines, one event a line,
// for vekpm and every other reader. Takes a record cut at any byte, or left
// by a process that died while writing it, and says where it was cut.
#ifndef VEK_TRACE_RECORD_DECODE_H_
#define VEK_TRACE_RECORD_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek_trace_record {

// Whether `data` starts as a binary record does (or as much of its start
// as there is).
bool IsBinaryRecord(const char* data, std::size_t size);

// How far a record could be read.
struct ReadStatus {
  // The record ends inside an event: the bytes from `cutAt` on are ignored.
  bool cut = false;
  std::uint64_t cutAt = 0;
  // Blocks whose events end in bytes that are not an event: their writer
  // died inside one, or the bytes were changed.
  std::size_t torn = 0;
  // Not a record this decoder reads (empty when it is one).
  std::string error;
};

struct Decoded : ReadStatus {
  // Every complete event in the order it happened, each line ending in
  // "\n". The fields of the layer's JSON Lines, plus "lost" events with the
  // "count" of events the layer could not record.
  std::string jsonLines;
  std::size_t events = 0;
};

Decoded Decode(const char* data, std::size_t size);

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_DECODE_H_
