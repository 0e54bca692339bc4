// SPDX-License-Identifier: Apache-2.0
#include "vekpm/play/channel.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace vekpm {

namespace {

// Writes values into a body.
class Writer {
 public:
  std::string bytes;

  template <class T>
  typename std::enable_if<std::is_integral<T>::value ||
                          std::is_enum<T>::value>::type
  operator()(const T& value) {
    auto number = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes += static_cast<char>(number & 0xFF);
      number >>= 8;
    }
  }
  void operator()(const std::string& text) {
    (*this)(static_cast<std::uint32_t>(text.size()));
    bytes += text;
  }
  template <class T>
  void operator()(const std::optional<T>& value) {
    (*this)(value.has_value());
    if (value) {
      (*this)(*value);
    }
  }
  void operator()(const Value& value) {
    (*this)(value.type);
    (*this)(value.integer);
    (*this)(value.text);
  }
  void operator()(const Fields& fields) {
    (*this)(static_cast<std::uint32_t>(fields.size()));
    for (const auto& field : fields) {
      (*this)(field.first);
      (*this)(field.second);
    }
  }
  void operator()(const Device& device) {
    (*this)(device.keyHigh);
    (*this)(device.keyLow);
  }
  void operator()(const Thrown& thrown) {
    (*this)(thrown.type);
    (*this)(thrown.kind);
    (*this)(thrown.what);
  }
};

// Reads them back; `good` turns false at the first that is not there.
class Reader {
 public:
  explicit Reader(const std::string& body) : bytes(body) {}
  bool good = true;

  template <class T>
  typename std::enable_if<std::is_integral<T>::value ||
                          std::is_enum<T>::value>::type
  operator()(T& value) {
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      number |= std::uint64_t{Byte()} << (8 * i);
    }
    value = static_cast<T>(number);
  }
  void operator()(bool& value) { value = Byte() != 0; }
  void operator()(std::string& text) {
    std::uint32_t size = 0;
    (*this)(size);
    if (size > bytes.size() - at) {
      good = false;
      return;
    }
    text.assign(bytes, at, size);
    at += size;
  }
  template <class T>
  void operator()(std::optional<T>& value) {
    bool present = false;
    (*this)(present);
    value.reset();
    if (present) {
      value.emplace();
      (*this)(*value);
    }
  }
  void operator()(Value& value) {
    (*this)(value.type);
    (*this)(value.integer);
    (*this)(value.text);
  }
  void operator()(Fields& fields) {
    std::uint32_t count = 0;
    (*this)(count);
    fields.clear();
    for (std::uint32_t i = 0; i < count && good; ++i) {
      std::pair<std::string, Value> field;
      (*this)(field.first);
      (*this)(field.second);
      fields.push_back(std::move(field));
    }
  }
  void operator()(Device& device) {
    (*this)(device.keyHigh);
    (*this)(device.keyLow);
  }
  void operator()(Thrown& thrown) {
    (*this)(thrown.type);
    (*this)(thrown.kind);
    (*this)(thrown.what);
  }
  bool AtEnd() const { return at == bytes.size(); }

 private:
  unsigned char Byte() {
    if (at == bytes.size()) {
      good = false;
      return 0;
    }
    return static_cast<unsigned char>(bytes[at++]);
  }

  const std::string& bytes;
  std::size_t at = 0;
};

// Every field of an event, in the one order both directions use: a new
// field is added here and nowhere else.
template <class Archive, class E>
void EachField(Archive& a, E& e) {
  a(e.kind), a(e.seq), a(e.line), a(e.timeNs), a(e.thread), a(e.depth);
  a(e.parent), a(e.operation), a(e.view), a(e.args), a(e.device);
  a(e.provider), a(e.client), a(e.of), a(e.status), a(e.id), a(e.state);
  a(e.count), a(e.instanceWritten), a(e.instance), a(e.viewKind), a(e.bound);
  a(e.references), a(e.destroyed), a(e.threw), a(e.text), a(e.held);
  a(e.detail), a(e.settings), a(e.offset), a(e.name), a(e.value);
  a(e.expected), a(e.verdict), a(e.tool), a(e.command), a(e.version);
  a(e.library), a(e.pid), a(e.module), a(e.script), a(e.format);
  a(e.message), a(e.lostCount), a(e.overwritten), a(e.outcome);
  a(e.expectations);
  a(e.exitStatus);
}

}  // namespace

std::string EncodeFrame(Frame kind, const std::string& body) {
  Writer frame;
  frame(kind);
  frame(static_cast<std::uint32_t>(body.size()));
  return frame.bytes + body;
}

std::string EncodeEvent(const Event& event) {
  Writer writer;
  EachField(writer, event);
  return writer.bytes;
}

bool DecodeEvent(const std::string& body, Event& event) {
  Reader reader(body);
  EachField(reader, event);
  return reader.good && reader.AtEnd();
}

void FrameReader::Add(const char* data, std::size_t size) {
  pending.append(data, size);
  std::size_t at = 0;
  while (pending.size() - at >= 5) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      length |= std::uint32_t{static_cast<unsigned char>(pending[at + 1 + i])}
                << (8 * i);
    }
    if (pending.size() - at - 5 < length) {
      break;
    }
    onFrame(static_cast<Frame>(pending[at]), pending.substr(at + 5, length));
    at += 5 + length;
  }
  pending.erase(0, at);
}

}  // namespace vekpm
