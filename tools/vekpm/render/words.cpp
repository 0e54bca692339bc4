// SPDX-License-Identifier: Apache-2.0
// The text renderer's words: how a call, a callback, a result and a
// provider's settings read in the trace that run and show print.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "vekpm/event.h"
#include "vekpm/image/table.h"
#include "vekpm/render/render.h"

namespace vekpm {

namespace {

// Turns events and provider settings into the phrases of the text trace, as strings built from the
// arguments alone. CallText writes the head of a call or callback, and ResultText writes how it
// ended. Both lean on small helpers that choose a value's form by its type and add a client's name
// where one is known. SettingsText describes the calls a provider is set to make by filling in an
// Event for each and passing it to CallText, so they read just like calls in the trace.
std::string ValueText(const Value& value) {
  return value.type == Value::Type::kNull      ? "null"
         : value.type == Value::Type::kInteger ? std::to_string(value.integer)
                                               : value.text;
}

// The first field of that name wins, and null means there is none. The pointer leads into
// `fields`, so it is good only while that list lives unchanged.
const Value* Find(const Fields& fields, const std::string& name) {
  const auto found =
      std::find_if(fields.begin(), fields.end(),
                   [&name](const auto& field) { return field.first == name; });
  return found != fields.end() ? &found->second : nullptr;
}

// A nonzero integer is shown as its 32-bit pattern, so that a negative one reads as eight hex
// digits without a sign. Zero, null and text go through ValueText and stay as they are.
std::string InterfaceText(const Value& value) {
  if (value.type == Value::Type::kInteger && value.integer != 0) {
    return Hex(static_cast<std::uint32_t>(value.integer), 8);
  }
  return ValueText(value);
}

// The name is added only to an integer id: id 7 of client "app" reads "7 (app)", while a null or
// text id stands alone.
std::string ClientText(const Event& call, const Value& id) {
  const std::string text = ValueText(id);
  return call.client.empty() || id.type != Value::Type::kInteger
             ? text
             : text + " (" + call.client + ")";
}

// A registration's client name, " (name)", where it bound one.
std::string Bound(const Event& result) {
  return result.bound.empty() ? "" : " (" + result.bound + ")";
}

}  // namespace

// view.Operation(arguments), as the script would read it.
std::string CallText(const Event& call) {
  // MakeInstance is the one call written without a view before it; a missing argument leaves the
  // parentheses empty.
  if (call.operation == Operation::kMakeInstance) {
    const Value* id = Find(call.args, "interface");
    return "MakeInstance(" + (id != nullptr ? InterfaceText(*id) : "") + ")";
  }
  std::string text;
  // A callback has no view to name, so its provider stands there, with the device's two keys if it
  // has one, as in "name@(1,2)".
  if (call.kind == EventKind::kCallback) {
    text = call.provider;
    if (call.device) {
      text += "@(" + std::to_string(call.device->keyHigh) + "," +
              std::to_string(call.device->keyLow) + ")";
    }
  } else {
    text = call.view;
  }
  text += std::string(".") + OperationName(call.operation) + "(";
  bool first = true;
  for (const auto& arg : call.args) {
    text += first ? "" : ", ";
    first = false;
    // The argument's name only picks the form of its value and is not printed itself.
    if (arg.first == "clientId") {
      text += ClientText(call, arg.second);
    } else if (arg.first == "interface") {
      text += InterfaceText(arg.second);
    } else {
      text += ValueText(arg.second);
    }
  }
  return text + ")";
}

std::string ThrownText(const Thrown& thrown) {
  return "threw " + thrown.kind + " (" + thrown.what + ")";
}

std::string ReferencesText(const Event& result) {
  // A result that carries no count reads as 0 here.
  std::string text =
      "references held: " + std::to_string(result.references.value_or(0));
  if (result.destroyed) {
    text += ", the manager is destroyed";
  }
  return text;
}

// What a call's result line says after "-> ".
std::string ResultText(const Event& result) {
  // Of the branches below, only a throw and the last else go on to the suffixes at the end; the
  // others return a complete text.
  const bool registers = result.operation == Operation::kRegister ||
                         result.operation == Operation::kRegisterWithState;
  std::string text;
  if (result.threw) {
    text = ThrownText(*result.threw);
    // A registration can write its id and still throw, so the id is reported beside the exception.
    if (registers && result.id) {
      return text + ", the id written first: " + std::to_string(*result.id) +
             Bound(result);
    }
  } else if (result.operation == Operation::kRelease) {
    return ReferencesText(result);
  } else if (result.operation == Operation::kGetOverallState) {
    return "state " + std::to_string(result.state.value_or(0));
  } else if (result.operation == Operation::kAddRef) {
    return "count " + std::to_string(result.count.value_or(0)) + " (" +
           ReferencesText(result) + ")";
  } else if (result.operation == Operation::kLookupInterface) {
    if (!result.instance) {
      return "null";
    }
    // The bound name is left out when it equals the instance's own, since it would say the same
    // twice.
    return ViewKindText(result.viewKind) + " " + *result.instance +
           (result.bound.empty() || result.bound == *result.instance
                ? ""
                : ", bound as " + result.bound);
  } else {
    text = result.status ? StatusText(*result.status) : "returned";
  }
  if (result.operation == Operation::kMakeInstance && !result.threw) {
    // Unwritten and null are told apart first, so the instance is read below only when it holds a
    // value.
    if (!result.instanceWritten) {
      return text + ", the view left unwritten";
    }
    if (!result.instance) {
      return text + ", null written";
    }
    if (result.status == 0) {
      return text + ", " + ViewKindText(result.viewKind) + " " +
             *result.instance + " (" + ReferencesText(result) + ")";
    }
    return text + ", a view written although the call failed";
  }
  if (registers) {
    if (result.id) {
      text += ", id " + std::to_string(*result.id) + Bound(result);
    } else if (!result.bound.empty()) {
      // A client name was given but no id came back, so the name refers to nothing.
      text += ", no id written: " + result.bound + " stays unbound";
    }
  }
  if (result.operation == Operation::kGetDeviceState && result.state) {
    text += ", state " + std::to_string(*result.state);
  }
  return text;
}

std::string SettingsText(const Fields& settings) {
  const Value* reports = Find(settings, "reports");
  const Value* status = Find(settings, "status");
  const Value* throws = Find(settings, "throws");
  const Value* calls = Find(settings, "callsView");
  std::string text = "reports ";
  // Only a value that is not text is printed; no setting, or a text, means the provider repeats
  // the state it was given.
  text += reports == nullptr || reports->type == Value::Type::kText
              ? "the state it was told"
              : ValueText(*reports);
  text +=
      ", returns " + StatusText(status != nullptr
                                    ? static_cast<std::int32_t>(status->integer)
                                    : 0);
  static const std::map<std::string, std::string> kThrows = {
      {"change", "from OnStateChanged"},
      {"query", "from QueryState"},
      {"both", "from both calls"}};
  // A missing setting and a word outside the table both read as "never".
  const auto when =
      throws != nullptr ? kThrows.find(throws->text) : kThrows.end();
  text += ", throws " + (when != kThrows.end() ? when->second : "never");
  // callsView, callsOp, ... for the first call; calls2View, ... after it.
  const bool calling = calls != nullptr && calls->type == Value::Type::kText;
  // The calls must be numbered without gaps: the loop ends at the first View that is missing or
  // not text, so calls3View is not reached without calls2View.
  for (int i = 1; calls != nullptr && calls->type == Value::Type::kText; ++i) {
    const std::string prefix =
        i == 1 ? std::string("calls") : "calls" + std::to_string(i);
    Event call;
    call.view = calls->text;
    const Value* op = Find(settings, prefix + "Op");
    const Value* state = Find(settings, prefix + "State");
    // The operation when no Op is set.
    call.operation = Operation::kGetDeviceState;
    if (op != nullptr) {
      OperationFromName(op->text, call.operation);
    }
    const Value* client = Find(settings, prefix + "Client");
    const Value* name = Find(settings, prefix + "ClientName");
    call.client = name != nullptr ? name->text : "";
    call.args = {{"clientId", client != nullptr ? *client : Value::Null()}};
    // ClearRequest takes no state; the others show the set state, or "&state" where none is set.
    if (call.operation != Operation::kClearRequest) {
      call.args.emplace_back("state",
                             state != nullptr ? *state : Value::Text("&state"));
    }
    text += (i == 1 ? ", calls " : ", then ") + CallText(call) +
            (Find(settings, prefix + "Catches") != nullptr
                 ? " catching what it throws"
                 : "");
    calls = Find(settings, "calls" + std::to_string(i + 1) + "View");
  }
  if (calling) {
    text += " from OnStateChanged";
  }
  return text;
}

// The limit is tested on the output before each byte is added. With a limit of 4, "abcd" stays
// whole and "abcdef" becomes "abcd...". An escape is never cut, so "abc" followed by byte 7 gives
// seven characters.
std::string Printable(const std::string& text, std::size_t limit) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (shown.size() >= limit) {
      return shown + "...";
    }
    // A plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
    // give wrong digits.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
    } else {
      // substr(2) drops the two characters Hex puts before the digits, as "\x" takes their place.
      shown += "\\x" + Hex(byte, 2).substr(2);
    }
  }
  return shown;
}

std::string LostText(std::int64_t count) {
  return count == 1 ? "1 event was not recorded"
                    : std::to_string(count) + " events were not recorded";
}

}  // namespace vekpm
