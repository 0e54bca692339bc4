// SPDX-License-Identifier: Apache-2.0
// Events as JSON Lines, both ways, through nlohmann-json's to_json and
// from_json. One list of fields (EachField) serves both: each field is
// written only for the kinds it applies to and read back into the same
// place, so that a stream read back renders as the original did.
#include <algorithm>
#include <cstdint>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vek/interfaces.h"
#include "vekpm/event.h"
#include "vekpm/render/render.h"

namespace vekpm {

using Json = nlohmann::ordered_json;

// Turns events into single JSON lines and such lines back into events. Writing goes from
// JsonRenderer::Emit through ToJsonLine to to_json for Event, which runs EachField with a Writer;
// JsonText then makes the strings valid UTF-8 and dumps the object. Reading goes from
// ReadJsonLines to EventFromJsonLine, which parses and checks a line before from_json for Event
// runs EachField with a Reader. Writer and Reader must offer the same members, as EachField calls
// either, and the event's kind must be set before EachField runs because it selects the fields.
void to_json(Json& j, const Value& value) {
  j = value.type == Value::Type::kNull      ? Json(nullptr)
      : value.type == Value::Type::kInteger ? Json(value.integer)
                                            : Json(value.text);
}

// Any other JSON type becomes the text of its JSON: 1.5 is read as the text "1.5", true as "true".
void from_json(const Json& j, Value& value) {
  value = j.is_null()             ? Value::Null()
          : j.is_number_integer() ? Value::Integer(j.get<std::int64_t>())
          : j.is_string()         ? Value::Text(j.get<std::string>())
                                  : Value::Text(j.dump());
}

namespace {

// The text `j` holds under `name`; empty where it holds none.
std::string TextOf(const Json& j, const char* name) {
  // On a value that is no object, find gives end(), so that too yields an empty text rather than
  // an exception.
  const auto found = j.find(name);
  return found != j.end() && found->is_string() ? found->get<std::string>()
                                                : std::string();
}

// A number of the record that must fit its field: anything else (a
// fraction, a hundred digits) is refused, never converted.
template <class T>
T Fitting(const Json& j) {
  // The parser stores integers without a minus sign as unsigned, so those are compared as uint64
  // first; read as int64, a huge one would wrap. For int32, 3000000000 exceeds 2147483647 and is
  // refused, while -5 takes the signed branch.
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

}  // namespace

void to_json(Json& j, const Device& device) {
  j = {{"keyHigh", device.keyHigh}, {"keyLow", device.keyLow}};
}

// Both keys are required: at() throws where one is missing, and Fitting where one does not fit 32
// bits.
void from_json(const Json& j, Device& device) {
  device = Device{Fitting<std::int32_t>(j.at("keyHigh")),
                  Fitting<std::int32_t>(j.at("keyLow"))};
}

void to_json(Json& j, const Thrown& threw) {
  j = {{"type", threw.type}, {"kind", threw.kind}, {"what", threw.what}};
}

void from_json(const Json& j, Thrown& threw) {
  threw = Thrown{TextOf(j, "type"), TextOf(j, "kind"), TextOf(j, "what")};
}

namespace {

// Writes the fields EachField names: optional ones only when set, texts
// only when not empty (or `always`), flags only when true.
struct Writer {
  Json& j;
  template <class T>
  void operator()(const char* name, const std::optional<T>& value) {
    if (value) j[name] = *value;
  }
  void operator()(const char* name, const std::string& text,
                  bool always = false) {
    if (always || !text.empty()) j[name] = text;
  }
  void operator()(const char* name, const bool& flag) {
    if (flag) j[name] = true;
  }
  template <class T>
  void Always(const char* name, const T& value) {
    j[name] = value;
  }
  void Object(const char* name, const Fields& fields) {
    // The reference holds only while nothing is added to `j`: ordered_json keeps its members in a
    // vector, and a new one may move the others.
    Json& object = j[name] = Json::object();
    for (const auto& field : fields) object[field.first] = field.second;
  }
  // A provider's settings are fields of its event.
  void Settings(const Fields& settings) {
    for (const auto& setting : settings) j[setting.first] = setting.second;
  }
  // The name is for people; only statusValue is read back. If 42 has no name, the members are
  // "status":"42" and "statusValue":42.
  void Status(const std::optional<std::int32_t>& status) {
    if (!status) return;
    const char* name = StatusName(*status);
    j["status"] = name != nullptr ? std::string(name) : std::to_string(*status);
    j["statusValue"] = *status;
  }
  // Three cases stay distinct: no member when no instance was written, null when a null one was,
  // and otherwise the view's name.
  void Instance(const bool& written, const std::optional<std::string>& view) {
    if (written) j["instance"] = view ? Json(*view) : Json(nullptr);
  }
  void Op(const Operation& op) { j["op"] = OperationName(op); }
  void NonZero(const char* name, const std::int64_t& value) {
    if (value != 0) j[name] = value;
  }
  void Reason(const bool& overwritten) {
    if (overwritten) j["reason"] = "overwritten";
  }
};

// Reads them back; a field that is absent keeps its default.
struct Reader {
  const Json& j;
  template <class T>
  void operator()(const char* name, std::optional<T>& value) {
    const auto found = j.find(name);
    // A number is range-checked, so 1.5 or an oversized one throws; a value that is no number
    // leaves the field unset. Other types go through their own from_json, which may throw.
    if constexpr (std::is_arithmetic<T>::value) {
      if (found != j.end() && found->is_number()) value = Fitting<T>(*found);
    } else if (found != j.end()) {
      value = found->template get<T>();
    }
  }
  void operator()(const char* name, std::string& text, bool = false) {
    text = TextOf(j, name);
  }
  // An absent flag is false; a member that is not a boolean makes value() throw.
  void operator()(const char* name, bool& flag) { flag = j.value(name, false); }
  template <class T>
  void Always(const char* name, T& value) {
    // Stricter than the optional fields: a member that is present but no number, such as a text,
    // throws here.
    const auto found = j.find(name);
    if (found != j.end()) value = Fitting<T>(*found);
  }
  // Needed beside the template, whose Fitting would refuse a boolean as no number.
  void Always(const char* name, bool& flag) { flag = j.value(name, false); }
  void Object(const char* name, Fields& fields) {
    const auto found = j.find(name);
    if (found == j.end() || !found->is_object()) return;
    // Appends without clearing, so `fields` must start empty; from_json resets the event for this.
    for (auto it = found->begin(); it != found->end(); ++it) {
      fields.emplace_back(it.key(), it.value().get<Value>());
    }
  }
  void Settings(Fields& settings) {
    // The names the reader places itself; the others are settings.
    static const char* const kNames[] = {"kind",   "seq",   "line",   "time_ns",
                                         "thread", "depth", "parent", "name"};
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (std::find(std::begin(kNames), std::end(kNames), it.key()) ==
          std::end(kNames)) {
        settings.emplace_back(it.key(), it.value().get<Value>());
      }
    }
  }
  void Status(std::optional<std::int32_t>& status) {
    (*this)("statusValue", status);
  }
  void Instance(bool& written, std::optional<std::string>& view) {
    // Presence alone sets `written`; a null member leaves `view` unset.
    written = j.contains("instance");
    if (written && j.at("instance").is_string()) {
      view = j.at("instance").get<std::string>();
    }
  }
  void Op(Operation& op) { OperationFromName(TextOf(j, "op"), op); }
  // The writer leaves out zero, so an absent member keeps the field's default.
  void NonZero(const char* name, std::int64_t& value) { Always(name, value); }
  void Reason(bool& overwritten) {
    overwritten = TextOf(j, "reason") == "overwritten";
  }
};

// Every field of an event, in the order the JSON form writes them. `E` is
// const for the writer.
template <class Io, class E>
void EachField(Io& io, E& e) {
  const EventKind kind = e.kind;
  const bool calls = kind == EventKind::kCall || kind == EventKind::kCallback;
  io("line", e.line);
  io("time_ns", e.timeNs);
  io("thread", e.thread);
  if (calls || kind == EventKind::kResult || kind == EventKind::kEnd) {
    io.Always("depth", e.depth);
    io("parent", e.parent);
    io("of", e.of);
    io.Op(e.operation);
  }
  io("view", e.view);
  if (calls) io.Object("args", e.args);
  io("device", e.device);
  // A provider event carries its provider under "name", written in the switch below.
  if (kind != EventKind::kProvider) io("provider", e.provider);
  io("client", e.client);
  io.Status(e.status);
  io("id", e.id);
  io("state", e.state);
  // For a lost event, "count" is lostCount, handled below, so the general field must not claim the
  // name.
  if (kind != EventKind::kLost) io("count", e.count);
  if (kind != EventKind::kProvider) io.Instance(e.instanceWritten, e.instance);
  io("viewKind", e.viewKind);
  io("bound", e.bound);
  io("references", e.references);
  io("destroyed", e.destroyed);
  io("threw", e.threw);
  switch (kind) {
    case EventKind::kExpect:
      io("text", e.text, true);
      // Must come before the test of e.held: when reading, this call is what sets it, and only
      // then is it known whether a detail follows.
      io.Always("held", e.held);
      if (!e.held) io("detail", e.detail, true);
      break;
    case EventKind::kNote:
      io("text", e.text, true);
      break;
    case EventKind::kField:
      io("name", e.name, true);
      io("value", e.value, true);
      io("expected", e.expected, true);
      io("verdict", e.verdict, true);
      io.Always("offset", e.offset);
      break;
    case EventKind::kStart:
      io("tool", e.tool, true);
      io("version", e.version, true);
      io("library", e.library, true);
      io("command", e.command);
      io("module", e.module);
      io("script", e.script);
      io("format", e.format);
      // A start event has no field of its own for the symbol; it travels in `text`.
      io("symbol", e.text);
      io.NonZero("pid", e.pid);
      break;
    case EventKind::kError:
      io("message", e.message, true);
      break;
    case EventKind::kSummary:
      io("outcome", e.outcome, true);
      io("script", e.script);
      io.Always("expectations", e.expectations);
      io.Always("exit", e.exitStatus);
      break;
    case EventKind::kProvider:
      io("name", e.provider, true);
      io.Settings(e.settings);
      break;
    case EventKind::kLost:
      io.Always("count", e.lostCount);
      io.Reason(e.overwritten);
      break;
    default:
      break;
  }
}

}  // namespace

void to_json(Json& j, const Event& event) {
  // Assigning the pairs replaces whatever `j` held, and puts kind and seq first, since
  // ordered_json keeps insertion order.
  j = {{"kind", KindName(event.kind)}, {"seq", event.seq}};
  Writer writer{j};
  EachField(writer, event);
}

void from_json(const Json& j, Event& event) {
  // Clears what a reused event held; the Reader leaves absent optional fields alone and appends to
  // lists.
  event = Event();
  KindFromName(TextOf(j, "kind"), event.kind);
  event.seq = j.at("seq").get<std::int64_t>();
  Reader reader{j};
  EachField(reader, event);
}

namespace {

class JsonRenderer final : public EventSink {
 public:
  JsonRenderer(std::ostream& stream, bool quietOutput)
      : out(stream), quiet(quietOutput) {}

  // fail() is true after either failbit or badbit, so a failed write shows here from then on.
  bool Good() const override { return !out.fail(); }

  void Emit(const Event& event) override {
    // Quiet: failed expectations, mismatched fields, errors, the summary.
    const bool kept =
        (event.kind == EventKind::kExpect && !event.held) ||
        (event.kind == EventKind::kField && event.verdict != "ok") ||
        event.kind == EventKind::kError || event.kind == EventKind::kSummary;
    if (!quiet || kept) {
      // Flushed at each event, so that lines already emitted are not left in the buffer if the
      // process dies.
      out << ToJsonLine(event) << '\n' << std::flush;
    }
  }

 private:
  // Not owned: the stream must outlive the renderer.
  std::ostream& out;
  const bool quiet;
};

// `text` with each byte that is not part of valid UTF-8 as the character
// of its number.
std::string ValidUtf8(const std::string& text) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&text](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  std::string valid;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = byte(at);
    // The sequence length the lead byte announces. 0 marks a byte that cannot lead: a continuation
    // byte, 0xC0 and 0xC1 (overlong only), or anything above 0xF4.
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    // A sequence cut off by the end of the text is not valid.
    length = at + length > text.size() ? 0 : length;
    for (std::size_t i = 1; i < length; ++i) {
      // Each further byte must be 0x80 to 0xBF. Setting the length to 0 also ends the loop.
      length = (byte(at + i) & 0xC0) == 0x80 ? length : 0;
    }
    const unsigned char second = length > 1 ? byte(at + 1) : 0;
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      length = 0;
    }
    if (length != 0) {
      valid.append(text, at, length);
      at += length;
    } else {
      // Two-byte UTF-8 of the byte's number, which is at least 0x80 here: 0xE9 becomes 0xC3 0xA9,
      // that is U+00E9.
      valid += static_cast<char>(0xC0 | (lead >> 6));
      valid += static_cast<char>(0x80 | (lead & 0x3F));
      // Moves on by one byte only, so what follows a bad lead is judged afresh: in 0xE2 0x28 the
      // "(" is kept.
      ++at;
    }
  }
  return valid;
}

}  // namespace

std::string JsonText(Json& value) {
  // Without recursion: the values vekpm writes nest a few levels, but a
  // list of events can be long.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json& item = *pending.back();
    pending.pop_back();
    if (item.is_string()) {
      item = ValidUtf8(item.get_ref<const std::string&>());
    } else if (item.is_structured()) {
      for (auto& child : item) {
        pending.push_back(&child);
      }
    }
  }
  // By default dump() throws on a string that is not valid UTF-8, so the walk above has to come
  // first.
  return value.dump();
}

std::unique_ptr<EventSink> MakeJsonRenderer(std::ostream& out, bool quiet) {
  return std::make_unique<JsonRenderer>(out, quiet);
}

std::string ToJsonLine(const Event& event) {
  Json j = event;
  return JsonText(j);
}

bool EventFromJsonLine(const std::string& text, Event& event,
                       std::string& error) {
  try {
    const Json j = Json::parse(text);
    EventKind kind;
    // The order matters: the later tests look up members, and at("seq") would throw if contains
    // had not passed.
    error = !j.is_object()                           ? "not a JSON object"
            : !KindFromName(TextOf(j, "kind"), kind) ? "no known \"kind\""
            : !j.contains("seq") || !j.at("seq").is_number_integer()
                ? "no integer \"seq\""
                : "";
    if (error.empty()) {
      // The new event is built in full before it is assigned, so a failure leaves the caller's
      // event as it was.
      event = j.get<Event>();
    }
  } catch (const Json::exception& failure) {
    error = failure.what();
  } catch (const std::out_of_range& failure) {
    error = failure.what();
  }
  return error.empty();
}

bool ReadJsonLines(std::istream& in, std::vector<Event>& events,
                   ReadError& error) {
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    // Blank lines count too, so the number matches the line in the input: after one blank line, a
    // bad second line is reported as 2.
    ++number;
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    // Set before parsing, so it holds a line number even on success; only the return value tells
    // of a failure.
    error.line = number;
    Event event;
    if (!EventFromJsonLine(text, event, error.message)) {
      return false;
    }
    // Appends to what the caller passed; after a failure, the events read before the bad line
    // remain.
    events.push_back(std::move(event));
  }
  return true;
}

}  // namespace vekpm
