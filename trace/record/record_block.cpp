// SPDX-License-Identifier: Apache-2.0
#include "record_block.h"

namespace vek_trace_record {
namespace {

constexpr std::uint8_t kClockHeader = HeaderByte(Kind::kClock, Op::kNone);

// Reads the events of one block, bounded by the bytes there are. A read
// that fails (past the bytes, or a number out of its range) stops the
// reader where it is: kCut where it ran out of bytes, else kBroken.
class Reader {
 public:
  Reader(const char* data, std::size_t from, std::size_t size)
      : base(reinterpret_cast<const unsigned char*>(data)),
        at(base + std::min(from, size)),
        end(base + size) {}

  // Where the events read end.
  std::size_t At() const { return static_cast<std::size_t>(at - base); }

  // A clock event: false (and `stop`) where there is none.
  bool Head(BlockHead& head) {
    std::uint8_t header = 0;
    if (!Begin(header)) {
      return false;
    }
    Check(header == kClockHeader);
    head.thread = static_cast<std::uint32_t>(Number(kMaxU32));
    head.round = Number();
    head.before = Number();
    head.ticks = static_cast<std::int64_t>(Raw<std::uint64_t>());
    head.ns = static_cast<std::int64_t>(Raw<std::uint64_t>());
    head.size = At();
    ticks = head.ticks;
    return ok || Failed();
  }

  // The next event: false (and `stop`) where there is none.
  bool Next(Event& event) {
    std::uint8_t header = 0;
    if (!Begin(header)) {
      return false;
    }
    // Another thread's run starts at a clock event, left to Head.
    if (header == kClockHeader) {
      at = start;
      stop = BlockEnd::kClock;
      return false;
    }
    const unsigned kind = header >> 4;
    if (kind == 0 || kind >= kLastKind) {
      stop = BlockEnd::kBroken;
      return false;
    }
    event = Event();
    event.kind = static_cast<Kind>(kind);
    event.op = static_cast<Op>(header & 0xF);
    const std::uint8_t fields = Byte();
    // In the order the layer writes them.
    if ((fields & kFieldManager) != 0) {
      event.manager = static_cast<std::uint32_t>(Number(kMaxU32));
    }
    if ((fields & kFieldKey) != 0) {
      const auto high = static_cast<std::uint32_t>(Signed());
      event.key =
          std::uint64_t{high} << 32 | static_cast<std::uint32_t>(Signed());
    }
    if ((fields & kFieldProvider) != 0) {
      event.provider = Raw<std::uint64_t>();
    }
    if ((fields & kFieldViewFlags) != 0) {
      event.view = static_cast<View>(Byte());
      event.flags = Byte();
    }
    if ((fields & kFieldA0) != 0) {
      event.a[0] = Signed();
    }
    if ((fields & kFieldA1) != 0) {
      event.a[1] = Signed();
    }
    if ((fields & kFieldTexts) != 0) {
      ReadTexts(event);
    }
    ReadTime(fields, event);
    return ok || Failed();
  }

  BlockEnd stop = BlockEnd::kEnd;
  std::int64_t ticks = 0;  // the time of the last event read
  // Whether the last event's end is written in place (at `endedAt`).
  bool endedHere = false;
  std::int64_t endedAt = 0;

 private:
  static constexpr std::uint64_t kMaxU32 =
      std::numeric_limits<std::uint32_t>::max();

  bool Begin(std::uint8_t& header) {
    start = at;
    header = Byte();
    if (ok && header != 0) {
      return true;
    }
    stop = BlockEnd::kEnd;  // the record may end after any whole event
    return false;
  }

  bool Failed() {
    stop = at >= end ? BlockEnd::kCut : BlockEnd::kBroken;
    return false;
  }

  void ReadTexts(Event& event) {
    const std::uint8_t count = Byte();
    Check(count <= kMaxTexts);
    for (std::uint8_t i = 0; ok && i < count; ++i) {
      const auto field = static_cast<TextField>(Byte());
      const std::uint64_t size = Number(kMaxTextBytes);
      if (ok && static_cast<std::size_t>(end - at) < size) {
        at = end;
        Check(false);
      } else if (ok) {
        event.texts[field].assign(reinterpret_cast<const char*>(at),
                                  static_cast<std::size_t>(size));
        at += size;
      }
    }
  }

  // `ticks` and `since` more, wrapping as the writer's counter does.
  static std::int64_t Later(std::int64_t ticks, std::uint32_t since) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) + since);
  }

  // The event's time, and its end where it is in place.
  void ReadTime(std::uint8_t fields, Event& event) {
    const auto since = Raw<std::uint32_t>();
    ticks = since != kFarTime ? Later(ticks, since)
                              : static_cast<std::int64_t>(Raw<std::uint64_t>());
    event.timeNs = ticks;
    endedHere = false;
    if ((fields & kFieldEnd) != 0) {
      endedAt = Later(ticks, Raw<std::uint32_t>());
      const std::uint8_t done = Byte();
      Check(done <= 1);
      endedHere = done == 1;
    }
  }

  void Check(bool holds) { ok = ok && holds; }

  std::uint8_t Byte() {
    Check(at < end);
    return ok ? *at++ : 0;
  }
  // A number in 7-bit groups, low first, of at most `most`.
  std::uint64_t Number(std::uint64_t most = ~std::uint64_t{0}) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const std::uint8_t byte = Byte();
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        Check(value <= most);
        return value;
      }
    }
    Check(false);
    return 0;
  }
  std::int32_t Signed() {
    const std::int64_t wide = UnZigZag(Number());
    Check(wide >= std::numeric_limits<std::int32_t>::min() &&
          wide <= std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(wide);
  }
  // A number of sizeof(T) bytes, low byte first.
  template <class T>
  T Raw() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value = static_cast<T>(value | static_cast<T>(Byte()) << (8 * i));
    }
    return value;
  }

  const unsigned char* const base;
  const unsigned char* at;
  const unsigned char* const end;
  const unsigned char* start = nullptr;
  bool ok = true;
};

// Reads events on until they end; a callback that ended in place is
// followed by its result.
void ReadOn(Reader& reader, BlockEvents& read) {
  read.end = reader.At();
  Event event;
  while (reader.Next(event)) {
    read.end = reader.At();
    const Op op = event.op;
    read.events.push_back(std::move(event));
    if (reader.endedHere) {
      Event result;
      result.kind = Kind::kResult;
      result.op = op;
      result.timeNs = reader.endedAt;
      read.events.push_back(std::move(result));
    }
  }
  read.stop = reader.stop;
}

}  // namespace

bool ReadBlockHead(const char* data, std::size_t size, BlockHead& head,
                   BlockEnd* stop) {
  Reader reader(data, 0, size);
  const bool read = reader.Head(head);
  if (stop != nullptr) {
    *stop = reader.stop;
  }
  return read;
}

BlockEvents ReadBlockEvents(const char* data, std::size_t size,
                            std::size_t from, std::int64_t ticks) {
  BlockEvents read;
  ReadBlockEvents(data, size, from, ticks, read);
  return read;
}

void ReadBlockEvents(const char* data, std::size_t size, std::size_t from,
                     std::int64_t ticks, BlockEvents& read) {
  Reader reader(data, from, size);
  reader.ticks = ticks;
  ReadOn(reader, read);
}

}  // namespace vek_trace_record
