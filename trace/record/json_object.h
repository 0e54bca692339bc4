// SPDX-License-Identifier: Apache-2.0
// The decoder's JSON writer: one object, field by field, in the order the
// layer's JSON Lines have always had.
#ifndef VEK_TRACE_JSON_OBJECT_H_
#define VEK_TRACE_JSON_OBJECT_H_

#include <charconv>
#include <cstdint>
#include <string>

#include "vek/interfaces.h"

namespace vek_trace_record {

// One JSON object, written field by field.
class Object {
 public:
  explicit Object(std::string& into) : out(into) { out += '{'; }
  ~Object() { out += '}'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Object& Int(const char* name, std::int64_t value) {
    Name(name);
    char digits[24];
    out.append(digits,
               std::to_chars(digits, digits + sizeof digits, value).ptr);
    return *this;
  }
  Object& Text(const char* name, const std::string& value) {
    Name(name);
    Escaped(value);
    return *this;
  }
  Object& Null(const char* name) {
    Name(name);
    out += "null";
    return *this;
  }
  Object& True(const char* name) {
    Name(name);
    out += "true";
    return *this;
  }
  // Starts a nested object; the caller builds it and lets it go.
  std::string& Nested(const char* name) {
    Name(name);
    return out;
  }
  // A four-character code as text when every byte is printable, else the
  // number.
  Object& Code(const char* name, std::uint32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
      if (c < 0x21 || c > 0x7E) {
        return Int(name, code);
      }
      text += c;
    }
    return Text(name, text);
  }
  Object& Status(std::int32_t status) {
    const char* name = StatusName(status);
    Text("status", name != nullptr ? name : std::to_string(status));
    return Int("statusValue", status);
  }
  Object& Device(std::uint64_t key) {
    Object device(Nested("device"));
    device.Int("keyHigh", static_cast<std::int32_t>(key >> 32))
        .Int("keyLow", static_cast<std::int32_t>(key & 0xFFFFFFFFu));
    return *this;
  }

 private:
  void Name(const char* name) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += '"';
    out += name;
    out += "\":";
  }
  void Escaped(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20 || byte == 0x7F) {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      } else {
        out += c;
      }
    }
    out += '"';
  }

  std::string& out;
  bool first = true;
};

}  // namespace vek_trace_record

#endif  // VEK_TRACE_JSON_OBJECT_H_
