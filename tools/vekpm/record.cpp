// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record.h"

#include <cctype>
#include <cstddef>
#include <map>
#include <string>

namespace vekpm {

namespace {

class Parser {
 public:
  explicit Parser(const std::string& input) : text(input) {}

  JsonValue Document() {
    JsonValue value = Value();
    Blank();
    if (at != text.size()) {
      Fail("text after the value");
    }
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw RecordError(what + " at column " + std::to_string(at + 1));
  }
  void Blank() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' ||
                                text[at] == '\r' || text[at] == '\n')) {
      ++at;
    }
  }
  bool Take(char c) {
    Blank();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) {
      Fail(std::string("expected '") + c + "'");
    }
  }
  bool Word(const char* word) {
    const std::string w(word);
    if (text.compare(at, w.size(), w) == 0) {
      at += w.size();
      return true;
    }
    return false;
  }

  JsonValue Value() {
    Blank();
    JsonValue value;
    if (at >= text.size()) {
      Fail("expected a value");
    }
    const char c = text[at];
    if (c == '{') {
      ++at;
      value.type = JsonValue::kObject;
      if (!Take('}')) {
        do {
          Blank();
          std::string name = Text();
          Expect(':');
          value.members.emplace_back(std::move(name), Value());
        } while (Take(','));
        Expect('}');
      }
    } else if (c == '[') {
      ++at;
      value.type = JsonValue::kArray;
      if (!Take(']')) {
        do {
          value.items.push_back(Value());
        } while (Take(','));
        Expect(']');
      }
    } else if (c == '"') {
      value.type = JsonValue::kText;
      value.text = Text();
    } else if (Word("null")) {
      value.type = JsonValue::kNull;
    } else if (Word("true")) {
      value.type = JsonValue::kBool;
      value.boolean = true;
    } else if (Word("false")) {
      value.type = JsonValue::kBool;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      value.type = JsonValue::kNumber;
      const std::size_t start = at;
      if (c == '-') {
        ++at;
      }
      while (at < text.size() &&
             std::isdigit(static_cast<unsigned char>(text[at]))) {
        ++at;
      }
      if (at < text.size() &&
          (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) {
        Fail("a number that is not an integer");
      }
      try {
        value.number = std::stoll(text.substr(start, at - start));
      } catch (const std::exception&) {
        Fail("a number out of range");
      }
    } else {
      Fail("expected a value");
    }
    return value;
  }

  std::string Text() {
    if (at >= text.size() || text[at] != '"') {
      Fail("expected a string");
    }
    ++at;
    std::string out;
    while (at < text.size() && text[at] != '"') {
      char c = text[at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) {
        break;
      }
      c = text[at++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (at + 4 > text.size()) {
            Fail("a short \\u escape");
          }
          const unsigned long code =
              std::stoul(text.substr(at, 4), nullptr, 16);
          at += 4;
          // Enough for the escapes writers make: control characters and the
          // Basic Multilingual Plane, as UTF-8.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          out += c;
      }
    }
    if (at >= text.size()) {
      Fail("an unterminated string");
    }
    ++at;
    return out;
  }

  const std::string& text;
  std::size_t at = 0;
};

std::int64_t NumberOf(const JsonValue& object, const char* name,
                      std::int64_t otherwise) {
  const JsonValue* value = object.Find(name);
  return value != nullptr && value->type == JsonValue::kNumber ? value->number
                                                               : otherwise;
}

std::string TextOf(const JsonValue& object, const char* name) {
  const JsonValue* value = object.Find(name);
  return value != nullptr && value->type == JsonValue::kText ? value->text
                                                             : std::string();
}

RecordEvent EventFrom(const JsonValue& object) {
  if (object.type != JsonValue::kObject) {
    throw RecordError("an event is not a JSON object");
  }
  RecordEvent event;
  event.kind = TextOf(object, "kind");
  if (event.kind.empty()) {
    throw RecordError("an event without \"kind\"");
  }
  event.seq = NumberOf(object, "seq", -1);
  event.timeNs = NumberOf(object, "time_ns", 0);
  event.thread = static_cast<int>(NumberOf(object, "thread", 1));
  event.depth = static_cast<int>(NumberOf(object, "depth", 0));
  event.parent = NumberOf(object, "parent", -1);
  event.op = TextOf(object, "op");
  event.view = TextOf(object, "view");
  event.provider = TextOf(object, "provider");
  if (const JsonValue* device = object.Find("device")) {
    event.hasDevice = device->type == JsonValue::kObject;
    event.device.keyHigh =
        static_cast<std::int32_t>(NumberOf(*device, "keyHigh", 0));
    event.device.keyLow =
        static_cast<std::int32_t>(NumberOf(*device, "keyLow", 0));
  }
  if (const JsonValue* args = object.Find("args")) {
    event.args = *args;
  }
  event.of = NumberOf(object, "of", -1);
  if (object.Find("statusValue") != nullptr) {
    event.hasStatus = true;
    event.status =
        static_cast<std::int32_t>(NumberOf(object, "statusValue", 0));
    event.statusName = TextOf(object, "status");
  }
  const auto int32 = [&object](const char* name, bool& has, std::int32_t& to) {
    const JsonValue* value = object.Find(name);
    if (value != nullptr && value->type == JsonValue::kNumber) {
      has = true;
      to = static_cast<std::int32_t>(value->number);
    }
  };
  int32("id", event.hasId, event.id);
  int32("state", event.hasState, event.state);
  int32("count", event.hasCount, event.count);
  if (const JsonValue* instance = object.Find("instance")) {
    event.hasInstance = true;
    event.instance = instance->type == JsonValue::kText ? instance->text : "";
  }
  if (const JsonValue* destroyed = object.Find("destroyed")) {
    event.destroyed = destroyed->type == JsonValue::kBool && destroyed->boolean;
  }
  if (const JsonValue* threw = object.Find("threw")) {
    event.threw = true;
    event.threwType = TextOf(*threw, "type");
    event.threwWhat = TextOf(*threw, "what");
  }
  event.message = TextOf(object, "message");
  event.module = TextOf(object, "module");
  return event;
}

}  // namespace

const JsonValue* JsonValue::Find(const std::string& name) const {
  for (const auto& member : members) {
    if (member.first == name) {
      return &member.second;
    }
  }
  return nullptr;
}

std::string JsonValue::Dump() const {
  switch (type) {
    case kNull:
      return "null";
    case kBool:
      return boolean ? "true" : "false";
    case kNumber:
      return std::to_string(number);
    case kText: {
      std::string out = "\"";
      for (const char c : text) {
        if (c == '"' || c == '\\') {
          out += '\\';
        }
        out += c;
      }
      return out + "\"";
    }
    case kObject: {
      std::string out = "{";
      for (const auto& member : members) {
        if (out.size() > 1) {
          out += ',';
        }
        out += "\"" + member.first + "\":" + member.second.Dump();
      }
      return out + "}";
    }
    case kArray: {
      std::string out = "[";
      for (const JsonValue& item : items) {
        if (out.size() > 1) {
          out += ',';
        }
        out += item.Dump();
      }
      return out + "]";
    }
  }
  return "null";
}

JsonValue ParseJson(const std::string& text) { return Parser(text).Document(); }

std::int64_t RecordEvent::Arg(const char* name, std::int64_t otherwise) const {
  return NumberOf(args, name, otherwise);
}

bool RecordEvent::ArgIsNull(const char* name) const {
  const JsonValue* value = args.Find(name);
  return value != nullptr && value->type == JsonValue::kNull;
}

std::string RecordEvent::ArgText(const char* name) const {
  const JsonValue* value = args.Find(name);
  if (value == nullptr) {
    return std::string();
  }
  return value->type == JsonValue::kText ? value->text : value->Dump();
}

Record ParseRecord(const std::string& name, const std::string& text) {
  Record record;
  std::size_t start = 0;
  int line = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    ++line;
    const std::string content = text.substr(start, end - start);
    start = end + 1;
    if (content.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    try {
      record.events.push_back(EventFrom(ParseJson(content)));
    } catch (const RecordError& error) {
      throw RecordError(name + ":" + std::to_string(line) + ": " +
                        error.what());
    }
  }
  const std::size_t count = record.events.size();
  record.resultOf.assign(count, -1);
  record.callOf.assign(count, -1);
  record.children.assign(count, {});
  std::map<std::int64_t, std::size_t> bySeq;
  for (std::size_t i = 0; i < count; ++i) {
    const RecordEvent& event = record.events[i];
    bySeq[event.seq] = i;
    if (event.kind == "result") {
      const auto call = bySeq.find(event.of);
      if (call != bySeq.end()) {
        record.resultOf[call->second] = static_cast<std::ptrdiff_t>(i);
        record.callOf[i] = static_cast<std::ptrdiff_t>(call->second);
      }
    } else if (event.parent >= 0) {
      const auto parent = bySeq.find(event.parent);
      if (parent != bySeq.end()) {
        record.children[parent->second].push_back(i);
      }
    }
  }
  return record;
}

bool LooksLikeRecord(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '{';
}

}  // namespace vekpm
