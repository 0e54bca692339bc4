// SPDX-License-Identifier: Apache-2.0
// What vekpm traces, as data: every call into the module, every callback it
// makes, every result, expectation, note and table field is one Event.
// Players produce events and hand them to an EventSink; renderers (text,
// JSON Lines) only print them, and a reader turns a JSON Lines stream back
// into the same events. No code that plays a call knows an output format.
#ifndef VEK_TOOLS_VEKPM_EVENT_H_
#define VEK_TOOLS_VEKPM_EVENT_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "record_format.h"

namespace vekpm {

// The operations a host calls and the callbacks the module makes: one
// enumeration with the trace layer's record.
using Operation = vek_trace_record::Op;

// "MakeInstance", "SetRequest", ...: the declared name; "" for kNone.
const char* OperationName(Operation operation);
// The operation named `name`; false for a name that is none.
bool OperationFromName(const std::string& name, Operation& operation);

enum class EventKind {
  kStart,
  kCall,
  kCallback,
  kResult,
  kExpect,
  kNote,
  kProvider,
  kEnd,
  kField,
  kError,
  // The trace layer could not record `lostCount` events here.
  kLost,
  kSummary,
};

// "start", "call", ...: the names the JSON form uses.
const char* KindName(EventKind kind);
// The kind named `name`; false for a name that is none.
bool KindFromName(const std::string& name, EventKind& kind);

// An argument or a setting: an integer, a text, or null (a null pointer).
struct Value {
  enum class Type { kNull, kInteger, kText };
  Type type = Type::kNull;
  std::int64_t integer = 0;
  std::string text;

  static Value Null() { return {}; }
  static Value Integer(std::int64_t number) {
    return {Type::kInteger, number, {}};
  }
  static Value Text(std::string words) {
    return {Type::kText, 0, std::move(words)};
  }
  bool operator==(const Value& o) const {
    return std::tie(type, integer, text) == std::tie(o.type, o.integer, o.text);
  }
};

// Named values in the order they were declared (a call's arguments, a
// provider's settings).
using Fields = std::vector<std::pair<std::string, Value>>;

struct Device {
  std::int32_t keyHigh = 0;
  std::int32_t keyLow = 0;
  bool operator==(const Device& o) const {
    return keyHigh == o.keyHigh && keyLow == o.keyLow;
  }
};

struct Thrown {
  std::string type;  // the C++ type, e.g. "std::system_error"
  std::string kind;  // the name an expect line uses, e.g. "system_error"
  std::string what;
  bool operator==(const Thrown& o) const {
    return std::tie(type, kind, what) == std::tie(o.type, o.kind, o.what);
  }
};

// One event. Which fields apply depends on the kind; the others keep their
// defaults (and the JSON form leaves them out).
struct Event {
  EventKind kind = EventKind::kNote;
  std::int64_t seq = 0;
  std::optional<int> line;  // the script line
  std::optional<std::int64_t> timeNs;
  std::optional<int> thread;
  int depth = 0;
  std::optional<std::int64_t> parent;

  // call, callback, result, end: the operation; call, end: the view.
  Operation operation = Operation::kNone;
  std::string view;
  // call, callback: the arguments by their declared names; an out pointer
  // vekpm passes is the text "&id", "&state" or "&instance".
  Fields args;
  std::optional<Device> device;
  // callback: the provider's name; provider: the provider declared.
  std::string provider;
  // call: the script's name for args.clientId; result: the name a
  // registration bound the id to.
  std::string client;

  // result, end
  std::optional<std::int64_t> of;
  std::optional<std::int32_t> status;
  std::optional<std::int32_t> id;
  std::optional<std::int32_t> state;
  std::optional<std::int32_t> count;
  // The view written or answered: its name; nullopt inside means null.
  // `instanceWritten` false: the call left it unwritten.
  bool instanceWritten = false;
  std::optional<std::string> instance;
  // obtain, lookup: the kind of view bound ("client", "provider", "system",
  // "addref", "other").
  std::string viewKind;
  // register, lookup: the script name bound to what was written.
  std::string bound;
  // The references the script holds after obtain, release, addref, end.
  std::optional<int> references;
  bool destroyed = false;
  std::optional<Thrown> threw;

  // expect, note: the text; expect: whether it held and what was seen.
  std::string text;
  bool held = false;
  std::string detail;
  // provider: its settings.
  Fields settings;

  // field (describe)
  std::int64_t offset = 0;
  std::string name;
  std::string value;
  std::string expected;
  std::string verdict;

  // start: the tool, and vekpm's command that made the events ("run",
  // "describe").
  std::string tool;
  std::string command;
  std::string version;
  std::string library;
  std::string script;
  // A trace layer's start: the host's process id and the module's path.
  std::int64_t pid = 0;
  std::string module;
  // describe: the library file's format, "ELF" or "PE".
  std::string format;

  // error
  std::string message;

  // lost: how many events are missing from the record at this point, and
  // whether a bounded record wrote over them (else the trace layer could
  // not record them).
  std::int64_t lostCount = 0;
  bool overwritten = false;

  // summary
  std::string outcome;
  int expectations = 0;
  int exitStatus = 0;
};

bool operator==(const Event& a, const Event& b);

// Receives events in the order they are produced.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const Event& event) = 0;
  // Whether everything emitted so far reached its destination.
  virtual bool Good() const { return true; }
};

// Numbers the events it passes on (seq 0, 1, ...) and sends each to every
// sink it was given.
class EventStream {
 public:
  explicit EventStream(std::vector<EventSink*> targets)
      : sinks(std::move(targets)) {}
  // Sets event.seq and emits it; returns the seq.
  std::int64_t Emit(Event event) {
    event.seq = next++;
    for (EventSink* sink : sinks) {
      sink->Emit(event);
    }
    return event.seq;
  }
  bool Good() const {
    return std::all_of(sinks.begin(), sinks.end(),
                       [](const EventSink* sink) { return sink->Good(); });
  }

 private:
  std::vector<EventSink*> sinks;
  std::int64_t next = 0;
};

// A status as messages and the text trace show it: "STATUS_OK",
// "STATUS_NOT_FOUND (-702)", "status -9".
std::string StatusText(std::int32_t status);

// A result's viewKind ("client", "addref", ...) as the text trace shows it:
// "client view", "reference-count view", ...
std::string ViewKindText(const std::string& viewKind);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_EVENT_H_
