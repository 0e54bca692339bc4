// SPDX-License-Identifier: Apache-2.0
#include "vekpm/play/channel.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace vekpm {

namespace {

// Writes values into a body, or reads them back from one (`in`); `good`
// turns false at the first value a body read does not hold.
class Codec {
 public:
  // Turns events into bytes and back, and cuts a byte stream into frames. One Codec serves both
  // directions: without a body it appends to `bytes`, with one it reads, and EachField fixes the
  // order for both. A frame is a kind byte, a four-byte length with the low byte first, and the
  // body; FrameReader gathers pieces until a frame is whole and passes it to onFrame.
  explicit Codec(const std::string* body = nullptr) : in(body) {}
  std::string bytes;
  bool good = true;

  template <class T>
  std::enable_if_t<std::is_integral<T>::value || std::is_enum<T>::value>
  operator()(T& value) {
    // Writes sizeof(T) bytes, low byte first, whatever the machine's own order: a 16-bit 0x0102
    // becomes 02 01. Negative numbers survive because the cast back to T restores the sign.
    auto number = in == nullptr ? static_cast<std::uint64_t>(value) : 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      if (in == nullptr) {
        bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
      } else {
        number |= std::uint64_t{Byte()} << (8 * i);
      }
    }
    value = static_cast<T>(number);
  }
  void operator()(std::string& text) {
    auto size = static_cast<std::uint32_t>(text.size());
    (*this)(size);
    if (in == nullptr) {
      bytes += text;
    } else if (size > in->size() - at) {
      good = false;
    } else {
      text.assign(*in, at, size);
      at += size;
    }
  }
  template <class T>
  void operator()(std::optional<T>& value) {
    bool present = value.has_value();
    (*this)(present);
    if (in != nullptr) {
      value.reset();
      if (present) {
        value.emplace();
      }
    }
    if (present) {
      (*this)(*value);
    }
  }
  void operator()(Fields& fields) {
    auto count = static_cast<std::uint32_t>(fields.size());
    (*this)(count);
    if (in != nullptr) {
      // Each field takes bytes of its own: a count beyond them is no body.
      good = good && count <= in->size() - at;
      fields.assign(good ? count : 0, {});
    }
    for (auto& field : fields) {
      (*this)(field.first);
      (*this)(field.second.type);
      (*this)(field.second.integer);
      (*this)(field.second.text);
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
  bool AtEnd() const { return at == in->size(); }

 private:
  // Past the end it returns 0 and clears `good`, so a read can run on to its end and be checked
  // once there.
  unsigned char Byte() {
    if (at == in->size()) {
      good = false;
      return 0;
    }
    return static_cast<unsigned char>((*in)[at++]);
  }

  // Null while writing. The body is borrowed and has to outlive the codec.
  const std::string* in;
  std::size_t at = 0;
};

// Every field of an event, in the one order both directions use: a new
// field is added here and nowhere else.
void EachField(Codec& a, Event& e) {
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

// A three-byte body gives eight bytes: the kind, 03 00 00 00, then the body.
std::string EncodeFrame(Frame kind, const std::string& body) {
  Codec frame;
  auto size = static_cast<std::uint32_t>(body.size());
  frame(kind);
  frame(size);
  return frame.bytes + body;
}

std::string EncodeEvent(const Event& event) {
  Codec writer;
  // Writing leaves the event as it is.
  EachField(writer, const_cast<Event&>(event));
  return writer.bytes;
}

// Bytes left over are refused as well as missing ones. On false the event may be partly filled.
bool DecodeEvent(const std::string& body, Event& event) {
  Codec reader(&body);
  EachField(reader, event);
  return reader.good && reader.AtEnd();
}

void FrameReader::Add(const char* data, std::size_t size) {
  if (damaged) {
    return;
  }
  pending.append(data, size);
  std::size_t at = 0;
  while (pending.size() - at >= 5) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      length |= std::uint32_t{static_cast<unsigned char>(pending[at + 1 + i])}
                << (8 * i);
    }
    // Checked before waiting for the body, so a damaged length cannot make the buffer grow towards
    // it.
    if (length > kLongestFrame) {
      damaged = true;
      pending.clear();
      // An empty body never decodes as an event, so the receiver learns of the damage through its
      // usual check.
      onFrame(Frame::kEvent, std::string());
      return;
    }
    if (pending.size() - at - 5 < length) {
      break;
    }
    onFrame(static_cast<Frame>(pending[at]), pending.substr(at + 5, length));
    at += 5 + length;
  }
  // Drops all finished frames at once and keeps the start of the next: of ten bytes holding an
  // eight-byte frame, two stay.
  pending.erase(0, at);
}

}  // namespace vekpm
