// SPDX-License-Identifier: Apache-2.0
// The trace layer's record: JSON Lines, one event per line, written by hand
// (the schema is fixed and small). Every event gets its sequence number, the
// monotonic time, the calling thread's number and its nesting under
// traceLock, so the order of the lines is the order in which the events
// happened, for every device and every thread.
#ifndef VEK_TRACE_RECORD_H_
#define VEK_TRACE_RECORD_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"

namespace vek_trace {

// The layer's one lock around its own state: the record and the bookkeeping
// of views, clients and forwarding callbacks. A leaf: nothing is called while
// it is held, neither the module nor a provider, so taking it inside a
// callback (with the module's locks held) cannot deadlock.
extern vek::ModuleLock traceLock;

// The fields of one JSON object, built in order; text() is the body without
// the braces.
class Fields {
 public:
  Fields() { body.reserve(120); }
  Fields& Int(const char* name, std::int64_t value);
  Fields& Text(const char* name, const std::string& value);
  Fields& Null(const char* name);
  Fields& Bool(const char* name, bool value);
  Fields& Object(const char* name, const Fields& inner);
  // A four-character code as text when every byte is printable, else the
  // number.
  Fields& Code(const char* name, std::uint32_t code);
  // The status name and "statusValue".
  Fields& Status(std::int32_t status);
  // "device": {"keyHigh":H,"keyLow":L}.
  Fields& Device(std::uint64_t key);
  // "threw": the exception leaving now (call only inside a catch handler).
  Fields& CurrentException();
  // Every field of `more`, after these.
  Fields& Merge(const Fields& more);

  const std::string& text() const { return body; }

 private:
  void Name(const char* name);
  std::string body;
};

// A device's two keys packed as the module orders them.
std::uint64_t DeviceKey(std::int32_t keyHigh, std::int32_t keyLow);

// The record file. Opened once, closed when the layer is unloaded or the
// process exits. A file that cannot be opened or written turns tracing off
// with one warning on standard error; the layer goes on forwarding.
class Record {
 public:
  // Opens VEK_TRACE_FILE, or vekpm-trace-PID.jsonl in the working directory.
  void Open() VEK_REQUIRES(traceLock);
  bool on() const VEK_REQUIRES(traceLock) { return file != nullptr; }
  // Writes one event of `kind` with `fields` at the calling thread's depth
  // and returns its sequence number (-1 when tracing is off).
  std::int64_t Write(const char* kind, const Fields& fields)
      VEK_REQUIRES(traceLock);
  void Flush() VEK_REQUIRES(traceLock);
  void Close() VEK_REQUIRES(traceLock);

 private:
  void Fail(const char* what) VEK_REQUIRES(traceLock);

  std::FILE* file VEK_GUARDED_BY(traceLock) = nullptr;
  std::string path VEK_GUARDED_BY(traceLock);
  std::string line VEK_GUARDED_BY(traceLock);
  std::int64_t nextSeq VEK_GUARDED_BY(traceLock) = 0;
  int threads VEK_GUARDED_BY(traceLock) = 0;
  bool opened VEK_GUARDED_BY(traceLock) = false;
};

Record& TheRecord();

// The calling thread's place in the nesting of calls and callbacks. Enter
// after writing a call or callback, Leave before writing its result.
void Enter(std::int64_t seq);
void Leave();

// The process's id.
long ProcessId();

// Writes `message` to standard error as one line, prefixed with the layer's
// name.
void Warn(const std::string& message);

}  // namespace vek_trace

#endif  // VEK_TRACE_RECORD_H_
