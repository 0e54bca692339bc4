// SPDX-License-Identifier: Apache-2.0
#include "record_block.h"

namespace vek_trace_record {
namespace {

constexpr std::uint8_t kClockHeader = HeaderByte(Kind::kClock, Op::kNone);

// Reads the events of one block, bounded by the bytes there are: running
// out of them is a cut where the block would hold more (the record ends
// inside it), else a broken block.
class Reader {
 public:
  Reader(const char* data, std::size_t from, std::size_t size,
         std::size_t whole)
      : base(reinterpret_cast<const unsigned char*>(data)),
        at(base + std::min(from, size)),
        end(base + size),
        short_(size < whole) {}

  // Where the events read end, and where the step that stopped began.
  std::size_t At() const { return static_cast<std::size_t>(at - base); }
  std::size_t Start() const { return static_cast<std::size_t>(start - base); }

  // A clock event: false (and `stop`) where there is none.
  bool Head(BlockHead& head) {
    std::uint8_t header = 0;
    std::uint64_t thread = 0;
    std::uint64_t raw[2] = {};
    if (!Begin(header)) {
      return false;
    }
    if (header != kClockHeader || !Number(thread) ||
        thread > std::numeric_limits<std::uint32_t>::max() ||
        !Number(head.round) || !Number(head.before) || !Raw(raw[0]) ||
        !Raw(raw[1])) {
      return Failed();
    }
    head.thread = static_cast<std::uint32_t>(thread);
    head.ticks = static_cast<std::int64_t>(raw[0]);
    ticks = head.ticks;
    head.ns = static_cast<std::int64_t>(raw[1]);
    head.size = At();
    return true;
  }

  // The next event: false (and `stop`) where there is none. A clock event
  // is left to be read by Head.
  bool Next(Event& event) {
    std::uint8_t header = 0;
    if (!Begin(header)) {
      return false;
    }
    const unsigned kind = header >> 4;
    if (header == kClockHeader) {
      at = start;
      stop = BlockEnd::kClock;
      return false;
    }
    if (kind == 0 || kind >= kLastKind) {
      stop = BlockEnd::kBroken;
      return false;
    }
    event = Event();
    event.kind = static_cast<Kind>(kind);
    event.op = static_cast<Op>(header & 0xF);
    std::uint8_t fields = 0;
    if (!Byte(fields) || !ReadFields(fields, event) ||
        ((fields & kFieldTexts) != 0 && !ReadTexts(event)) ||
        !ReadTime(fields, event)) {
      return Failed();
    }
    return true;
  }

  BlockEnd stop = BlockEnd::kEnd;
  std::int64_t ticks = 0;  // the time of the last event read
  // The last event's end in place: written (at `endedAt`), or not yet.
  bool endedHere = false;
  bool pending = false;
  std::int64_t endedAt = 0;

 private:
  bool Begin(std::uint8_t& header) {
    start = at;
    if (Byte(header) && header != 0) {
      return true;
    }
    stop = BlockEnd::kEnd;  // the record may end after any whole event
    return false;
  }

  bool Failed() {
    stop = at >= end && short_ ? BlockEnd::kCut : BlockEnd::kBroken;
    return false;
  }

  bool ReadFields(std::uint8_t fields, Event& event) {
    std::uint64_t manager = 0;
    std::int32_t high = 0;
    std::int32_t low = 0;
    std::uint8_t view = 0;
    if (((fields & kFieldManager) != 0 &&
         (!Number(manager) ||
          manager > std::numeric_limits<std::uint32_t>::max())) ||
        ((fields & kFieldKey) != 0 && (!Signed(high) || !Signed(low))) ||
        ((fields & kFieldProvider) != 0 && !Raw(event.provider)) ||
        ((fields & kFieldViewFlags) != 0 &&
         (!Byte(view) || !Byte(event.flags))) ||
        ((fields & kFieldA0) != 0 && !Signed(event.a[0])) ||
        ((fields & kFieldA1) != 0 && !Signed(event.a[1]))) {
      return false;
    }
    event.manager = static_cast<std::uint32_t>(manager);
    event.view = static_cast<View>(view);
    event.key = std::uint64_t{static_cast<std::uint32_t>(high)} << 32 |
                static_cast<std::uint32_t>(low);
    return true;
  }

  bool ReadTexts(Event& event) {
    std::uint8_t count = 0;
    if (!Byte(count) || count > kMaxTexts) {
      return false;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
      std::uint8_t field = 0;
      std::uint64_t size = 0;
      if (!Byte(field) || !Number(size) || size > kMaxTextBytes) {
        return false;
      }
      if (static_cast<std::size_t>(end - at) < size) {
        at = end;
        return false;
      }
      event.texts[static_cast<TextField>(field)].assign(
          reinterpret_cast<const char*>(at), static_cast<std::size_t>(size));
      at += size;
    }
    return true;
  }

  // `ticks` and `since` more, wrapping as the writer's counter does.
  static std::int64_t Later(std::int64_t ticks, std::uint32_t since) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) + since);
  }

  // The event's time, and its end where it is in place.
  bool ReadTime(std::uint8_t fields, Event& event) {
    std::uint32_t since = 0;
    std::uint64_t far = 0;
    if (!Raw(since) || (since == kFarTime && !Raw(far))) {
      return false;
    }
    ticks = since != kFarTime ? Later(ticks, since)
                              : static_cast<std::int64_t>(far);
    event.timeNs = ticks;
    std::uint8_t done = 0;
    endedHere = pending = false;
    if ((fields & kFieldEnd) != 0 && (!Raw(since) || !Byte(done) || done > 1)) {
      return false;
    }
    endedHere = done != 0;
    pending = (fields & kFieldEnd) != 0 && done == 0;
    endedAt = Later(ticks, since);
    return true;
  }

  bool Byte(std::uint8_t& value) {
    if (at >= end) {
      return false;
    }
    value = *at++;
    return true;
  }
  bool Number(std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      std::uint8_t byte = 0;
      if (!Byte(byte)) {
        return false;
      }
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        return true;
      }
    }
    return false;
  }
  bool Signed(std::int32_t& value) {
    std::uint64_t number = 0;
    if (!Number(number)) {
      return false;
    }
    const std::int64_t wide = UnZigZag(number);
    value = static_cast<std::int32_t>(wide);
    return wide == value;
  }
  // A number of sizeof(T) bytes, low byte first.
  template <class T>
  bool Raw(T& value) {
    value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      std::uint8_t byte = 0;
      if (!Byte(byte)) {
        return false;
      }
      value = static_cast<T>(value | static_cast<T>(byte) << (8 * i));
    }
    return true;
  }

  const unsigned char* const base;
  const unsigned char* at;
  const unsigned char* const end;
  const bool short_;
  const unsigned char* start = nullptr;
};

// Reads events on until they end; a callback that ended in place is
// followed by its result.
BlockEvents ReadOn(Reader& reader) {
  BlockEvents read;
  read.end = reader.At();
  read.ticks = reader.ticks;
  Event event;
  while (reader.Next(event)) {
    read.open = reader.pending;
    read.openAt = read.end;
    read.openTicks = read.ticks;
    read.end = reader.At();
    read.ticks = reader.ticks;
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
  return read;
}

}  // namespace

bool ReadBlockHead(const char* data, std::size_t size, BlockHead& head) {
  Reader reader(data, 0, size, size);
  return reader.Head(head);
}

BlockEvents ReadBlockEvents(const char* data, std::size_t size,
                            std::size_t from, std::int64_t ticks) {
  Reader reader(data, from, size, size);
  reader.ticks = ticks;
  return ReadOn(reader);
}

Block ReadBlock(const char* bytes, std::size_t size, std::size_t index) {
  Block block;
  Reader reader(bytes, index == 0 ? kHeaderBytes : 0, size, kBlockBytes);
  // Each run starts at a clock event; the first at the block's start.
  for (BlockRun run; reader.Head(run.head); run = BlockRun()) {
    run.events = ReadOn(reader).events;
    block.runs.push_back(std::move(run));
    if (reader.stop != BlockEnd::kClock) {
      break;
    }
  }
  block.end = reader.stop;
  block.stoppedAt = reader.Start();
  return block;
}

}  // namespace vek_trace_record
