// SPDX-License-Identifier: Apache-2.0
// A trace layer's record read back: JSON Lines, one event per line, in the
// event schema that vekpm's own traces share. Each event keeps the fields the
// renderers use; the JSON is read by a small parser of its own, enough for
// the flat objects of the schema.
#ifndef VEK_TOOLS_VEKPM_RECORD_H_
#define VEK_TOOLS_VEKPM_RECORD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vekpm {

// A JSON value: null, a boolean, a number (integers only), text, an object
// or an array.
struct JsonValue {
  enum Type { kNull, kBool, kNumber, kText, kObject, kArray };
  Type type = kNull;
  bool boolean = false;
  std::int64_t number = 0;
  std::string text;
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject
  std::vector<JsonValue> items;                            // kArray

  // The member `name`, or null when there is none.
  const JsonValue* Find(const std::string& name) const;
  // Written back as compact JSON.
  std::string Dump() const;
};

// Parses one JSON text. Throws RecordError on malformed input.
JsonValue ParseJson(const std::string& text);

class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Device {
  std::int32_t keyHigh = 0;
  std::int32_t keyLow = 0;
  bool operator<(const Device& other) const {
    return keyHigh != other.keyHigh ? keyHigh < other.keyHigh
                                    : keyLow < other.keyLow;
  }
  bool operator==(const Device& other) const {
    return keyHigh == other.keyHigh && keyLow == other.keyLow;
  }
};

// One event of a record.
struct RecordEvent {
  std::string kind;  // "call", "callback", "result", "start", "error", ...
  std::int64_t seq = 0;
  std::int64_t timeNs = 0;
  int thread = 0;
  int depth = 0;
  std::int64_t parent = -1;
  std::string op;
  std::string view;      // call
  std::string provider;  // callback
  bool hasDevice = false;
  Device device;
  JsonValue args;  // call and callback: the arguments object
  // result
  std::int64_t of = -1;
  bool hasStatus = false;
  std::int32_t status = 0;
  std::string statusName;
  bool hasId = false;
  std::int32_t id = 0;
  bool hasState = false;
  std::int32_t state = 0;
  bool hasCount = false;
  std::int32_t count = 0;
  bool hasInstance = false;
  std::string instance;  // empty: null
  bool destroyed = false;
  bool threw = false;
  std::string threwType;
  std::string threwWhat;
  // start and error
  std::string message;
  std::string module;

  // An integer argument, or `otherwise` when absent or not a number.
  std::int64_t Arg(const char* name, std::int64_t otherwise = 0) const;
  // Whether the argument is present and null.
  bool ArgIsNull(const char* name) const;
  std::string ArgText(const char* name) const;
};

// A record with every call and callback linked to its result.
struct Record {
  std::vector<RecordEvent> events;
  // For each call or callback (by index), the index of its result or -1.
  std::vector<std::ptrdiff_t> resultOf;
  // For each result (by index), the index of its call or callback or -1.
  std::vector<std::ptrdiff_t> callOf;
  // For each call or callback (by index), the indexes of the events nested
  // in it, directly.
  std::vector<std::vector<std::size_t>> children;

  const RecordEvent* ResultOf(std::size_t index) const {
    return resultOf[index] < 0 ? nullptr : &events[resultOf[index]];
  }
};

// Reads a record from `text` (`name` for messages). Throws RecordError
// naming the line of the first event that cannot be read.
Record ParseRecord(const std::string& name, const std::string& text);

// Whether `text` looks like a record rather than a script: its first
// non-blank character opens a JSON object.
bool LooksLikeRecord(const std::string& text);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_H_
