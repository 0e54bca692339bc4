// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record.h"

#include <map>
#include <sstream>
#include <string>

#include "record_decode.h"
#include "vekpm/render.h"

namespace vekpm {

namespace {

// Turns lines of JSON events into a linked Record and offers lookups on an event's arguments.
// ReadRecord pulls lines from a LineSource until the end, a cut or a bound, refuses input with no
// event or no start event, and hands the events to LinkRecord. LinkRecord walks them once in
// record order, joins results to calls by sequence number and fills absent fields through
// CompleteCall and Complete. The links are indexes into events, so inserting or reordering events
// afterwards breaks them. Refused input is thrown as a RecordError, which carries the exit status.
const Value* FindArg(const Event& event, const char* name) {
  for (const auto& arg : event.args) {
    if (arg.first == name) {
      // This points into event.args, so it holds only until args next grows. The first match wins
      // if a name repeats.
      return &arg.second;
    }
  }
  return nullptr;
}

}  // namespace

// Absent, null and text arguments all give `otherwise`; a caller that must tell null from a number
// asks ArgIsNull.
std::int64_t Arg(const Event& event, const char* name, std::int64_t otherwise) {
  const Value* value = FindArg(event, name);
  return value != nullptr && value->type == Value::Type::kInteger
             ? value->integer
             : otherwise;
}

// An absent argument is not a null one: it gives false.
bool ArgIsNull(const Event& event, const char* name) {
  const Value* value = FindArg(event, name);
  return value != nullptr && value->type == Value::Type::kNull;
}

std::string ArgText(const Event& event, const char* name) {
  const Value* value = FindArg(event, name);
  if (value == nullptr || value->type == Value::Type::kNull) {
    return std::string();
  }
  return value->type == Value::Type::kText ? value->text
                                           : std::to_string(value->integer);
}

Record ParseRecord(const std::string& name, const std::string& text) {
  Record record;
  // The trace layer's binary record reads as the JSON Lines it decodes to.
  std::istringstream in(
      vek_trace_record::IsBinaryRecord(text.data(), text.size())
          ? vek_trace_record::Decode(text.data(), text.size()).jsonLines
          : text);
  ReadError error;
  if (!ReadJsonLines(in, record.events, error)) {
    throw RecordError(name + ":" + std::to_string(error.line) + ": " +
                      error.message);
  }
  const std::size_t count = record.events.size();
  record.resultOf.assign(count, -1);
  record.callOf.assign(count, -1);
  record.children.assign(count, {});
  std::map<std::int64_t, std::size_t> bySeq;
  for (std::size_t i = 0; i < count; ++i) {
    const Event& event = record.events[i];
    bySeq[event.seq] = i;
    if (event.kind == EventKind::kResult && event.of) {
      const auto call = bySeq.find(*event.of);
      if (call != bySeq.end()) {
        record.resultOf[call->second] = static_cast<std::ptrdiff_t>(i);
        record.callOf[i] = static_cast<std::ptrdiff_t>(call->second);
      }
    } else if (event.parent) {
      const auto parent = bySeq.find(*event.parent);
      if (parent != bySeq.end()) {
        record.children[parent->second].push_back(i);
      }
    }
  }
  return record;
}

bool LooksLikeRecord(const std::string& text) {
  // The binary form is tested first because it need not begin with a brace. Callers may pass just
  // the head of a file, so the answer rests on the opening bytes.
  if (vek_trace_record::IsBinaryRecord(text.data(), text.size())) {
    return true;
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '{';
}

}  // namespace vekpm
