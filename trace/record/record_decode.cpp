// SPDX-License-Identifier: Apache-2.0
#include "record_decode.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_object.h"
#include "record_format.h"
#include "record_read.h"
#include "vek/interfaces.h"

namespace vek_trace_record {
namespace {

// The name table covers kNone to kAddRef, so kNone, kUnknown and any higher number give a plain
// "unknown" without a manager. A known view carries its manager's number: kProvider of manager 3
// gives "provider#3".
std::string ViewName(View view, std::uint32_t manager) {
  static const char* const kNames[] = {"", "client", "provider", "system",
                                       "addref"};
  const auto index = static_cast<std::size_t>(view);
  if (index == 0 || index >= sizeof kNames / sizeof kNames[0]) {
    return "unknown";
  }
  return std::string(kNames[index]) + "#" + std::to_string(manager);
}

// What the decoder learns from the events before the current one, as the
// layer once kept it: the names of the host's callbacks, the device of each
// client id, and the enclosing event of each open call.
class Renderer {
 public:
  Renderer() = default;
  // Appends one line for one event. Events must come in record order, each call before its result,
  // because the maps below are filled by earlier events and read by later ones.
  void Render(const Event& event, const Texts& texts, std::string& out);

 private:
  void Header(const Event& event, Object& line);
  void Call(const Event& event, Object& line);
  void Arguments(const Event& event, Object& args);
  void Result(const Event& event, const Texts& texts, Object& line);
  // Client ids are a manager's own: a new manager numbers afresh.
  static std::uint64_t ClientKey(std::uint32_t manager, std::int32_t id) {
    // The id is cast to 32 bits unsigned first, so that a negative one can't spread its sign into
    // the manager's half: manager 2 with id -1 gives 0x2FFFFFFFF.
    return std::uint64_t{manager} << 32 | static_cast<std::uint32_t>(id);
  }
  // An id that no earlier result registered adds no device to the line.
  void ClientDevice(std::uint32_t manager, std::int32_t clientId,
                    Object& line) {
    const auto found = clients.find(ClientKey(manager, clientId));
    if (found != clients.end()) {
      line.Device(found->second);
    }
  }
  // Numbers callbacks from 1 in the order the record first mentions them. `emplace` leaves an
  // existing entry alone, so a callback seen again keeps its number.
  std::string CallbackName(std::uint64_t callback) {
    const auto found =
        callbacks.emplace(callback, static_cast<int>(callbacks.size()) + 1);
    return "callback#" + std::to_string(found.first->second);
  }

  std::unordered_map<std::uint64_t, int> callbacks;
  // ClientKey to device key, filled by registration results. Entries stay for the whole record; a
  // repeated id takes the device of the latest registration.
  std::unordered_map<std::uint64_t, std::uint64_t> clients;
  struct Open {
    std::int64_t link;
    // The device key, except for GetDeviceState, where Render stores the client id here.
    std::uint64_t key;
    std::uint32_t manager;
  };
  // Keyed by the call's `seq`, which its result carries as `link`. Result reads the entry before
  // Render erases it.
  std::unordered_map<std::int64_t, Open> open;
};

void Renderer::Header(const Event& event, Object& line) {
  // Indexed by the number of the kind, so the order must match the enum Kind up to kLost.
  static const char* const kKinds[] = {"",         "start",  "error", "call",
                                       "callback", "result", "lost"};
  line.Text("kind", kKinds[static_cast<int>(event.kind)])
      .Int("seq", static_cast<std::int64_t>(event.seq))
      .Int("time_ns", event.timeNs)
      .Int("thread", event.thread)
      .Int("depth", event.depth);
  // A result's own link names its call, not what encloses it, so the parent comes from the call's
  // stored link. With a call of seq 7 inside event 3, the result has link 7 and gets parent 3.
  // Where the call isn't in `open`, -1 leaves the parent out.
  std::int64_t parent = event.link;
  if (event.kind == Kind::kResult) {
    const auto call = open.find(event.link);
    parent = call != open.end() ? call->second.link : -1;
  }
  if (event.depth > 0 && parent >= 0) {
    line.Int("parent", parent);
  }
}

void Renderer::Arguments(const Event& event, Object& args) {
  // Null out pointers are written as explicit nulls; an out pointer that was given leaves no
  // field.
  const bool null = (event.flags & kFlagNullPointer) != 0;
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
      // In a registration `provider` holds two numbers, not a callback: 0x0000000200000001 gives
      // reserved1 1 and reserved2 2.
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
      // Tested before CallbackName, so that a null callback doesn't use up a number.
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
  // Callbacks carry their device key themselves and have no view. Only OnStateChanged gets an
  // "args" object.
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
    // The inner scope matters: the destructor of `args` writes the closing brace, which must be in
    // the shared string before `line` adds its next field.
    Object args(line.Nested("args"));
    Arguments(event, args);
  }
  switch (event.op) {
    case Op::kRegisterWithState:
    case Op::kRegister:
    case Op::kAttachProvider:
    case Op::kDetachProvider:
      line.Device(event.key);
      break;
    // These calls carry only a client id, so the device comes from the registration seen earlier.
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
  const auto call = open.find(event.link);
  // Without a matching call, key and manager fall back to 0.
  const std::uint64_t key = call != open.end() ? call->second.key : 0;
  const std::uint32_t manager = call != open.end() ? call->second.manager : 0;
  line.Int("of", event.link).Text("op", OpName(event.op));
  const bool hasValue = (event.flags & kFlagHasValue) != 0;
  const bool registers =
      event.op == Op::kRegisterWithState || event.op == Op::kRegister;
  // A call that threw gets no status.
  if ((event.flags & kFlagThrew) != 0) {
    {
      Object threw(line.Nested("threw"));
      const auto type = texts.find(TextField::kThrewType);
      const std::string name = type != texts.end() ? type->second : "unknown";
      threw.Text("type", (event.flags & kFlagTypeMangled) != 0
                             ? DemangledType(name)
                             : name);
      if ((event.flags & kFlagHasWhat) != 0) {
        const auto what = texts.find(TextField::kThrewWhat);
        threw.Text("what", what != texts.end() ? what->second : "");
      }
    }
    // A registration can have handed out its id before it threw; it is remembered so that later
    // calls with that id still find their device.
    if (registers && hasValue) {
      line.Int("id", event.a[1]);
      clients[ClientKey(manager, event.a[1])] = key;
    }
    return;
  }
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
    // Has no status to write, but goes on to the instance below.
    case Op::kLookupInterface:
      break;
    default:
      line.Status(event.a[0]);
      break;
  }
  if (event.op == Op::kMakeInstance || event.op == Op::kLookupInterface) {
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
    clients[ClientKey(manager, event.a[1])] = key;
  }
  // The module writes a state for every client it knows, whatever the
  // status (a provider's own status passes through).
  const bool known =
      event.op != Op::kGetDeviceState ||
      clients.count(ClientKey(manager, static_cast<std::int32_t>(key))) != 0;
  // For GetDeviceState `key` is the client id, so a call for client 5 of manager 2 looks up
  // 0x200000005 in `clients`. QueryState skips that lookup and needs only the value flag.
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
    // `line` must end before the newline is added, since its destructor writes the closing brace.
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
        open.erase(event.link);
        break;
      default:
        break;
    }
  }
  out += '\n';
}

}  // namespace

bool IsBinaryRecord(const char* data, std::size_t size) {
  // Compares only the bytes there are: the three bytes "VEK" pass, while empty input does not.
  return size > 0 &&
         std::memcmp(data, kMagic, std::min(size, sizeof kMagic)) == 0;
}

Decoded Decode(const char* data, std::size_t size) {
  Decoded decoded;
  if (!IsBinaryRecord(data, size)) {
    decoded.error = "not a binary trace record";
    return decoded;
  }
  ReadEvents read = ReadRecord(data, size);
  // Moves the status part alone, leaving `read.events` intact for the loop below.
  static_cast<ReadStatus&>(decoded) = std::move(static_cast<ReadStatus&>(read));
  // One renderer serves the whole record, so ids and callback numbers carry over between events
  // and start afresh with each Decode.
  Renderer renderer;
  for (const Event& event : read.events) {
    renderer.Render(event, event.texts, decoded.jsonLines);
  }
  decoded.events = read.events.size();
  return decoded;
}

}  // namespace vek_trace_record
