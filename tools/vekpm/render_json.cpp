// SPDX-License-Identifier: Apache-2.0
// Events as JSON Lines, both ways. Each field is written only for the kinds
// it applies to, and read back into the same place, so that a stream read
// back renders as the original did.
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vekpm/event.h"
#include "vekpm/render.h"

namespace vekpm {

namespace {

using Json = nlohmann::ordered_json;

// Writes events as JSON objects, one a line, and reads such lines back into events. On the way
// out, JsonRenderer drops what quiet mode hides and ToJsonLine prints the object EventJson builds;
// on the way in, ReadJsonLines parses a line, checks its kind and seq, and has EventFrom fill the
// event. The field names are spelled out separately on both sides, so a change in EventJson needs
// the same change in EventFrom. The ordered JSON type keeps fields in the order they are assigned,
// which fixes their order in the output.
Json ValueJson(const Value& value) {
  switch (value.type) {
    case Value::Type::kNull:
      return nullptr;
    case Value::Type::kInteger:
      return value.integer;
    default:
      return value.text;
  }
}

// A name that occurs twice in `fields` ends up as one member holding the later value.
Json FieldsJson(const Fields& fields) {
  Json object = Json::object();
  for (const auto& field : fields) {
    object[field.first] = ValueJson(field.second);
  }
  return object;
}

// EventFrom requires both keys and fails the line if either is missing.
Json DeviceJson(const Device& device) {
  return Json{{"keyHigh", device.keyHigh}, {"keyLow", device.keyLow}};
}

// These kinds have a place in the nesting of calls. For the others depth is not written, as its
// plain 0 would look like a real level.
bool IsCallLike(EventKind kind) {
  return kind == EventKind::kCall || kind == EventKind::kCallback ||
         kind == EventKind::kResult || kind == EventKind::kEnd;
}

Json EventJson(const Event& e) {
  Json j;
  j["kind"] = KindName(e.kind);
  j["seq"] = e.seq;
  if (e.line) j["line"] = *e.line;
  if (e.timeNs) j["time_ns"] = *e.timeNs;
  if (e.thread) j["thread"] = *e.thread;
  if (IsCallLike(e.kind)) {
    j["depth"] = e.depth;
    if (e.parent) j["parent"] = *e.parent;
    if (e.of) j["of"] = *e.of;
    j["op"] = e.op;
  }
  if (!e.view.empty()) j["view"] = e.view;
  if (e.kind == EventKind::kCall || e.kind == EventKind::kCallback) {
    j["args"] = FieldsJson(e.args);
  }
  if (e.device) j["device"] = DeviceJson(*e.device);
  // A provider event stores its own name under "name" further down.
  if (!e.provider.empty() && e.kind != EventKind::kProvider) {
    j["provider"] = e.provider;
  }
  if (!e.client.empty()) j["client"] = e.client;
  // The name is for people and the number for the reader: EventFrom takes back only statusValue.
  if (e.status) {
    j["status"] = StatusName(*e.status);
    j["statusValue"] = *e.status;
  }
  if (e.id) j["id"] = *e.id;
  if (e.state) j["state"] = *e.state;
  if (e.count) j["count"] = *e.count;
  // Three cases stay apart: no member means nothing was written, null means a null was written,
  // and a string names the instance.
  if (e.instanceWritten) {
    j["instance"] = e.instance ? Json(*e.instance) : Json(nullptr);
  }
  if (!e.viewKind.empty()) j["viewKind"] = e.viewKind;
  if (!e.bound.empty()) j["bound"] = e.bound;
  if (e.references) j["references"] = *e.references;
  if (e.destroyed) j["destroyed"] = true;
  if (e.threw) {
    j["threw"] = Json{{"type", e.threw->type},
                      {"kind", e.threw->kind},
                      {"what", e.threw->what}};
  }
  switch (e.kind) {
    case EventKind::kExpect:
      j["text"] = e.text;
      j["held"] = e.held;
      if (!e.held) j["detail"] = e.detail;
      break;
    case EventKind::kNote:
      j["text"] = e.text;
      break;
    case EventKind::kProvider:
      j["name"] = e.provider;
      // Settings lie directly beside the event's own members, so a setting must not share a name
      // with one of them.
      for (const auto& setting : e.settings) {
        j[setting.first] = ValueJson(setting.second);
      }
      break;
    case EventKind::kField:
      j["offset"] = e.offset;
      j["name"] = e.name;
      j["value"] = e.value;
      j["expected"] = e.expected;
      j["verdict"] = e.verdict;
      break;
    case EventKind::kStart:
      j["tool"] = e.tool;
      j["version"] = e.version;
      j["library"] = e.library;
      // A start event reuses two general fields under other names: op goes out as "command" and
      // text as "symbol". EventFrom maps them back.
      j["command"] = e.op;
      if (!e.script.empty()) j["script"] = e.script;
      if (!e.text.empty()) j["symbol"] = e.text;
      break;
    case EventKind::kError:
      j["message"] = e.message;
      break;
    case EventKind::kSummary:
      j["outcome"] = e.outcome;
      j["expectations"] = e.expectations;
      j["exit"] = e.exitStatus;
      if (!e.script.empty()) j["script"] = e.script;
      break;
    default:
      break;
  }
  return j;
}

class JsonRenderer final : public EventSink {
 public:
  JsonRenderer(std::ostream& stream, bool quietOutput)
      : out(stream), quiet(quietOutput) {}

  bool Good() const override { return !out.fail(); }

  void Emit(const Event& event) override {
    if (quiet && !Kept(event)) {
      return;
    }
    // Flushed line by line, so that what was emitted is already out if the process ends early.
    out << ToJsonLine(event) << '\n' << std::flush;
  }

 private:
  // What quiet mode still writes: failed expectations, fields whose verdict is not "ok", errors
  // and the summary.
  static bool Kept(const Event& event) {
    switch (event.kind) {
      case EventKind::kExpect:
        return !event.held;
      case EventKind::kField:
        return event.verdict != "ok";
      case EventKind::kError:
      case EventKind::kSummary:
        return true;
      default:
        return false;
    }
  }

  // Held by reference, so the stream must outlive the renderer.
  std::ostream& out;
  const bool quiet;
};

// ---- Reading ----

Value ValueFrom(const Json& j) {
  if (j.is_null()) return Value::Null();
  if (j.is_number_integer()) return Value::Integer(j.get<std::int64_t>());
  if (j.is_string()) return Value::Text(j.get<std::string>());
  // Fractions, booleans, arrays and objects have no type of their own in Value and become their
  // JSON text: 1.5 turns into the text "1.5" and would be written again as a string.
  return Value::Text(j.dump());
}

// Keeps the members in the order of the line; anything but an object gives no fields.
Fields FieldsFrom(const Json& j) {
  Fields fields;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      fields.emplace_back(it.key(), ValueFrom(it.value()));
    }
  }
  return fields;
}

// Leaves `into` as it was when the member is missing or not an integer, so a field of the wrong
// type counts as absent and does not fail the line.
template <class T>
void Take(const Json& j, const char* name, std::optional<T>& into) {
  const auto found = j.find(name);
  if (found != j.end() && found->is_number_integer()) {
    into = found->get<T>();
  }
}

// A missing member and one that is not a string both give an empty text, which fits the writer
// leaving many empty texts out.
std::string Text(const Json& j, const char* name) {
  const auto found = j.find(name);
  return found != j.end() && found->is_string() ? found->get<std::string>()
                                                : std::string();
}

// The names the reader places itself; a provider event's other fields are
// its settings.
bool IsKnownName(const std::string& name) {
  // A new member that EventJson writes for provider events in general must be added here, or it
  // comes back as a setting.
  static const char* const kNames[] = {"kind",   "seq",   "line",   "time_ns",
                                       "thread", "depth", "parent", "name"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// Expects an object with an integer seq, which ReadJsonLines has checked. The at() and value()
// calls here may throw Json::exception, and the caller turns that into a read error.
Event EventFrom(const Json& j, EventKind kind) {
  Event e;
  e.kind = kind;
  e.seq = j.at("seq").get<std::int64_t>();
  Take(j, "line", e.line);
  Take(j, "time_ns", e.timeNs);
  Take(j, "thread", e.thread);
  // Event's depth is a plain number, so it goes through an optional to become 0 where the line has
  // none.
  std::optional<int> depth;
  Take(j, "depth", depth);
  e.depth = depth.value_or(0);
  Take(j, "parent", e.parent);
  Take(j, "of", e.of);
  e.op = Text(j, "op");
  e.view = Text(j, "view");
  if (j.contains("args")) e.args = FieldsFrom(j.at("args"));
  if (j.contains("device")) {
    Device device;
    device.keyHigh = j.at("device").at("keyHigh").get<std::int32_t>();
    device.keyLow = j.at("device").at("keyLow").get<std::int32_t>();
    e.device = device;
  }
  e.client = Text(j, "client");
  Take(j, "statusValue", e.status);
  Take(j, "id", e.id);
  Take(j, "state", e.state);
  Take(j, "count", e.count);
  // On a provider event a member called "instance" is a setting, not a result's view.
  if (j.contains("instance") && kind != EventKind::kProvider) {
    e.instanceWritten = true;
    if (j.at("instance").is_string()) {
      e.instance = j.at("instance").get<std::string>();
    }
  }
  e.viewKind = Text(j, "viewKind");
  e.bound = Text(j, "bound");
  Take(j, "references", e.references);
  // Unlike Take, value() falls back only when the member is missing; a string in this place throws
  // and fails the line.
  e.destroyed = j.value("destroyed", false);
  if (j.contains("threw")) {
    const Json& thrown = j.at("threw");
    e.threw = Thrown{Text(thrown, "type"), Text(thrown, "kind"),
                     Text(thrown, "what")};
  }
  switch (kind) {
    case EventKind::kExpect:
      e.text = Text(j, "text");
      e.held = j.value("held", false);
      e.detail = Text(j, "detail");
      break;
    case EventKind::kNote:
      e.text = Text(j, "text");
      break;
    case EventKind::kProvider:
      e.provider = Text(j, "name");
      // Whatever is not a known name is taken as a setting, in the order of the line.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!IsKnownName(it.key())) {
          e.settings.emplace_back(it.key(), ValueFrom(it.value()));
        }
      }
      break;
    case EventKind::kField:
      e.offset = j.value("offset", std::int64_t{0});
      e.name = Text(j, "name");
      e.value = Text(j, "value");
      e.expected = Text(j, "expected");
      e.verdict = Text(j, "verdict");
      break;
    case EventKind::kStart:
      e.tool = Text(j, "tool");
      e.version = Text(j, "version");
      e.library = Text(j, "library");
      e.op = Text(j, "command");
      e.script = Text(j, "script");
      e.text = Text(j, "symbol");
      break;
    case EventKind::kError:
      e.message = Text(j, "message");
      break;
    case EventKind::kSummary:
      e.outcome = Text(j, "outcome");
      e.expectations = j.value("expectations", 0);
      e.exitStatus = j.value("exit", 0);
      e.script = Text(j, "script");
      break;
    default:
      e.provider = Text(j, "provider");
      break;
  }
  return e;
}

}  // namespace

std::unique_ptr<EventSink> MakeJsonRenderer(std::ostream& out, bool quiet) {
  return std::unique_ptr<EventSink>(new JsonRenderer(out, quiet));
}

// With an indent of -1 everything stays on one line, and line breaks inside texts are escaped, so
// one event is exactly one line.
std::string ToJsonLine(const Event& event) {
  // Texts from scripts and libraries may hold any bytes: replace what is
  // not UTF-8 rather than fail.
  return EventJson(event).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends to `events` and stops at the first bad line with false; the events read before it stay
// in the list. `error` has a meaning only after false.
bool ReadJsonLines(std::istream& in, std::vector<Event>& events,
                   ReadError& error) {
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    // Counted before blank lines are skipped, so that the number in an error matches the line in
    // the input, starting at 1.
    ++number;
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    error.line = number;
    try {
      const Json j = Json::parse(text);
      if (!j.is_object()) {
        error.message = "not a JSON object";
        return false;
      }
      EventKind kind;
      if (!KindFromName(Text(j, "kind"), kind)) {
        error.message = "no known \"kind\"";
        return false;
      }
      // Tested here to give a plain message in place of the library's own.
      if (!j.contains("seq") || !j.at("seq").is_number_integer()) {
        error.message = "no integer \"seq\"";
        return false;
      }
      events.push_back(EventFrom(j, kind));
    } catch (const Json::exception& failure) {
      error.message = failure.what();
      return false;
    }
  }
  return true;
}

}  // namespace vekpm
