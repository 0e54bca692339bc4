// SPDX-License-Identifier: Apache-2.0
// The trace layer's binary record, shared by the layer that writes it and
// the decoder that turns it into JSON Lines. A record is a sequence of
// 64-byte slots, little-endian. Slot 0 is the file header; every other slot
// is empty (all zeros), an event, or a piece of text that belongs to the
// event with the same sequence number (written just before the event). The file
// grows in blocks of kBlockSlots slots, each filled by one thread; the events
// of all threads are put in order by their sequence numbers when the record is
// read.
//
// An event is committed by writing its kind last: a slot whose kind is 0 is
// empty or was cut short when the process died, and is skipped. So a record
// cut at any byte, or left by a process killed at any point, reads as the
// events that were complete.
#ifndef VEK_TRACE_RECORD_FORMAT_H_
#define VEK_TRACE_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace vek_trace_record {

constexpr char kMagic[8] = {'V', 'E', 'K', 'T', 'R', 'A', 'C', 'E'};
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::size_t kSlotBytes = 64;
constexpr std::size_t kBlockSlots = 256;
constexpr std::size_t kBlockBytes = kSlotBytes * kBlockSlots;
// The file is mapped in segments of whole blocks. 64 KiB-aligned, as file
// views on Windows must be.
constexpr std::size_t kSegmentBlocks = 256;
constexpr std::size_t kSegmentBytes = kBlockBytes * kSegmentBlocks;
constexpr std::size_t kMaxSegments = 4096;
// Text longer than this is cut; what() of an exception, a path.
constexpr std::size_t kMaxTextBytes = 1024;
constexpr std::size_t kTextPerSlot = 48;

enum class Kind : std::uint8_t {
  kEmpty = 0,
  kStart,
  kError,
  kCall,
  kCallback,
  kResult,
  kLost,
  kText,
  // A reading of the event clock beside the monotonic clock: `timeNs` holds
  // the ticks, `key` the nanoseconds.
  kClock,
};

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

// The texts an event can carry, in text slots after it.
enum class TextField : std::uint8_t {
  kVersion = 1,
  kLibrary,
  kModule,
  kMessage,
  kThrewType,
  kThrewWhat,
};

// One slot. `a` holds the operation's numbers: for a call its arguments
// (interface id; clientId, state), for a result the status and value. `key`
// is the device key, the process id in a start event, the count in a lost
// event. `provider` is the host's callback object as a number (the decoder
// names it), or a registration's reserved1 (low half) and reserved2.
struct Slot {
  std::uint64_t seq;
  Kind kind;
  Op op;                // for a text slot: its TextField
  std::uint16_t depth;  // for a text slot: the bytes of text it holds
  std::uint32_t thread;
  std::int64_t timeNs;
  std::int64_t link;  // the enclosing event, or the call a result ends; -1
  std::uint32_t manager;
  View view;
  std::uint8_t flags;
  std::uint8_t spare[2];
  std::int32_t a[2];
  std::uint64_t key;
  std::uint64_t provider;
};

static_assert(sizeof(Slot) == kSlotBytes, "a slot is 64 bytes");
static_assert(offsetof(Slot, kind) == 8, "kind at byte 8");
static_assert(offsetof(Slot, manager) == 32, "the body starts at byte 32");
static_assert(offsetof(Slot, timeNs) + kTextPerSlot == kSlotBytes,
              "text fills a text slot from byte 16");
static_assert(kSegmentBytes % 65536 == 0, "segments are 64 KiB-aligned");

// Slot 0. Events carry the processor's cycle counter in `timeNs` where
// there is one (`nsPerTick` not 0): a reader turns ticks into nanoseconds
// of the monotonic clock from the nearest clock slot before them (one is
// written with every block), or from the header's anchor.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t slotBytes;
  std::uint32_t blockSlots;
  std::uint32_t spare;
  std::int64_t anchorTicks;
  std::int64_t anchorNs;
  double nsPerTick;
  std::uint32_t reserved[4];
};

static_assert(sizeof(Header) == kSlotBytes, "the header is one slot");

}  // namespace vek_trace_record

#endif  // VEK_TRACE_RECORD_FORMAT_H_
