// SPDX-License-Identifier: Apache-2.0
#include "vekpm/record/convert.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "record_format.h"
#include "vekpm/record/model.h"

namespace vekpm {

namespace {

namespace tr = vek_trace_record;

// The enum's numeric value indexes the table, so the names must stay in the order of tr::View.
// Index 0 and anything past the end give "other": a view value without a name here cannot read
// outside the array, and the empty first entry is not returned.
const char* ViewKindName(tr::View view) {
  static const char* const kNames[] = {"", "client", "provider", "system",
                                       "addref"};
  const auto index = static_cast<std::size_t>(view);
  return index == 0 || index >= sizeof kNames / sizeof kNames[0]
             ? "other"
             : kNames[index];
}

// For manager 2 a client view becomes "client#2", and a view without a name becomes "unknown#2".
// The text is also half of the key in `clients`, so a change to its form must reach calls and
// their results alike.
std::string ViewName(tr::View view, std::uint32_t manager) {
  const std::string kind = ViewKindName(view);
  return (kind == "other" ? std::string("unknown") : kind) + "#" +
         std::to_string(manager);
}

// A four-character code as text when every byte is printable, else the
// number.
Value Code(std::uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte is the first character: 0x64636261 reads "abcd".
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    // A space (0x20) fails this test too. Bytes above 0x7F fail it whether char is signed
    // (negative, below 0x21) or unsigned (above 0x7E). One failing byte turns the whole code into
    // a number.
    if (c < 0x21 || c > 0x7E) {
      return Value::Integer(code);
    }
    text += c;
  }
  return Value::Text(text);
}

// An absent field and an empty one both come back empty; a caller that must tell them apart looks
// in event.texts first, as Result does for the thrown type.
std::string Text(const tr::Event& event, tr::TextField field) {
  const auto found = event.texts.find(field);
  return found != event.texts.end() ? found->second : std::string();
}

}  // namespace

OutPointer OutPointerOf(Operation operation) {
  switch (operation) {
    case Operation::kMakeInstance:
      return {"instance", "&instance"};
    case Operation::kRegister:
    case Operation::kRegisterWithState:
      return {"clientId", "&id"};
    case Operation::kGetDeviceState:
    case Operation::kQueryState:
      return {"state", "&state"};
    default:
      return {};
  }
}

// Compares the end of the type's name, so a namespace in front does not matter:
// "a::ProviderFailure" gives "provider-failure". A named type that matches no entry gives
// "exception"; an empty one gives "unknown".
std::string ThrownKind(const std::string& type) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"ProviderFailure", "provider-failure"},
      {"std::system_error", "system_error"},
      {"std::bad_alloc", "bad_alloc"},
      {"std::overflow_error", "overflow_error"},
  };
  for (const auto& kind : kKinds) {
    const std::string suffix = kind.first;
    // The length is tested first because the unsigned subtraction after it would wrap for a type
    // shorter than the suffix.
    if (type.size() >= suffix.size() &&
        type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return kind.second;
    }
  }
  return type == "unknown" || type.empty() ? "unknown" : "exception";
}

std::string RecordConverter::CallbackName(std::uint64_t callback) {
  // emplace keeps an entry that exists, so the number offered counts just for a new callback: with
  // two known, the next new one becomes callback#3. Entries are not removed, which keeps the
  // numbers unique.
  const auto found =
      callbacks.emplace(callback, static_cast<int>(callbacks.size()) + 1);
  return "callback#" + std::to_string(found.first->second);
}

// Arguments are appended in the order they are to appear. The out pointer is chosen by
// out.operation, which Convert must have set before.
void RecordConverter::Arguments(const tr::Event& event, Event& out) {
  Fields& args = out.args;
  const Device device = DeviceOfKey(event.key);
  const auto integer = [&args](const char* name, std::int64_t value) {
    args.emplace_back(name, Value::Integer(value));
  };
  switch (event.op) {
    case tr::Op::kMakeInstance:
    case tr::Op::kLookupInterface:
      args.emplace_back("interface",
                        Code(static_cast<std::uint32_t>(event.a[0])));
      break;
    case tr::Op::kRegisterWithState:
    case tr::Op::kRegister:
      integer("keyHigh", device.keyHigh);
      integer("keyLow", device.keyLow);
      if (event.op == tr::Op::kRegisterWithState) {
        integer("state", event.a[0]);
      }
      // A registration's `provider` field packs two 32-bit values, the first in the low half:
      // 0x0000000200000001 gives reserved1 = 1 and reserved2 = 2. For an attach the same field
      // identifies the callback.
      integer("reserved1", static_cast<std::int32_t>(event.provider));
      integer("reserved2", static_cast<std::int32_t>(event.provider >> 32));
      break;
    case tr::Op::kClearRequest:
    case tr::Op::kGetDeviceState:
      integer("clientId", event.a[0]);
      break;
    case tr::Op::kSetRequest:
      integer("clientId", event.a[0]);
      integer("state", event.a[1]);
      break;
    case tr::Op::kAttachProvider:
    case tr::Op::kDetachProvider:
      integer("keyHigh", device.keyHigh);
      integer("keyLow", device.keyLow);
      if (event.op == tr::Op::kAttachProvider) {
        // The flag is tested before CallbackName is called, so a null callback uses up no number.
        args.emplace_back("callback",
                          (event.flags & tr::kFlagNullCallback) != 0
                              ? Value::Null()
                              : Value::Text(CallbackName(event.provider)));
      }
      break;
    case tr::Op::kSetSystemState:
    case tr::Op::kOnStateChanged:
      integer("state", event.a[0]);
      break;
    default:
      break;
  }
  // The out pointer a host passed, null or not.
  const OutPointer pointer = OutPointerOf(out.operation);
  if (pointer.argument != nullptr) {
    args.emplace_back(pointer.argument,
                      (event.flags & tr::kFlagNullPointer) != 0
                          ? Value::Null()
                          : Value::Text(pointer.text));
  }
}

void RecordConverter::Call(const tr::Event& event, Event& out) {
  if (event.kind == tr::Kind::kCallback) {
    out.provider = CallbackName(event.provider);
    out.device = DeviceOfKey(event.key);
    if (event.op == tr::Op::kOnStateChanged) {
      Arguments(event, out);
    } else if (event.op == tr::Op::kQueryState) {
      out.args.emplace_back("state", Value::Text("&state"));
    }
  } else {
    // The view is set before the switch below, whose client lookup uses it as part of the key.
    if (event.view != tr::View::kNone) {
      out.view = ViewName(event.view, event.manager);
    }
    Arguments(event, out);
    switch (event.op) {
      case tr::Op::kRegisterWithState:
      case tr::Op::kRegister:
      case tr::Op::kAttachProvider:
      case tr::Op::kDetachProvider:
        out.device = DeviceOfKey(event.key);
        break;
      case tr::Op::kClearRequest:
      case tr::Op::kSetRequest:
      case tr::Op::kGetDeviceState: {
        // Named only where the id was handed out.
        const auto found = clients.find({out.view, event.a[0]});
        // An id whose registration was not seen leaves the device unset; Outcome then also leaves
        // out the state of a kGetDeviceState result.
        if (found != clients.end()) {
          out.device = DeviceOfKey(found->second);
        }
        break;
      }
      default:
        break;
    }
  }
}

// Runs before Convert adds the result to `calls`, while its call can still be found there. If the
// call is not found, the result still gets its id, exception or outcome, but no `of`, no parent
// and no entry in `clients`.
void RecordConverter::Result(const tr::Event& event, Event& out) {
  const Event* call = calls.Find(event.link);
  if (call != nullptr) {
    out.of = event.link;
    // A result's link names its own call, so the enclosing call has to be taken from that call's
    // parent.
    if (out.depth > 0 && call->parent) {
      out.parent = call->parent;
    }
  }
  const bool registers =
      event.op == tr::Op::kRegisterWithState || event.op == tr::Op::kRegister;
  if (registers && (event.flags & tr::kFlagHasValue) != 0) {
    // Also where the notification threw: the id was written, and later
    // calls with it still name the device.
    out.id = event.a[1];
    if (call != nullptr && call->device) {
      // An id handed out again through the same view replaces the earlier device, so later calls
      // name the newest one.
      clients[{call->view, event.a[1]}] = KeyOf(*call->device);
    }
  }
  if ((event.flags & tr::kFlagThrew) != 0) {
    const std::string type = event.texts.count(tr::TextField::kThrewType) != 0
                                 ? Text(event, tr::TextField::kThrewType)
                                 : "unknown";
    Thrown thrown;
    // Demangling comes before ThrownKind, which matches readable names: "St12system_error" does
    // not end in "std::system_error".
    thrown.type = (event.flags & tr::kFlagTypeMangled) != 0
                      ? tr::DemangledType(type)
                      : type;
    thrown.kind = ThrownKind(thrown.type);
    if ((event.flags & tr::kFlagHasWhat) != 0) {
      thrown.what = Text(event, tr::TextField::kThrewWhat);
    }
    out.threw = std::move(thrown);
    return;
  }
  Outcome(event, call, out);
}

// Reached when nothing was thrown. In most operations a[0] holds the status and a[1] the value;
// which of them is reported depends on the operation.
void RecordConverter::Outcome(const tr::Event& event, const Event* call,
                              Event& out) {
  switch (event.op) {
    case tr::Op::kOnStateChanged:
      return;
    case tr::Op::kAddRef:
    case tr::Op::kRelease:
      out.count = event.a[1];
      out.destroyed = (event.flags & tr::kFlagDestroyed) != 0;
      return;
    case tr::Op::kGetOverallState:
      out.state = event.a[1];
      return;
    // A lookup reports no status but goes on to the instance handling below, which kMakeInstance
    // reaches through the default case with its status set.
    case tr::Op::kLookupInterface:
      break;
    default:
      out.status = event.a[0];
      break;
  }
  if (event.op == tr::Op::kMakeInstance ||
      event.op == tr::Op::kLookupInterface) {
    if ((event.flags & tr::kFlagNullPointer) != 0) {
      return;
    }
    // Three cases stay distinct: no pointer to write through (false), a null instance written
    // (true, no name), and an instance written (true, with name and view kind).
    out.instanceWritten = true;
    if ((event.flags & tr::kFlagNullInstance) == 0) {
      out.instance = ViewName(event.view, event.manager);
      out.viewKind = ViewKindName(event.view);
    }
    return;
  }
  // The module writes a state for every client it knows, whatever the
  // status (a provider's own status passes through).
  const bool known =
      event.op == tr::Op::kQueryState ||
      (event.op == tr::Op::kGetDeviceState && call != nullptr && call->device);
  if (known && (event.flags & tr::kFlagHasValue) != 0) {
    out.state = event.a[1];
  }
}

Event RecordConverter::Convert(const tr::Event& event) {
  Event out;
  out.seq = static_cast<std::int64_t>(event.seq);
  out.timeNs = event.timeNs;
  out.thread = static_cast<int>(event.thread);
  out.depth = static_cast<int>(event.depth);
  // The link means the enclosing call except in a result, where it means the call that ended. A
  // negative link or depth 0 leaves the parent unset.
  if (event.depth > 0 && event.link >= 0 && event.kind != tr::Kind::kResult) {
    out.parent = event.link;
  }
  out.operation = event.op;
  switch (event.kind) {
    case tr::Kind::kStart:
      out.kind = EventKind::kStart;
      out.tool = "vekpowermanager-trace";
      out.version = Text(event, tr::TextField::kVersion);
      out.library = Text(event, tr::TextField::kLibrary);
      out.module = Text(event, tr::TextField::kModule);
      // `key` changes its meaning with the kind: the process id here, a count of events for kLost
      // and kWrapped, a device key in calls and callbacks.
      out.pid = static_cast<std::int64_t>(event.key);
      break;
    case tr::Kind::kError:
      out.kind = EventKind::kError;
      out.message = Text(event, tr::TextField::kMessage);
      break;
    case tr::Kind::kLost:
    case tr::Kind::kWrapped:  // overwritten in a bounded record
      out.kind = EventKind::kLost;
      out.lostCount = static_cast<std::int64_t>(event.key);
      out.overwritten = event.kind == tr::Kind::kWrapped;
      break;
    case tr::Kind::kResult:
      out.kind = EventKind::kResult;
      Result(event, out);
      break;
    default:
      out.kind = event.kind == tr::Kind::kCallback ? EventKind::kCallback
                                                   : EventKind::kCall;
      Call(event, out);
      break;
  }
  // Comes last because later results read the view, device and parent of the call added here. It
  // replaces what Ended() returned for the event before.
  ended = calls.Add(out);
  return out;
}
}  // namespace vekpm
