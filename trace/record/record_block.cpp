// SPDX-License-Identifier: Apache-2.0
#include "record_block.h"

namespace vek_trace_record {
namespace {

// Reads the events of one block, bounded by the block's end and by the
// record's.
class BlockReader {
 public:
  BlockReader(const unsigned char* begin, const unsigned char* limit,
              const unsigned char* dataEnd)
      : at(begin), blockEnd(limit), end(std::min(limit, dataEnd)) {}

  // kClock: a clock event follows, which starts the events of another
  // thread in the block (one that took over the window of a thread that
  // ended).
  enum class Step { kEvent, kEnd, kCut, kBroken, kClock };

  // The block's clock event: its thread and round. False when the block
  // holds none.
  Step Clock(std::uint32_t& thread, std::uint64_t& round, std::uint64_t& before,
             std::int64_t& ticks, std::int64_t& ns) {
    start = at;
    std::uint8_t header = 0;
    // The record may end after any whole event.
    if (!Byte(header) || header == 0) {
      return Step::kEnd;
    }
    std::uint64_t number = 0;
    std::uint64_t rawTicks = 0;
    std::uint64_t rawNs = 0;
    if (header != HeaderByte(Kind::kClock, Op::kNone) || !Number(number) ||
        number > std::numeric_limits<std::uint32_t>::max() || !Number(round) ||
        !Number(before) || !Raw(rawTicks) || !Raw(rawNs)) {
      return Failed();
    }
    thread = static_cast<std::uint32_t>(number);
    ticks = static_cast<std::int64_t>(rawTicks);
    ns = static_cast<std::int64_t>(rawNs);
    lastTicks = ticks;
    return Step::kEvent;
  }

  Step Next(Event& event) {
    start = at;
    std::uint8_t header = 0;
    // The record may end after any whole event.
    if (!Byte(header) || header == 0) {
      return Step::kEnd;
    }
    if (header == HeaderByte(Kind::kClock, Op::kNone)) {
      at = start;
      return Step::kClock;
    }
    event = Event();
    const unsigned kind = header >> 4;
    if (kind == 0 || kind >= kLastKind) {  // a clock event starts a block
      return Step::kBroken;
    }
    event.kind = static_cast<Kind>(kind);
    event.op = static_cast<Op>(header & 0xF);
    std::uint8_t fields = 0;
    const bool read = Byte(fields);
    lastFields = fields;
    if (!read || !ReadFields(fields, event) ||
        ((fields & kFieldTexts) != 0 && !ReadTexts(event)) ||
        !ReadTime(fields, event)) {
      return Failed();
    }
    return Step::kEvent;
  }

  // `ticks` and `since` more, wrapping as the writer's counter does.
  static std::int64_t Later(std::int64_t ticks, std::uint32_t since) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) + since);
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
    event.key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(high))
                    << 32 |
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

  // The event's time, and its end where it is in place.
  bool ReadTime(std::uint8_t fields, Event& event) {
    std::uint32_t since = 0;
    if (!Raw(since)) {
      return false;
    }
    if (since != kFarTime) {
      lastTicks = Later(lastTicks, since);
    } else {
      std::uint64_t ticks = 0;
      if (!Raw(ticks)) {
        return false;
      }
      lastTicks = static_cast<std::int64_t>(ticks);
    }
    event.timeNs = lastTicks;
    if ((fields & kFieldEnd) != 0) {
      std::uint8_t done = 0;
      if (!Raw(since) || !Byte(done) || done > 1) {
        return false;
      }
      event.endedHere = done != 0;
      event.endedAt = Later(event.timeNs, since);
    }
    return true;
  }

  // Where the event that failed to read starts.
  const unsigned char* Start() const { return start; }

  // For reading a block on from a place: where the events read end, the
  // time of the last, and whether its end is in place and not yet written.
  const unsigned char* At() const { return at; }
  std::int64_t Ticks() const { return lastTicks; }
  void ReadOnFrom(std::int64_t ticks) { lastTicks = ticks; }
  bool EndPending(const Event& event) const {
    return (lastFields & kFieldEnd) != 0 && !event.endedHere;
  }

 private:
  // Running out of bytes is a cut where the record ends inside the block,
  // and a broken block where the block itself ends.
  Step Failed() const {
    return at >= end && end < blockEnd ? Step::kCut : Step::kBroken;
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
    if (wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    value = static_cast<std::int32_t>(wide);
    return true;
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

  const unsigned char* at;
  const unsigned char* const blockEnd;
  const unsigned char* const end;
  const unsigned char* start = nullptr;
  std::int64_t lastTicks = 0;
  std::uint8_t lastFields = 0;
};

// Adds the event read to `events`, and where its end is in place, its
// result after it.
void AddEvent(std::vector<Event>& events, Event& event) {
  const bool endedHere = event.endedHere;
  const std::int64_t endedAt = event.endedAt;
  const Op op = event.op;
  events.push_back(std::move(event));
  if (endedHere) {
    Event result;
    result.kind = Kind::kResult;
    result.op = op;
    result.timeNs = endedAt;
    events.push_back(std::move(result));
  }
}

BlockEnd EndOf(BlockReader::Step step) {
  return step == BlockReader::Step::kCut      ? BlockEnd::kCut
         : step == BlockReader::Step::kBroken ? BlockEnd::kBroken
                                              : BlockEnd::kEnd;
}

}  // namespace

Block ReadBlock(const unsigned char* bytes, std::size_t size, std::size_t index,
                std::vector<Event>& events) {
  Block block;
  const unsigned char* begin = bytes + (index == 0 ? kHeaderBytes : 0);
  BlockReader reader(begin, bytes + kBlockBytes, bytes + size);
  // Each run starts at a clock event; the first at the block's start.
  BlockReader::Step step = BlockReader::Step::kClock;
  while (step == BlockReader::Step::kClock) {
    BlockRun run;
    BlockHead& head = run.head;
    step =
        reader.Clock(head.thread, head.round, head.before, head.ticks, head.ns);
    if (step != BlockReader::Step::kEvent) {
      break;  // no clock event: an empty block, or a broken one
    }
    head.size = static_cast<std::size_t>(reader.At() - bytes);
    run.first = events.size();
    Event event;
    while ((step = reader.Next(event)) == BlockReader::Step::kEvent) {
      AddEvent(events, event);
    }
    run.count = events.size() - run.first;
    block.runs.push_back(run);
  }
  block.end = EndOf(step);
  block.stoppedAt = static_cast<std::size_t>(reader.Start() - bytes);
  return block;
}

bool ReadBlockHead(const char* data, std::size_t size, BlockHead& head) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  BlockReader reader(bytes, bytes + size, bytes + size);
  if (reader.Clock(head.thread, head.round, head.before, head.ticks, head.ns) !=
      BlockReader::Step::kEvent) {
    return false;
  }
  head.size = static_cast<std::size_t>(reader.At() - bytes);
  return true;
}

BlockEvents ReadBlockEvents(const char* data, std::size_t size,
                            std::size_t from, std::int64_t ticks) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  BlockEvents read;
  read.end = std::min(from, size);
  read.ticks = ticks;
  BlockReader reader(bytes + read.end, bytes + size, bytes + size);
  reader.ReadOnFrom(ticks);
  Event event;
  while (reader.Next(event) == BlockReader::Step::kEvent) {
    read.open = reader.EndPending(event);
    read.openAt = static_cast<std::size_t>(reader.Start() - bytes);
    read.openTicks = read.ticks;
    read.end = static_cast<std::size_t>(reader.At() - bytes);
    read.ticks = reader.Ticks();
    AddEvent(read.events, event);
  }
  return read;
}

}  // namespace vek_trace_record
