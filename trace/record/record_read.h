// SPDX-License-Identifier: Apache-2.0
// The trace layer's binary record (record_format.h) read into its events:
// each thread's blocks in the order of their rounds, one copy of each, and
// the threads' events merged by time. Takes a record cut at any byte, or
// left by a process that died while writing it, and says where it was cut.
#ifndef VEK_TRACE_RECORD_READ_H_
#define VEK_TRACE_RECORD_READ_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record_format.h"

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
  // Not a record this reader reads (empty when it is one).
  std::string error;
};

using Texts = std::map<TextField, std::string>;

// An event as read from its block, with its place in the record worked out:
// its number in the order of all events, its depth in its thread's calls,
// and its link (the enclosing event, or the call a result ends; -1).
// A bounded record keeps its newest events: where a thread's older events
// were overwritten, a kWrapped event holds their count in `key`, and a
// result whose call was among them has `callLost` (and no link).
struct Event : Fields {
  std::uint64_t seq = 0;
  Kind kind = Kind::kEmpty;
  Op op = Op::kNone;
  std::uint32_t depth = 0;
  std::uint32_t thread = 0;
  std::int64_t timeNs = 0;  // the monotonic clock's ns (ticks while read)
  std::int64_t link = -1;
  Texts texts;
  bool callLost = false;
};

struct ReadEvents : ReadStatus {
  // Every complete event in the order it happened.
  std::vector<Event> events;
  // The recording process closed the record: no event follows.
  bool closed = false;
};

// Reads a whole record, or one still being written (as its events complete
// when read): a reader that follows a live record reads it again as it
// grows.
ReadEvents ReadRecord(const char* data, std::size_t size);

// A C++ type's name as the layer recorded it (kFlagTypeMangled: mangled)
// in the form a reader writes it.
std::string DemangledType(const std::string& name);

// Where a record's bytes come from: a file read a block at a time, or
// memory.
class RecordBytes {
 public:
  virtual ~RecordBytes() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads `size` bytes at `offset` (within Size()) into `into`; false when
  // they cannot be read.
  virtual bool Read(std::uint64_t offset, char* into, std::size_t size) = 0;
};

// The file at `path`; null with the reason when it cannot be opened.
std::unique_ptr<RecordBytes> OpenRecordFile(const std::string& path,
                                            std::string& reason);

// A record's events one at a time, in the order ReadRecord gives them.
// Memory follows the record's blocks and threads, not its events: a first
// pass notes the thread, round and clock reading of each run of a thread's
// events in a block (a block holds several where a thread that ended handed
// its window on), then each thread's runs are read again a block at a time
// and merged by time.
class RecordStream {
 public:
  // Reads the index; Status() says whether the record is one.
  explicit RecordStream(RecordBytes& bytes);
  // The same on a record in memory, which must outlive the stream.
  RecordStream(const char* data, std::size_t size);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  const ReadStatus& Status() const;
  // The recording process closed the record: no event follows.
  bool Closed() const;
  // The number of threads whose events the record holds, and of events.
  std::size_t Threads() const;
  std::size_t Events() const;
  // The next event; false after the last (or where a block cannot be read
  // again, which Status().error then says).
  bool Next(Event& event);
  // Hands out every event left, in order, once.
  void Each(const std::function<void(Event&)>& each);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// A thread's next event in order put in its place among the thread's calls,
// `open` (the numbers of the calls still open, the innermost last): its
// depth and link; a call or callback opens, a result closes.
void PlaceInThread(Event& event, std::vector<std::int64_t>& open);

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_READ_H_
