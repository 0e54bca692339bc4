// SPDX-License-Identifier: Apache-2.0
#include "record_decode.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_object.h"
#include "record_format.h"
#include "vek/interfaces.h"

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

namespace vek_trace_record {
namespace {

// The table is indexed by the value of Op, so its entries must stay in the enum's order. The
// reader takes the op from four bits of an event's first byte, which gives 0 to 15, and the
// sixteen entries cover that range; a larger value would give "unknown".
const char* OpName(Op op) {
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

// Joins the role and the manager's number, so the client view of manager 3 becomes "client#3". The
// view comes from a whole byte of the record and can hold a value past the table, hence the range
// check before indexing.
std::string ViewName(View view, std::uint32_t manager) {
  static const char* const kNames[] = {"", "client", "provider", "system",
                                       "addref"};
  const auto index = static_cast<std::size_t>(view);
  if (index == 0 || index >= sizeof kNames / sizeof kNames[0]) {
    return "unknown";
  }
  return std::string(kNames[index]) + "#" + std::to_string(manager);
}

std::string Demangled(const std::string& name) {
#if defined(__GNUC__)
  int failed = 0;
  char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &failed);
  // A name that does not demangle is passed on as it was recorded. The result is copied into a
  // string first, because the demangler's buffer is allocated with malloc and has to be freed
  // here; free accepts the null of a failed call.
  std::string result = failed == 0 && readable != nullptr ? readable : name;
  std::free(readable);
  return result;
#else
  return name;
#endif
}

using Texts = std::map<TextField, std::string>;

// An event as read from its block, with its place in the record worked out:
// its number in the order of all events, its depth in its thread's calls,
// and its link (the enclosing event, or the call a result ends; -1).
struct Event : Fields {
  std::uint64_t seq = 0;
  Kind kind = Kind::kEmpty;
  Op op = Op::kNone;
  std::uint32_t depth = 0;
  std::uint32_t thread = 0;
  std::int64_t timeNs = 0;  // in ticks until the record is put in order
  std::int64_t link = -1;
  Texts texts;
  // A callback's end written in its own event: the ticks of its result.
  bool endedHere = false;
  std::int64_t endedAt = 0;
};

// Ticks to nanoseconds: from the last clock reading at or before them.
class Clock {
 public:
  explicit Clock(const Header& header) : nsPerTick(header.nsPerTick) {
    // The header's anchor is the first reading, so the list is not empty and Ns has a reading to
    // start from even when no block adds one.
    readings.emplace_back(header.anchorTicks, header.anchorNs);
  }
  void Add(std::int64_t ticks, std::int64_t ns) {
    readings.emplace_back(ticks, ns);
  }
  // Must run after the last Add and before the first Ns, whose binary search needs the readings in
  // ascending order of ticks.
  void Sort() { std::sort(readings.begin(), readings.end()); }
  std::int64_t Ns(std::int64_t ticks) const {
    // A rate of zero leaves the ticks unconverted, and the readings are not consulted.
    if (nsPerTick == 0) {
      return ticks;
    }
    // Pairing the ticks with the largest ns makes the search pass every reading taken at exactly
    // these ticks. Stepping back one then gives the last reading at or before them. Ticks earlier
    // than all readings stay on the first one and are extrapolated backwards from it.
    auto at = std::upper_bound(
        readings.begin(), readings.end(),
        std::make_pair(ticks, std::numeric_limits<std::int64_t>::max()));
    if (at != readings.begin()) {
      --at;
    }
    // In floating point, and held to the range of the result: a record's
    // numbers may be anything.
    const double ns =
        static_cast<double>(at->second) +
        (static_cast<double>(ticks) - static_cast<double>(at->first)) *
            nsPerTick;
    // Just under 2^63, since converting a double outside the range of int64 is undefined. With a
    // reading of (1000, 5000) and 0.5 ns per tick, ticks 1200 give 5000 + 200 * 0.5 = 5100. The
    // order of min and max also turns a NaN into the lower limit.
    constexpr double kLimit = 9.2e18;
    return static_cast<std::int64_t>(std::max(-kLimit, std::min(ns, kLimit)));
  }

 private:
  double nsPerTick;
  std::vector<std::pair<std::int64_t, std::int64_t>> readings;
};

// What the decoder learns from the events before the current one, as the
// layer once kept it: the names of the host's callbacks, the device of each
// client id, and the enclosing event of each open call.
class Renderer {
 public:
  // Keeps a reference to the clock, which must outlive the renderer. Events have to be rendered in
  // the order of their seq, because a result looks up what its call left in the maps.
  explicit Renderer(const Clock& eventClock) : clock(eventClock) {}
  void Render(const Event& event, const Texts& texts, std::string& out);

 private:
  void Header(const Event& event, Object& line);
  void Call(const Event& event, Object& line);
  void Arguments(const Event& event, Object& args);
  void Result(const Event& event, const Texts& texts, Object& line);
  // Client ids are a manager's own: a new manager numbers afresh.
  static std::uint64_t ClientKey(std::uint32_t manager, std::int32_t id) {
    // The manager takes the high half and the id the low half: manager 2 with id 5 gives
    // 0x0000000200000005. The id goes through an unsigned 32-bit type so that a negative one does
    // not spread its sign bits over the manager.
    return std::uint64_t{manager} << 32 | static_cast<std::uint32_t>(id);
  }
  void ClientDevice(std::uint32_t manager, std::int32_t clientId,
                    Object& line) {
    // An id whose registration was not among the events rendered so far gets no device, rather
    // than a wrong one.
    const auto found = clients.find(ClientKey(manager, clientId));
    if (found != clients.end()) {
      line.Device(found->second);
    }
  }
  std::string CallbackName(std::uint64_t callback) {
    // A callback seen for the first time gets the next number, counting from 1. For a known one
    // emplace inserts nothing and returns the existing entry, so the same callback keeps its name
    // through the whole output.
    const auto found =
        callbacks.emplace(callback, static_cast<int>(callbacks.size()) + 1);
    return "callback#" + std::to_string(found.first->second);
  }

  std::unordered_map<std::uint64_t, int> callbacks;
  std::unordered_map<std::uint64_t, std::uint64_t> clients;
  // What a result needs from its call: the call's own link, which gives the result its parent, and
  // the key and manager, which are taken from the call instead of from the result event.
  struct Open {
    std::int64_t link;
    std::uint64_t key;
    std::uint32_t manager;
  };
  // Keyed by the seq of the call or callback. Render adds an entry after writing the call and
  // erases it after writing the result; a call whose result is not in the record keeps its entry.
  std::unordered_map<std::int64_t, Open> open;
  const Clock& clock;
};

void Renderer::Header(const Event& event, Object& line) {
  static const char* const kKinds[] = {"",         "start",  "error", "call",
                                       "callback", "result", "lost"};
  line.Text("kind", kKinds[static_cast<int>(event.kind)])
      .Int("seq", static_cast<std::int64_t>(event.seq))
      .Int("time_ns", clock.Ns(event.timeNs))
      .Int("thread", event.thread)
      .Int("depth", event.depth);
  std::int64_t parent = event.link;
  // A result's link names the call it ends, not the event around it, so the parent comes from that
  // call's own link. If callback 5 runs inside call 4, the result of 5 has link 5 but parent 4,
  // the same parent as the callback's line.
  if (event.kind == Kind::kResult) {
    const auto call = open.find(event.link);
    parent = call != open.end() ? call->second.link : -1;
  }
  if (event.depth > 0 && parent >= 0) {
    line.Int("parent", parent);
  }
}

void Renderer::Arguments(const Event& event, Object& args) {
  // One flag serves several ops: which pointer was null, the instance, the client id or the state,
  // follows from the op in the switch below.
  const bool null = (event.flags & kFlagNullPointer) != 0;
  // The key packs two signed 32-bit halves, which are taken apart again here: 0x00000001FFFFFFFF
  // gives a high half of 1 and a low half of -1.
  const auto keyHigh = static_cast<std::int32_t>(event.key >> 32);
  const auto keyLow = static_cast<std::int32_t>(event.key & 0xFFFFFFFFu);
  switch (event.op) {
    case Op::kMakeInstance:
      args.Code("interface", static_cast<std::uint32_t>(event.a[0]));
      if (null) {
        args.Null("instance");
      }
      break;
    case Op::kLookupInterface:
      args.Code("interface", static_cast<std::uint32_t>(event.a[0]));
      break;
    case Op::kRegisterWithState:
    case Op::kRegister:
      args.Int("keyHigh", keyHigh).Int("keyLow", keyLow);
      if (event.op == Op::kRegisterWithState) {
        args.Int("state", event.a[0]);
      }
      // For registrations the provider field carries the two reserved arguments, the first in its
      // low half and the second in its high half. For AttachProvider the same field identifies the
      // callback.
      args.Int("reserved1", static_cast<std::int32_t>(event.provider))
          .Int("reserved2", static_cast<std::int32_t>(event.provider >> 32));
      if (null) {
        args.Null("clientId");
      }
      break;
    case Op::kClearRequest:
      args.Int("clientId", event.a[0]);
      break;
    case Op::kSetRequest:
      args.Int("clientId", event.a[0]).Int("state", event.a[1]);
      break;
    case Op::kGetDeviceState:
      args.Int("clientId", event.a[0]);
      if (null) {
        args.Null("state");
      }
      break;
    case Op::kAttachProvider:
      args.Int("keyHigh", keyHigh).Int("keyLow", keyLow);
      if ((event.flags & kFlagNullCallback) != 0) {
        args.Null("callback");
      } else {
        args.Text("callback", CallbackName(event.provider));
      }
      break;
    case Op::kDetachProvider:
      args.Int("keyHigh", keyHigh).Int("keyLow", keyLow);
      break;
    case Op::kSetSystemState:
    case Op::kOnStateChanged:
      args.Int("state", event.a[0]);
      break;
    default:
      break;
  }
}

void Renderer::Call(const Event& event, Object& line) {
  line.Text("op", OpName(event.op));
  // A callback's key is the device itself, so no client lookup is needed. Its arguments are
  // written for OnStateChanged alone, and it has no view.
  if (event.kind == Kind::kCallback) {
    line.Text("provider", CallbackName(event.provider)).Device(event.key);
    if (event.op == Op::kOnStateChanged) {
      Object args(line.Nested("args"));
      Arguments(event, args);
    }
    return;
  }
  if (event.view != View::kNone) {
    line.Text("view", ViewName(event.view, event.manager));
  }
  {
    // The scope ends the nested args object before anything more is added to the line that
    // contains it.
    Object args(line.Nested("args"));
    Arguments(event, args);
  }
  // Ops that take a device key name the device directly. Ops that take a client id go through the
  // ids learned from earlier registrations, which Result collects.
  switch (event.op) {
    case Op::kRegisterWithState:
    case Op::kRegister:
    case Op::kAttachProvider:
    case Op::kDetachProvider:
      line.Device(event.key);
      break;
    case Op::kClearRequest:
    case Op::kSetRequest:
    case Op::kGetDeviceState:
      ClientDevice(event.manager, event.a[0], line);
      break;
    default:
      break;
  }
}

void Renderer::Result(const Event& event, const Texts& texts, Object& line) {
  // Without a matching call, as with a link of -1, the key and manager fall back to 0 and the
  // result is still written.
  const auto call = open.find(event.link);
  const std::uint64_t key = call != open.end() ? call->second.key : 0;
  const std::uint32_t manager = call != open.end() ? call->second.manager : 0;
  line.Int("of", event.link).Text("op", OpName(event.op));
  const bool hasValue = (event.flags & kFlagHasValue) != 0;
  const bool registers =
      event.op == Op::kRegisterWithState || event.op == Op::kRegister;
  if ((event.flags & kFlagThrew) != 0) {
    {
      Object threw(line.Nested("threw"));
      const auto type = texts.find(TextField::kThrewType);
      const std::string name = type != texts.end() ? type->second : "unknown";
      threw.Text("type", (event.flags & kFlagTypeMangled) != 0 ? Demangled(name)
                                                               : name);
      if ((event.flags & kFlagHasWhat) != 0) {
        const auto what = texts.find(TextField::kThrewWhat);
        threw.Text("what", what != texts.end() ? what->second : "");
      }
    }
    // A registration that threw can still have handed out an id. It is remembered here too, so
    // that later calls using that id can be given their device.
    if (registers && hasValue) {
      line.Int("id", event.a[1]);
      clients[ClientKey(manager, event.a[1])] = key;
    }
    return;
  }
  // Cases that return have no status to show: OnStateChanged gives nothing back, and the counts
  // and the overall state are the returned value itself. LookupInterface skips the status but goes
  // on to the instance below, while the remaining ops write the status and continue.
  switch (event.op) {
    case Op::kOnStateChanged:
      return;
    case Op::kAddRef:
    case Op::kGetOverallState:
      line.Int(event.op == Op::kAddRef ? "count" : "state", event.a[1]);
      return;
    case Op::kRelease:
      line.Int("count", event.a[1]);
      if ((event.flags & kFlagDestroyed) != 0) {
        line.True("destroyed");
      }
      return;
    case Op::kLookupInterface:
      break;
    default:
      line.Status(event.a[0]);
      break;
  }
  if (event.op == Op::kMakeInstance || event.op == Op::kLookupInterface) {
    // With a null pointer for the result there was nowhere to put an instance, so the line says
    // nothing of one. That differs from a null instance, which is written as null.
    if ((event.flags & kFlagNullPointer) != 0) {
      return;
    }
    if ((event.flags & kFlagNullInstance) != 0) {
      line.Null("instance");
    } else {
      line.Text("instance", ViewName(event.view, event.manager));
    }
    return;
  }
  if (registers && hasValue) {
    line.Int("id", event.a[1]);
    // Assigning replaces the device of an id that was registered before under the same manager, so
    // later calls follow the newest registration.
    clients[ClientKey(manager, event.a[1])] = key;
  }
  // The module writes a state for every client it knows, whatever the
  // status (a provider's own status passes through).
  const bool known =
      event.op != Op::kGetDeviceState ||
      clients.count(ClientKey(manager, static_cast<std::int32_t>(key))) != 0;
  // For GetDeviceState the key saved with the call is the client id, not a device, which is why
  // the check above narrows it to 32 bits. QueryState passes that check whatever its key.
  if ((event.op == Op::kGetDeviceState || event.op == Op::kQueryState) &&
      hasValue && known) {
    line.Int("state", event.a[1]);
  }
}

void Renderer::Render(const Event& event, const Texts& texts,
                      std::string& out) {
  const auto text = [&texts](TextField field) {
    const auto found = texts.find(field);
    return found != texts.end() ? found->second : std::string();
  };
  {
    // The line object lives in this inner scope so that it is finished before the newline is
    // appended to the same string.
    Object line(out);
    Header(event, line);
    switch (event.kind) {
      case Kind::kStart:
        line.Text("tool", "vekpowermanager-trace")
            .Text("version", text(TextField::kVersion))
            .Text("library", text(TextField::kLibrary))
            .Int("pid", static_cast<std::int64_t>(event.key))
            .Text("module", text(TextField::kModule));
        break;
      case Kind::kError:
        line.Text("message", text(TextField::kMessage));
        break;
      case Kind::kLost:
        line.Int("count", static_cast<std::int64_t>(event.key));
        break;
      case Kind::kCall:
      case Kind::kCallback:
        Call(event, line);
        // A client call's result needs the client's id to name its device.
        open[static_cast<std::int64_t>(event.seq)] = {
            event.link,
            event.op == Op::kGetDeviceState
                ? static_cast<std::uint64_t>(event.a[0])
                : event.key,
            event.manager};
        break;
      case Kind::kResult:
        Result(event, texts, line);
        // Has to follow Result, which still reads the entry. A result with link -1 erases nothing,
        // since the keys are seqs and not negative.
        open.erase(event.link);
        break;
      default:
        break;
    }
  }
  out += '\n';
}

// Reads the events of one block, bounded by the block's end and by the
// record's.
class BlockReader {
 public:
  BlockReader(const unsigned char* begin, const unsigned char* limit,
              const unsigned char* dataEnd)
      : at(begin), blockEnd(limit), end(std::min(limit, dataEnd)) {}

  // kEvent means one was read, and kEnd that the bytes ran out between events or a zero byte stood
  // where one would start. kCut and kBroken both end inside an event, and Failed tells them apart.
  enum class Step { kEvent, kEnd, kCut, kBroken };

  // The block's clock event: its thread and round. False when the block
  // holds none.
  Step Clock(std::uint32_t& thread, std::uint64_t& round, std::int64_t& ticks,
             std::int64_t& ns) {
    // Clock and Next both note where they begin. After a failure this gives the offset of the
    // incomplete event, and Decode also uses it to tell whether reading got past the clock event.
    start = at;
    std::uint8_t header = 0;
    // The record may end after any whole event.
    if (!Byte(header) || header == 0) {
      return Step::kEnd;
    }
    std::uint64_t number = 0;
    std::uint64_t rawTicks = 0;
    std::uint64_t rawNs = 0;
    // The fields are read left to right and the chain stops at the first failure, so its order is
    // the order in the record. The thread number is checked against 32 bits before it is narrowed
    // below.
    if (header != HeaderByte(Kind::kClock, Op::kNone) || !Number(number) ||
        number > std::numeric_limits<std::uint32_t>::max() || !Number(round) ||
        !Raw(rawTicks) || !Raw(rawNs)) {
      return Failed();
    }
    thread = static_cast<std::uint32_t>(number);
    ticks = static_cast<std::int64_t>(rawTicks);
    ns = static_cast<std::int64_t>(rawNs);
    // The first event's time is counted from the clock event, so Clock must succeed before Next is
    // called.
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
    // Fields the event does not carry must have their defaults, not what the previous event left
    // in the caller's object.
    event = Event();
    // The kind is the high four bits and the op the low four. A byte of 0x37 is kind 3, a call,
    // with op 7, ClearRequest.
    const unsigned kind = header >> 4;
    if (kind == 0 || kind >= kLastKind) {  // a clock event starts a block
      return Step::kBroken;
    }
    event.kind = static_cast<Kind>(kind);
    event.op = static_cast<Op>(header & 0xF);
    // Each bit says whether a field is present. The fields that are follow in a fixed order with
    // no tags of their own, so the checks below cannot be reordered without misreading the rest of
    // the event.
    std::uint8_t fields = 0;
    if (!Byte(fields)) {
      return Failed();
    }
    std::uint64_t number = 0;
    if ((fields & kFieldManager) != 0) {
      if (!Number(number) ||
          number > std::numeric_limits<std::uint32_t>::max()) {
        return Failed();
      }
      event.manager = static_cast<std::uint32_t>(number);
    }
    if ((fields & kFieldViewFlags) != 0) {
      std::uint8_t view = 0;
      if (!Byte(view) || !Byte(event.flags)) {
        return Failed();
      }
      event.view = static_cast<View>(view);
    }
    if (((fields & kFieldA0) != 0 && !Signed(event.a[0])) ||
        ((fields & kFieldA1) != 0 && !Signed(event.a[1]))) {
      return Failed();
    }
    if ((fields & kFieldKey) != 0) {
      std::int32_t high = 0;
      std::int32_t low = 0;
      if (!Signed(high) || !Signed(low)) {
        return Failed();
      }
      // Both halves go through uint32 before they are joined. Otherwise a negative low half would
      // be sign-extended and overwrite the high one.
      event.key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(high))
                      << 32 |
                  static_cast<std::uint32_t>(low);
    }
    if ((fields & kFieldProvider) != 0 && !Raw(event.provider)) {
      return Failed();
    }
    if ((fields & kFieldTexts) != 0) {
      std::uint8_t count = 0;
      if (!Byte(count) || count > kMaxTexts) {
        return Failed();
      }
      for (std::uint8_t i = 0; i < count; ++i) {
        std::uint8_t field = 0;
        std::uint64_t size = 0;
        if (!Byte(field) || !Number(size) || size > kMaxTextBytes) {
          return Failed();
        }
        // The length is compared with the bytes left instead of being added to the pointer, which
        // could run past the buffer. Moving to the end marks the bytes as used up, so that Failed
        // can report a cut when the record ends inside this block.
        if (static_cast<std::size_t>(end - at) < size) {
          at = end;
          return Failed();
        }
        // A field that occurs twice keeps its last text.
        event.texts[static_cast<TextField>(field)].assign(
            reinterpret_cast<const char*>(at), static_cast<std::size_t>(size));
        at += size;
      }
    }
    std::uint32_t since = 0;
    if (!Raw(since)) {
      return Failed();
    }
    // The time is normally a 32-bit distance from the event before. The value kFarTime is set
    // aside to say that the full 64-bit ticks follow instead, so it cannot be used as a distance.
    if (since != kFarTime) {
      lastTicks = Later(lastTicks, since);
    } else {
      std::uint64_t ticks = 0;
      if (!Raw(ticks)) {
        return Failed();
      }
      lastTicks = static_cast<std::int64_t>(ticks);
    }
    event.timeNs = lastTicks;
    // A callback can carry its own end: the distance from its start and a byte that must be 0 or
    // 1. That end does not move lastTicks, so the next event's distance still counts from the
    // callback's start.
    if ((fields & kFieldEnd) != 0) {
      std::uint8_t done = 0;
      if (!Raw(since) || !Byte(done) || done > 1) {
        return Failed();
      }
      event.endedHere = done != 0;
      event.endedAt = Later(event.timeNs, since);
    }
    return Step::kEvent;
  }

  // `ticks` and `since` more, wrapping as the writer's counter does.
  static std::int64_t Later(std::int64_t ticks, std::uint32_t since) {
    // The sum is made in unsigned arithmetic, where wrapping is defined; a signed overflow would
    // not be.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) + since);
  }

  // Where the event that failed to read starts.
  const unsigned char* Start() const { return start; }

 private:
  // Running out of bytes is a cut where the record ends inside the block,
  // and a broken block where the block itself ends.
  Step Failed() const {
    // The end of the readable bytes lies before the block's end when the record stops inside the
    // block. An event that fails with bytes left over holds a value that is not allowed, which
    // counts as broken even in a block that is cut.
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
    // Seven bits a byte, lowest first, with the high bit set while more follow: 0xAC 0x02 is 44 +
    // (2 << 7) = 300. Ten bytes cover 64 bits, and a tenth that still asks for more makes the
    // number fail.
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
    // Zigzag coding keeps small negative numbers short: 0, 1, 2, 3 stand for 0, -1, 1, -2. The
    // range is checked on the wide value, because narrowing first would hide a number that does
    // not fit.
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
      // Each byte is widened to T before the shift, since a shift by 32 or more would not fit an
      // int. Building the value this way gives the same result on any host byte order: 01 02 00 00
      // is 513.
      value = static_cast<T>(value | static_cast<T>(byte) << (8 * i));
    }
    return true;
  }

  const unsigned char* at;
  const unsigned char* const blockEnd;
  const unsigned char* const end;
  const unsigned char* start = nullptr;
  std::int64_t lastTicks = 0;
};

// One thread's events, block by block in the order of their rounds.
using Rounds = std::map<std::uint64_t, std::vector<Event>>;

// Puts the threads' events in the order of their times (a thread's own
// events keep their order) and works out each event's number, depth and
// link from its thread's nesting of calls.
std::vector<Event> InOrder(std::map<std::uint32_t, Rounds>& threads,
                           const Clock& clock) {
  struct Stream {
    std::vector<Event> events;
    std::size_t next = 0;
    std::vector<std::int64_t> open;  // the numbers of its open calls
  };
  std::vector<Stream> streams;
  // The map walks threads by id and each thread's rounds in ascending order, so a stream holds its
  // events in the order they were written. The events are moved out, which leaves the map's own
  // copies spent.
  for (auto& thread : threads) {
    Stream stream;
    for (auto& round : thread.second) {
      for (Event& event : round.second) {
        event.thread = thread.first;
        stream.events.push_back(std::move(event));
      }
    }
    streams.push_back(std::move(stream));
  }
  using Head = std::pair<std::int64_t, std::size_t>;  // time, stream
  // A heap with the smallest ticks on top, holding one entry for each stream that has events left.
  // Since just a stream's next event competes, its own events cannot overtake each other; equal
  // ticks go to the stream with the lower index.
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!streams[i].events.empty()) {
      heads.emplace(streams[i].events[0].timeNs, i);
    }
  }
  std::vector<Event> ordered;
  while (!heads.empty()) {
    // The reference and the index worked out from it below stay valid because streams no longer
    // grows once the merge starts.
    Stream& stream = streams[heads.top().second];
    heads.pop();
    Event event = std::move(stream.events[stream.next++]);
    if (stream.next < stream.events.size()) {
      heads.emplace(stream.events[stream.next].timeNs,
                    static_cast<std::size_t>(&stream - streams.data()));
    }
    event.seq = ordered.size();
    event.timeNs = clock.Ns(event.timeNs);
    std::vector<std::int64_t>& open = stream.open;
    if (event.kind == Kind::kResult) {
      // The link is taken before the pop and the depth after it, so a result gets the depth of its
      // call. Call 0 has depth 0, callback 1 inside it depth 1 and link 0, and the callback's
      // result depth 1 and link 1.
      event.link = open.empty() ? -1 : open.back();
      if (!open.empty()) {
        open.pop_back();
      }
    } else {
      event.link = open.empty() ? -1 : open.back();
    }
    event.depth = static_cast<std::uint32_t>(open.size());
    // Pushed after the event's own depth is set, so a call does not count itself. Events of other
    // kinds take the innermost open call as their link but open nothing.
    if (event.kind == Kind::kCall || event.kind == Kind::kCallback) {
      open.push_back(static_cast<std::int64_t>(event.seq));
    }
    ordered.push_back(std::move(event));
  }
  return ordered;
}

}  // namespace

bool IsBinaryRecord(const char* data, std::size_t size) {
  // Fewer bytes than the full mark are compared as far as they go. A record cut inside its mark is
  // thus still recognised, and Decode reports it as cut instead of as foreign data; empty input is
  // not recognised.
  return size > 0 &&
         std::memcmp(data, kMagic, std::min(size, sizeof kMagic)) == 0;
}

Decoded Decode(const char* data, std::size_t size) {
  Decoded decoded;
  if (!IsBinaryRecord(data, size)) {
    decoded.error = "not a binary trace record";
    return decoded;
  }
  if (size < kHeaderBytes) {
    decoded.cut = true;
    return decoded;
  }
  Header header;
  // Copied out because the caller's bytes need not be aligned for a Header.
  std::memcpy(&header, data, sizeof header);
  // The sizes are compared as well as the version, since the block loop steps by the constants
  // built in here and not by what the header says.
  if (header.version != kFormatVersion || header.headerBytes != kHeaderBytes ||
      header.blockBytes != kBlockBytes) {
    decoded.error = "a trace record of version " +
                    std::to_string(header.version) + ", not " +
                    std::to_string(kFormatVersion);
    return decoded;
  }
  Clock clock(header);
  std::map<std::uint32_t, Rounds> threads;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  for (std::size_t block = 0; block * kBlockBytes < size; ++block) {
    // The file header takes up the start of the first block, so that block's events begin after
    // it, while its limit stays at a whole multiple of the block size.
    const unsigned char* begin =
        bytes + block * kBlockBytes + (block == 0 ? kHeaderBytes : 0);
    BlockReader reader(begin, bytes + (block + 1) * kBlockBytes, bytes + size);
    std::uint32_t thread = 0;
    std::uint64_t round = 0;
    std::int64_t ticks = 0;
    std::int64_t ns = 0;
    BlockReader::Step step = reader.Clock(thread, round, ticks, ns);
    std::vector<Event> events;
    if (step == BlockReader::Step::kEvent) {
      clock.Add(ticks, ns);
      Event event;
      while ((step = reader.Next(event)) == BlockReader::Step::kEvent) {
        // These are copied out before the event is moved into the list.
        const bool endedHere = event.endedHere;
        const std::int64_t endedAt = event.endedAt;
        const Op op = event.op;
        events.push_back(std::move(event));
        // A callback that carries its own end becomes two events. The result is placed directly
        // behind it, so InOrder finds the callback innermost when it closes a call and links the
        // two.
        if (endedHere) {
          Event result;
          result.kind = Kind::kResult;
          result.op = op;
          result.timeNs = endedAt;
          events.push_back(std::move(result));
        }
      }
    }
    if (step == BlockReader::Step::kCut) {
      // Only the last block can be cut, as each earlier one lies wholly within the data. The
      // offset is where the incomplete event starts, so everything before it was read.
      decoded.cut = true;
      decoded.cutAt = static_cast<std::uint64_t>(reader.Start() - bytes);
    } else if (step == BlockReader::Step::kBroken) {
      ++decoded.torn;
    }
    if (reader.Start() == begin) {
      continue;  // no clock event: an empty block
    }
    // A block appended and still in its thread's window is there twice,
    // the window's copy perhaps begun over: the longer one is read.
    std::vector<Event>& kept = threads[thread][round];
    // On equal length the copy met first stays. A block with a clock event and nothing else leaves
    // an empty list, which adds no events in InOrder.
    if (events.size() > kept.size()) {
      kept = std::move(events);
    }
  }
  // All blocks have added their readings by now, and InOrder is the first to convert ticks.
  clock.Sort();
  const std::vector<Event> events = InOrder(threads, clock);
  Renderer renderer(clock);
  // Rendering follows the merged order, so each call has been noted before its result, and each
  // registration before the later calls that use its id.
  for (const Event& event : events) {
    renderer.Render(event, event.texts, decoded.jsonLines);
  }
  decoded.events = events.size();
  return decoded;
}

}  // namespace vek_trace_record
