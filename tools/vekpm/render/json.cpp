// SPDX-License-Identifier: Apache-2.0
// Events as JSON Lines, both ways. Each field is written only for the kinds
// it applies to, and read back into the same place, so that a stream read
// back renders as the original did.
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vek/interfaces.h"
#include "vekpm/event.h"
#include "vekpm/render/render.h"

namespace vekpm {

namespace {

using Json = nlohmann::ordered_json;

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

Json FieldsJson(const Fields& fields) {
  Json object = Json::object();
  for (const auto& field : fields) {
    object[field.first] = ValueJson(field.second);
  }
  return object;
}

Json DeviceJson(const Device& device) {
  return Json{{"keyHigh", device.keyHigh}, {"keyLow", device.keyLow}};
}

// The text fields that belong to one kind of event, written under their
// JSON names and read back into the same member. `always`: written even
// when empty.
struct TextField {
  EventKind kind;
  const char* json;
  std::string Event::*member;
  bool always;
};

const TextField kTextFields[] = {
    {EventKind::kExpect, "text", &Event::text, true},
    {EventKind::kNote, "text", &Event::text, true},
    {EventKind::kField, "name", &Event::name, true},
    {EventKind::kField, "value", &Event::value, true},
    {EventKind::kField, "expected", &Event::expected, true},
    {EventKind::kField, "verdict", &Event::verdict, true},
    {EventKind::kStart, "tool", &Event::tool, true},
    {EventKind::kStart, "version", &Event::version, true},
    {EventKind::kStart, "library", &Event::library, true},
    {EventKind::kStart, "command", &Event::command, false},
    {EventKind::kStart, "module", &Event::module, false},
    {EventKind::kStart, "script", &Event::script, false},
    {EventKind::kStart, "format", &Event::format, false},
    {EventKind::kStart, "symbol", &Event::text, false},
    {EventKind::kError, "message", &Event::message, true},
    {EventKind::kSummary, "outcome", &Event::outcome, true},
    {EventKind::kSummary, "script", &Event::script, false},
};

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
    j["op"] = OperationName(e.operation);
  }
  if (!e.view.empty()) j["view"] = e.view;
  if (e.kind == EventKind::kCall || e.kind == EventKind::kCallback) {
    j["args"] = FieldsJson(e.args);
  }
  if (e.device) j["device"] = DeviceJson(*e.device);
  if (!e.provider.empty() && e.kind != EventKind::kProvider) {
    j["provider"] = e.provider;
  }
  if (!e.client.empty()) j["client"] = e.client;
  if (e.status) {
    const char* name = StatusName(*e.status);
    j["status"] =
        name != nullptr ? std::string(name) : std::to_string(*e.status);
    j["statusValue"] = *e.status;
  }
  if (e.id) j["id"] = *e.id;
  if (e.state) j["state"] = *e.state;
  if (e.count) j["count"] = *e.count;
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
  for (const TextField& field : kTextFields) {
    if (field.kind == e.kind && (field.always || !(e.*field.member).empty())) {
      j[field.json] = e.*field.member;
    }
  }
  switch (e.kind) {
    case EventKind::kExpect:
      j["held"] = e.held;
      if (!e.held) j["detail"] = e.detail;
      break;
    case EventKind::kProvider:
      j["name"] = e.provider;
      for (const auto& setting : e.settings) {
        j[setting.first] = ValueJson(setting.second);
      }
      break;
    case EventKind::kField:
      j["offset"] = e.offset;
      break;
    case EventKind::kSummary:
      j["expectations"] = e.expectations;
      j["exit"] = e.exitStatus;
      break;
    case EventKind::kLost:
      j["count"] = e.lostCount;
      if (e.overwritten) {
        j["reason"] = "overwritten";
      }
      break;
    case EventKind::kStart:
      if (e.pid != 0) j["pid"] = e.pid;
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
    out << ToJsonLine(event) << '\n' << std::flush;
  }

 private:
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

  std::ostream& out;
  const bool quiet;
};

// ---- Reading ----

Value ValueFrom(const Json& j) {
  if (j.is_null()) return Value::Null();
  if (j.is_number_integer()) return Value::Integer(j.get<std::int64_t>());
  if (j.is_string()) return Value::Text(j.get<std::string>());
  return Value::Text(j.dump());
}

Fields FieldsFrom(const Json& j) {
  Fields fields;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      fields.emplace_back(it.key(), ValueFrom(it.value()));
    }
  }
  return fields;
}

// A number of the record that must fit its field: anything else (a
// fraction, a hundred digits) is refused, never converted.
template <class T>
T Fitting(const Json& j) {
  const bool fits =
      j.is_number_unsigned()
          ? j.get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<T>::max())
          : j.is_number_integer() &&
                j.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                j.get<std::int64_t>() <= std::numeric_limits<T>::max();
  if (!fits) {
    throw std::out_of_range("a number out of its field's range");
  }
  return static_cast<T>(j.get<std::int64_t>());
}

std::int32_t Int32(const Json& j) { return Fitting<std::int32_t>(j); }

template <class T>
void Take(const Json& j, const char* name, std::optional<T>& into) {
  const auto found = j.find(name);
  if (found != j.end() && found->is_number()) {
    into = Fitting<T>(*found);
  }
}

std::string Text(const Json& j, const char* name) {
  const auto found = j.find(name);
  return found != j.end() && found->is_string() ? found->get<std::string>()
                                                : std::string();
}

// The names the reader places itself; a provider event's other fields are
// its settings.
bool IsKnownName(const std::string& name) {
  static const char* const kNames[] = {"kind",   "seq",   "line",   "time_ns",
                                       "thread", "depth", "parent", "name"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

Event EventFrom(const Json& j, EventKind kind) {
  Event e;
  e.kind = kind;
  e.seq = j.at("seq").get<std::int64_t>();
  Take(j, "line", e.line);
  Take(j, "time_ns", e.timeNs);
  Take(j, "thread", e.thread);
  std::optional<int> depth;
  Take(j, "depth", depth);
  e.depth = depth.value_or(0);
  Take(j, "parent", e.parent);
  Take(j, "of", e.of);
  OperationFromName(Text(j, "op"), e.operation);
  e.view = Text(j, "view");
  if (j.contains("args")) e.args = FieldsFrom(j.at("args"));
  if (j.contains("device")) {
    Device device;
    device.keyHigh = Int32(j.at("device").at("keyHigh"));
    device.keyLow = Int32(j.at("device").at("keyLow"));
    e.device = device;
  }
  e.client = Text(j, "client");
  Take(j, "statusValue", e.status);
  Take(j, "id", e.id);
  Take(j, "state", e.state);
  if (kind != EventKind::kLost) {
    Take(j, "count", e.count);
  }
  if (j.contains("instance") && kind != EventKind::kProvider) {
    e.instanceWritten = true;
    if (j.at("instance").is_string()) {
      e.instance = j.at("instance").get<std::string>();
    }
  }
  e.viewKind = Text(j, "viewKind");
  e.bound = Text(j, "bound");
  Take(j, "references", e.references);
  e.destroyed = j.value("destroyed", false);
  if (j.contains("threw")) {
    const Json& thrown = j.at("threw");
    e.threw = Thrown{Text(thrown, "type"), Text(thrown, "kind"),
                     Text(thrown, "what")};
  }
  for (const TextField& field : kTextFields) {
    if (field.kind == kind) {
      e.*field.member = Text(j, field.json);
    }
  }
  switch (kind) {
    case EventKind::kExpect:
      e.held = j.value("held", false);
      e.detail = Text(j, "detail");
      break;
    case EventKind::kProvider:
      e.provider = Text(j, "name");
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!IsKnownName(it.key())) {
          e.settings.emplace_back(it.key(), ValueFrom(it.value()));
        }
      }
      break;
    case EventKind::kField:
      e.offset = j.value("offset", std::int64_t{0});
      break;
    case EventKind::kSummary:
      e.expectations = j.value("expectations", 0);
      e.exitStatus = j.value("exit", 0);
      break;
    case EventKind::kLost:
      e.lostCount = j.value("count", std::int64_t{0});
      e.overwritten = Text(j, "reason") == "overwritten";
      break;
    case EventKind::kStart:
      e.pid = j.value("pid", std::int64_t{0});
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

std::string ToJsonLine(const Event& event) {
  Json j = EventJson(event);
  return JsonText(j);
}

bool EventFromJsonLine(const std::string& text, Event& event,
                       std::string& error) {
  try {
    const Json j = Json::parse(text);
    if (!j.is_object()) {
      error = "not a JSON object";
      return false;
    }
    EventKind kind;
    if (!KindFromName(Text(j, "kind"), kind)) {
      error = "no known \"kind\"";
      return false;
    }
    if (!j.contains("seq") || !j.at("seq").is_number_integer()) {
      error = "no integer \"seq\"";
      return false;
    }
    event = EventFrom(j, kind);
    return true;
  } catch (const Json::exception& failure) {
    error = failure.what();
    return false;
  } catch (const std::out_of_range& failure) {
    error = failure.what();
    return false;
  }
}

bool ReadJsonLines(std::istream& in, std::vector<Event>& events,
                   ReadError& error) {
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    error.line = number;
    Event event;
    if (!EventFromJsonLine(text, event, error.message)) {
      return false;
    }
    events.push_back(std::move(event));
  }
  return true;
}

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return 0;
    }
  }
  const unsigned char second = byte(at + 1);
  // No overlong forms, no surrogates, nothing beyond U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceLength(text, at);
    if (length != 0) {
      valid.append(text, at, length);
      at += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at++]);
    valid += static_cast<char>(0xC0 | (byte >> 6));
    valid += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return valid;
}

std::string JsonText(nlohmann::ordered_json& value) {
  // Without recursion: the values vekpm writes nest a few levels, but a
  // list of events can be long.
  std::vector<nlohmann::ordered_json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::ordered_json& item = *pending.back();
    pending.pop_back();
    if (item.is_string()) {
      item = ValidUtf8(item.get_ref<const std::string&>());
    } else if (item.is_structured()) {
      for (auto& child : item) {
        pending.push_back(&child);
      }
    }
  }
  return value.dump();
}

}  // namespace vekpm
