// SPDX-License-Identifier: Apache-2.0
// The trace layer's binary record, shared by the layer that writes it and
// the reader that turns it into events. Little-endian throughout.
//
// The file is a 64-byte header followed by blocks of kBlockBytes bytes (the
// first block starts with the header). Each block holds the events of one
// thread, packed one after the other: a block starts with a clock event
// that names its thread and its place among that thread's blocks (its
// round), and the events after it follow in the order the thread made
// them. A thread's events are its blocks' events in round order; the events
// of all threads are put in order by their times when the record is read.
// The clock is the processor's cycle counter where it runs at one rate on
// every processor, else the monotonic clock: both count up across
// processors. The counter is read without waiting for the thread's earlier
// instructions, so events of different threads closer than the processor's
// reordering (about 100 ns) may be read in either order.
//
// An event is a header byte (its kind and operation), a byte that says
// which fields follow, the fields that are not zero (manager, key,
// provider, view and flags, a[0], a[1]), its texts, and its time as the
// ticks since the event before it in the block. A zero header
// ends a block's events. The writer stores an event's header last, after
// the zero that ends the events behind it, so a block read at any moment,
// or left by a process killed at any point, reads as the events that were
// complete. A block can be in the record twice (appended, and still in its
// thread's window): the copies share their thread and round, and one is
// read.
//
// A record can be bounded (a flight recorder): its blocks after the first
// two are then a ring, and a thread whose window is full moves on to the
// ring's oldest block that no thread is writing, over the events it held.
// Each clock event counts the events its thread wrote before the block, so
// the reader tells how many were overwritten where a thread's rounds have a
// gap.
#ifndef VEK_TRACE_RECORD_FORMAT_H_
#define VEK_TRACE_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace vek_trace_record {

constexpr char kMagic[8] = {'V', 'E', 'K', 'T', 'R', 'A', 'C', 'E'};
constexpr std::uint32_t kFormatVersion = 4;
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kBlockBytes = 16384;
// The file is mapped in segments of whole blocks. 64 KiB-aligned, as file
// views on Windows must be.
constexpr std::size_t kSegmentBlocks = 256;
constexpr std::size_t kSegmentBytes = kBlockBytes * kSegmentBlocks;
constexpr std::size_t kMaxSegments = 4096;
// Text longer than this is cut; what() of an exception, a path.
constexpr std::size_t kMaxTextBytes = 1024;
constexpr std::size_t kMaxTexts = 3;

enum class Kind : std::uint8_t {
  kEmpty = 0,
  kStart,
  kError,
  kCall,
  kCallback,
  kResult,
  kLost,
  // A reading of the event clock beside the monotonic clock, first in every
  // block: the thread, the block's round, the count of the thread's events
  // before the block, the ticks and the nanoseconds.
  kClock,
  // Never written: the reader's mark where a bounded record's events were
  // overwritten, with their count.
  kWrapped,
};
constexpr std::uint8_t kLastKind = static_cast<std::uint8_t>(Kind::kClock);

enum class Op : std::uint8_t {
  kNone = 0,
  kMakeInstance,
  kLookupInterface,
  kAddRef,
  kRelease,
  kRegisterWithState,
  kRegister,
  kClearRequest,
  kSetRequest,
  kGetDeviceState,
  kAttachProvider,
  kDetachProvider,
  kGetOverallState,
  kSetSystemState,
  kOnStateChanged,
  kQueryState,
};

// The operation's declared name ("MakeInstance", ...); "" for kNone and
// "unknown" for a number that is no operation.
inline const char* OpName(Op op) {
  static const char* const kNames[] = {
      "",
      "MakeInstance",
      "LookupInterface",
      "AddRef",
      "Release",
      "RegisterWithState",
      "Register",
      "ClearRequest",
      "SetRequest",
      "GetDeviceState",
      "AttachProvider",
      "DetachProvider",
      "GetOverallState",
      "SetSystemState",
      "OnStateChanged",
      "QueryState",
  };
  const auto index = static_cast<std::size_t>(op);
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "unknown";
}

// Which of the manager's views a call came through, or which one a result
// hands out.
enum class View : std::uint8_t {
  kNone = 0,
  kClient,
  kProvider,
  kSystem,
  kAddRef,
  kUnknown,
};

// Event flags.
constexpr std::uint8_t kFlagNullPointer = 1;  // the call's out pointer was null
constexpr std::uint8_t kFlagHasValue = 2;     // the result carries `value`
constexpr std::uint8_t kFlagThrew = 4;        // an exception left the call
constexpr std::uint8_t kFlagDestroyed = 8;    // the last Release
constexpr std::uint8_t kFlagNullInstance = 16;  // the result hands out null
constexpr std::uint8_t kFlagTypeMangled = 32;   // the type text is mangled
constexpr std::uint8_t kFlagNullCallback = 64;  // AttachProvider's callback
constexpr std::uint8_t kFlagHasWhat = 128;      // the exception has what()

// The texts an event can carry.
enum class TextField : std::uint8_t {
  kVersion = 1,
  kLibrary,
  kModule,
  kMessage,
  kThrewType,
  kThrewWhat,
};

// The fields of an event, each written only when not zero; bit N of the
// second byte says whether field N follows. `a` holds the operation's
// numbers: for a call its arguments (interface id; clientId, state), for a
// result the status and value. `key` is the device key, the process id in
// a start event, the count in a lost event. `provider` is the host's
// callback object as a number (a reader names it), or a registration's
// reserved1 (low half) and reserved2, in 8 bytes. Every other number is
// written in as few bytes as it needs. The view and the flags are written
// together, a byte each.
//
// A callback that made no call of its own has its end in its own event:
// the field kFieldEnd is 5 bytes after the event's time, the ticks from the
// callback's start to its end and a byte that is 1 once they are written.
// It stands for a result event right after the callback's, with no fields.
enum Field : std::uint8_t {
  kFieldManager = 1,
  kFieldViewFlags = 2,
  kFieldEnd = 4,
  kFieldA0 = 8,
  kFieldA1 = 16,
  kFieldKey = 32,
  kFieldProvider = 64,
  kFieldTexts = 128,
};

// An event's own fields, as the layer writes them and the reader reads
// them back (the comment above says what each holds).
struct Fields {
  std::uint32_t manager = 0;
  View view = View::kNone;
  std::uint8_t flags = 0;
  std::int32_t a[2] = {0, 0};
  std::uint64_t key = 0;
  std::uint64_t provider = 0;
};

// The header byte: the kind in the high half, the operation in the low.
constexpr std::uint8_t HeaderByte(Kind kind, Op op) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(kind) << 4 |
                                   static_cast<unsigned>(op));
}

// Numbers are written in 7-bit groups, low first, the high bit set on every
// group but the last; signed numbers are first mapped to unsigned ones
// with the sign in the lowest bit, so that small negative ones stay short.
constexpr std::size_t kMaxNumberBytes = 10;

inline unsigned char* PutNumber(unsigned char* at, std::uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<unsigned char>(value);
  return at;
}

constexpr std::uint64_t ZigZag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^
         (value < 0 ? ~std::uint64_t{0} : 0);
}

constexpr std::int64_t UnZigZag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^
         -static_cast<std::int64_t>(value & 1);
}

// An event's time: the ticks since the event before it in 4 bytes, or
// where that does not fit, kFarTime and the ticks themselves in 8. Of a
// fixed size, so that where the next event goes does not wait for the
// clock's reading.
constexpr std::uint32_t kFarTime = 0xFFFFFFFFu;
constexpr std::size_t kMaxTimeBytes = 12;

inline unsigned char* PutRaw32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    *at++ = static_cast<unsigned char>(value >> (8 * i));
  }
  return at;
}

// A device key as two signed numbers, its high and its low half.
inline unsigned char* PutKey(unsigned char* at, std::uint64_t key) {
  at = PutNumber(at, ZigZag(static_cast<std::int32_t>(key >> 32)));
  return PutNumber(at, ZigZag(static_cast<std::int32_t>(key & 0xFFFFFFFFu)));
}

inline unsigned char* PutRaw64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    *at++ = static_cast<unsigned char>(value >> (8 * i));
  }
  return at;
}

inline unsigned char* PutTime(unsigned char* at, std::int64_t ticks,
                              std::int64_t previous) {
  const std::uint64_t since =
      static_cast<std::uint64_t>(ticks) - static_cast<std::uint64_t>(previous);
  if (since < kFarTime) {
    return PutRaw32(at, static_cast<std::uint32_t>(since));
  }
  return PutRaw64(PutRaw32(at, kFarTime), static_cast<std::uint64_t>(ticks));
}

constexpr std::size_t kEndBytes = 5;

// The fields an event's host and device give it: its manager, its device
// key and its provider, each where it is not zero. They come first, so that
// a forwarding callback writes them as bytes it made once (FixedFields).
inline unsigned char* PutFixed(unsigned char* at, unsigned& fields,
                               std::uint32_t manager, std::uint64_t key,
                               std::uint64_t provider) {
  if (manager != 0) {
    fields |= kFieldManager;
    at = PutNumber(at, manager);
  }
  if (key != 0) {
    fields |= kFieldKey;
    at = PutKey(at, key);
  }
  if (provider != 0) {
    fields |= kFieldProvider;
    at = PutRaw64(at, provider);
  }
  return at;
}

constexpr std::size_t kMaxFixedBytes = 5 + 2 * 5 + 8;

struct FixedFields {
  unsigned char bytes[kMaxFixedBytes] = {};
  std::uint8_t size = 0;
  std::uint8_t fields = 0;
};

inline FixedFields Fix(std::uint32_t manager, std::uint64_t key,
                       std::uint64_t provider) {
  FixedFields fixed;
  unsigned fields = 0;
  fixed.size = static_cast<std::uint8_t>(
      PutFixed(fixed.bytes, fields, manager, key, provider) - fixed.bytes);
  fixed.fields = static_cast<std::uint8_t>(fields);
  return fixed;
}

// The most an event without texts takes, and what each text adds to it.
constexpr std::size_t kMaxEventBytes =
    2 + kMaxTimeBytes + kEndBytes +  // header, fields, time, end
    5 + 2 + 2 * 5 +                  // manager, view and flags, a
    2 * 5 + 8 + 1;                   // key, provider, the texts' count
constexpr std::size_t kMaxTextOverhead = 1 + 2;  // its field and length
// A clock event: header, thread, round and count, then ticks and
// nanoseconds.
constexpr std::size_t kMaxClockBytes = 1 + 3 * kMaxNumberBytes + 16;
// A bounded record's blocks: the header's, the first window of the thread
// that opened it (its first events stay), then the ring.
constexpr std::size_t kFirstRingBlock = 2;
constexpr std::size_t kMinRingBlocks = 2;

// The file's first 64 bytes. Events carry the processor's cycle counter
// where there is one (`nsPerTick` not 0): a reader turns ticks into
// nanoseconds of the monotonic clock from the nearest clock event before
// them, or from the header's anchor.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t headerBytes;
  std::uint32_t blockBytes;
  // 1 once the recording process closed the record (it gave everything
  // back, or ended): no event follows. A reader that follows a record
  // being written stops there.
  std::uint32_t closed;
  std::int64_t anchorTicks;
  std::int64_t anchorNs;
  double nsPerTick;
  // Names the recording process among all processes the system ever ran
  // (not only those alive): a later load of the layer in the same process
  // tells its earlier records by it.
  std::uint32_t process[4];
};

static_assert(sizeof(Header) == kHeaderBytes, "the header is 64 bytes");
static_assert(kSegmentBytes % 65536 == 0, "segments are 64 KiB-aligned");

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_FORMAT_H_
