// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/record.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "record_read.h"
#include "vekpm/record/convert.h"
#include "vekpm/record/source.h"
#include "vekpm/render/render.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {

namespace {

// Reads a record's lines into events and links the events to each other. ReadEachEvent parses one
// line at a time from a LineSource and hands each event on at once; ReadRecord passes it through
// OpenCalls::Add, which completes it from the call it ends, and LinkRecord then turns seq numbers
// into indexes. Add and LinkRecord both depend on the order of the record, as a result finds only
// a call that came before it and is still open. Input that is no record, or is damaged, throws
// RecordError, while one that was cut short gives its leading events and a warning.
const Value* FindArg(const Event& event, const char* name) {
  for (const auto& arg : event.args) {
    if (arg.first == name) {
      return &arg.second;
    }
  }
  return nullptr;
}

}  // namespace

// A null or text argument gives `otherwise` just as a missing one does; ArgIsNull tells a null
// apart.
std::int64_t Arg(const Event& event, const char* name, std::int64_t otherwise) {
  const Value* value = FindArg(event, name);
  return value != nullptr && value->type == Value::Type::kInteger
             ? value->integer
             : otherwise;
}

bool ArgIsNull(const Event& event, const char* name) {
  const Value* value = FindArg(event, name);
  return value != nullptr && value->type == Value::Type::kNull;
}

// A missing argument and a null one both give the empty string; an integer is written in decimal.
std::string ArgText(const Event& event, const char* name) {
  const Value* value = FindArg(event, name);
  if (value == nullptr || value->type == Value::Type::kNull) {
    return std::string();
  }
  return value->type == Value::Type::kText ? value->text
                                           : std::to_string(value->integer);
}

// Fills callOf and children by index. For call 1, callback 2 with parent 1, result of 2, result of
// 1, callOf becomes -1, -1, 1, 0 and children[0] holds index 1.
Record LinkRecord(std::vector<Event> events) {
  Record record;
  record.events = std::move(events);
  const std::size_t count = record.events.size();
  record.callOf.assign(count, -1);
  record.children.assign(count, {});
  // Every event by seq, and the calls and callbacks not ended yet. Links
  // only go back to events before, and a result ends only a call still
  // open: a record that names itself or a later event cannot make a cycle.
  std::unordered_map<std::int64_t, std::size_t> bySeq;
  std::unordered_map<std::int64_t, std::size_t> open;
  for (std::size_t i = 0; i < count; ++i) {
    const Event& event = record.events[i];
    // Looked up before this event's own seq is entered, so an event cannot find itself; i stands
    // for no parent. Where a seq is repeated, the latest event before this one is found.
    const auto found = event.parent ? bySeq.find(*event.parent) : bySeq.end();
    const std::size_t parent = found != bySeq.end() ? found->second : i;
    bySeq[event.seq] = i;
    if (event.kind == EventKind::kResult) {
      const auto call = event.of ? open.find(*event.of) : open.end();
      if (call != open.end()) {
        record.callOf[i] = static_cast<std::ptrdiff_t>(call->second);
        // A second result for the same call finds nothing here and keeps -1.
        open.erase(call);
      }
      // Results are not listed as children; they are reached through callOf.
      continue;
    }
    if (event.kind == EventKind::kCall || event.kind == EventKind::kCallback) {
      open[event.seq] = i;
    }
    if (parent != i) {
      record.children[parent].push_back(i);
    }
  }
  return record;
}

// Returns the call or callback that `event` ends, or null. The pointer leads to the member
// `ended`, which the next matched result overwrites, so it must be used before then. Events are to
// be added in record order, and `event` itself may gain fields.
const Event* OpenCalls::Add(Event& event) {
  if (event.kind == EventKind::kCall || event.kind == EventKind::kCallback) {
    // A record written as JSON Lines by an older layer leaves out the out
    // pointers a host passed; vekpm run names them "&id", "&state",
    // "&instance". Null ones are in both.
    const OutPointer pointer = OutPointerOf(event.operation);
    if (pointer.argument != nullptr &&
        FindArg(event, pointer.argument) == nullptr) {
      event.args.emplace_back(pointer.argument, Value::Text(pointer.text));
    }
    // Counted before the assignment replaces the open call: count gives 1 if the seq is still
    // open, else 0.
    repeats += open.count(event.seq);
    open[event.seq] = event;
    return nullptr;
  }
  const auto call = event.kind == EventKind::kResult && event.of
                        ? open.find(*event.of)
                        : open.end();
  if (call == open.end()) {
    // A result that names no call at all is not counted, only one whose call is not open.
    orphans += event.kind == EventKind::kResult && event.of ? 1 : 0;
    return nullptr;
  }
  // Moved out before the erase, which destroys the entry.
  ended = std::move(call->second);
  open.erase(call);
  if (event.threw && event.threw->kind.empty()) {
    event.threw->kind = ThrownKind(event.threw->type);
  }
  if (event.instance && event.viewKind.empty()) {
    const std::string kind =
        event.instance->substr(0, event.instance->find('#'));
    // Without a '#' the whole instance text is compared; anything but the four known kinds becomes
    // "other".
    event.viewKind = kind == "client" || kind == "provider" ||
                             kind == "system" || kind == "addref"
                         ? kind
                         : "other";
  }
  // A count already in the event is kept, and a call that threw gets none.
  if (event.references || event.threw) {
    return &ended;
  }
  // "client#2" -> "2", the manager it belongs to.
  const std::string& view = event.instance ? *event.instance : ended.view;
  const std::size_t hash = view.find('#');
  const std::string manager =
      hash == std::string::npos ? std::string() : view.substr(hash + 1);
  // A made instance adds one to the manager's running count, while kAddRef and kRelease replace it
  // with the count they returned. Making one gives 1, an added reference reporting 2 gives 2,
  // making another gives 3, and a release reporting 2 sets it back to 2.
  if (ended.operation == Operation::kMakeInstance && event.instance &&
      event.status == 0) {
    event.references = ++references[manager];
  } else if ((ended.operation == Operation::kAddRef ||
              ended.operation == Operation::kRelease) &&
             event.count) {
    references[manager] = *event.count;
    event.references = *event.count;
  }
  return &ended;
}

// The totals grow with each Add, so this is complete only after the last event; it is empty if
// neither case occurred.
std::vector<std::string> OpenCalls::Contradictions(
    const std::string& name) const {
  std::vector<std::string> lines;
  if (orphans != 0) {
    lines.push_back(name + ": " + std::to_string(orphans) +
                    " results name no call open before them; read without "
                    "their call");
  }
  if (repeats != 0) {
    lines.push_back(name + ": " + std::to_string(repeats) +
                    " calls reuse the number of a call still open; the "
                    "later one is read");
  }
  return lines;
}

namespace {

// Carries kExitLibrary, whereas a damaged line in what does look like a record ends with
// kExitUsage.
RecordError NotARecord(const std::string& name, const std::string& why) {
  return RecordError(name + ": not a record (" + why + ")", kExitLibrary);
}

// A line that is no event: where a record was cut, the end of what is
// read (with `warning` saying so); otherwise why this is no record, or
// which line is damaged.
void LineIsNoEvent(const std::string& name, LineSource& source,
                   LineSource::Read read, const std::string& line,
                   std::size_t number, std::uint64_t offset, bool first,
                   const std::string& problem, std::string& warning) {
  if (read == LineSource::Read::kPartial && first) {
    throw NotARecord(name, "it ends inside its first line");
  }
  if (read == LineSource::Read::kPartial) {
    warning = name + ": the record ends inside line " + std::to_string(number) +
              " (at byte " + std::to_string(offset) + "); read the " +
              std::to_string(number - 1) + " complete lines before it";
    return;
  }
  // The caller has skipped blank lines, so a first character is always found here.
  if (first && line[line.find_first_not_of(" \t\r")] != '{') {
    throw NotARecord(
        name, "line " + std::to_string(number) + " is not a JSON object");
  }
  // Binary data read as lines (a device, an image) can begin like a JSON
  // object by chance; what it holds beyond the line tells it from a record
  // whose first line is damaged.
  if (first && source.LooksBinary()) {
    throw NotARecord(name, "it holds binary data, not JSON Lines");
  }
  throw RecordError(name + ":" + std::to_string(number) + ": " + problem,
                    kExitUsage);
}

}  // namespace

// Events reach `each` as they are read, so some may have been handed out before a later line
// throws.
void ReadEachEvent(const std::string& name, LineSource& source,
                   std::string& warning,
                   const std::function<void(Event&)>& each) {
  std::string line;
  std::size_t number = 0;
  std::size_t events = 0;
  for (;;) {
    // Taken before the read, so it is the place where the line begins.
    const std::uint64_t offset = source.Offset();
    const LineSource::Read read = source.Next(line);
    if (read == LineSource::Read::kEnd) {
      break;
    }
    // Blank lines count too, so the number in a message matches the line in the file.
    ++number;
    if (read == LineSource::Read::kFailed) {
      throw RecordError(name + ": cannot read (" + source.Problem() + ")",
                        kExitLibrary);
    }
    if (read == LineSource::Read::kTooLong ||
        read == LineSource::Read::kTooBig) {
      const std::string bound =
          read == LineSource::Read::kTooLong
              ? "line " + std::to_string(number) + " is longer than 1 MiB"
              : "it is larger than 1 GiB";
      // Passing a size bound after the first event only ends the reading with a warning; before
      // it, nothing shows that this is a record.
      if (events == 0) {
        throw NotARecord(name, bound);
      }
      warning = name + ": " + bound + "; read the " + std::to_string(events) +
                " events before it";
      break;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    Event event;
    std::string problem;
    // A partial last line that still parses as an event is accepted; being partial matters only
    // when parsing fails.
    if (!EventFromJsonLine(line, event, problem)) {
      LineIsNoEvent(name, source, read, line, number, offset, events == 0,
                    problem, warning);
      break;
    }
    // The count goes up after the comparison, so this tests the first event only.
    if (events++ == 0 && event.kind != EventKind::kStart) {
      throw NotARecord(name, "no start event");
    }
    each(event);
  }
  if (events == 0) {
    throw NotARecord(name, number == 0 ? "it is empty" : "no line is an event");
  }
}

Record ReadRecord(const std::string& name, LineSource& source,
                  std::string& warning) {
  std::vector<Event> events;
  OpenCalls calls;
  ReadEachEvent(name, source, warning, [&](Event& event) {
    // Add comes before the move, since it fills in the event and copies calls into its own map.
    calls.Add(event);
    events.push_back(std::move(event));
  });
  return LinkRecord(std::move(events));
}

// A text that is cut gives the events before the cut; the warning is not passed on.
Record ParseRecord(const std::string& name, const std::string& text) {
  std::string warning;
  const std::unique_ptr<LineSource> source = TextLineSource(text);
  return ReadRecord(name, *source, warning);
}

// Judges text by its first character that is not blank, so other JSON objects pass as well;
// ReadEachEvent settles it by asking for a start event.
bool LooksLikeRecord(const std::string& text) {
  if (vek_trace_record::IsBinaryRecord(text.data(), text.size())) {
    return true;
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '{';
}

}  // namespace vekpm
