// SPDX-License-Identifier: Apache-2.0
// The views a script obtains, looks up, adds references to and releases.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vekpm/play/runner.h"

namespace vekpm {
namespace play {

// Binds `name` to a view. Every view is one of the one shared manager, so
// references held through a name stay with it when it is bound again;
// a reference-count view has no Release and leaves them to its origin.
void Runner::Bind(const std::string& name, void* pointer, ViewKind kind,
                  int added, const std::string& origin) {
  View& view = views[name];
  int held = view.references + added;
  if (kind == ViewKind::kAddRef && held > 0) {
    views[origin].references += held;
    held = 0;
  }
  View& bound = views[name];
  bound.pointer = pointer;
  bound.kind = kind;
  bound.references = held;
  bound.order = ++bindings;
  bound.origin = origin;
  released.erase(name);
}

void Runner::Obtain(const Command& command) {
  static char unwrittenView;
  void* instance = &unwrittenView;
  Event call = Call(command, Operation::kMakeInstance);
  call.view.clear();
  call.args = {
      {"interface", InterfaceValue(command.interfaceId)},
      {"instance", command.nullOut ? Value::Null() : Value::Text("&instance")}};
  Status status = STATUS_OK;
  Traced(
      std::move(call),
      [&] {
        status = makeInstance(nullptr, nullptr, nullptr, nullptr,
                              command.interfaceId,
                              command.nullOut ? nullptr : &instance);
      },
      [&](Event& result) {
        Returned(result, status);
        if (!command.nullOut) {
          Obtained(command, instance != &unwrittenView, instance, result);
        }
      });
}

// What an obtain's MakeInstance wrote: a view bound to the command's name
// when it succeeded.
void Runner::Obtained(const Command& command, bool written, void* instance,
                      Event& result) {
  result.instanceWritten = written;
  last.hasInstance = written;
  last.instance = written ? instance : nullptr;
  if (instance == nullptr && written && last.status == STATUS_OK) {
    nullViews[command.view] = command.line;
  }
  if (instance == nullptr || !written) {
    return;
  }
  result.instance = command.view;
  if (last.status != STATUS_OK) {
    result.instance = "?";
    return;
  }
  const ViewKind kind = KindOf(command.interfaceId);
  nullViews.erase(command.view);
  Bind(command.view, instance, kind, 1, "");
  ++references;
  result.viewKind = KindName(kind);
  result.references = references;
}

void Runner::Lookup(const Command& command) {
  const View through =
      FindView(command.line, command.view, ViewKind::kOther, "lookup");
  if (through.kind == ViewKind::kAddRef) {
    throw ScriptError(command.line,
                      "'" + command.view +
                          "' is a reference-count view, which has no "
                          "LookupInterface; expected another view");
  }
  Event call = Call(command, Operation::kLookupInterface);
  call.args = {{"interface", InterfaceValue(command.interfaceId)}};
  void* answer = nullptr;
  Traced(
      std::move(call),
      [&] { answer = AsBase(through)->LookupInterface(command.interfaceId); },
      [&](Event& result) { LookedUp(command, answer, result); });
}

// What a lookup answered: the view, bound to NAME if the script gave one.
void Runner::LookedUp(const Command& command, void* answer, Event& result) {
  last.hasInstance = true;
  last.instance = answer;
  result.instanceWritten = true;
  if (answer == nullptr) {
    return;
  }
  const ViewKind kind = KindOf(command.interfaceId);
  result.viewKind = KindName(kind);
  result.instance = NameOf(answer, kind);
  if (!command.name.empty()) {
    const std::string origin =
        kind == ViewKind::kAddRef ? command.view : std::string();
    Bind(command.name, answer, kind, 0, origin);
    result.bound = command.name;
    if (!result.instance) {
      result.instance = command.name;
    }
  }
  if (!result.instance) {
    result.instance = "an unnamed view";
  }
}

// The name of a bound view that is `pointer` seen as `kind`, if any.
std::optional<std::string> Runner::NameOf(void* pointer, ViewKind kind) const {
  for (const auto& entry : views) {
    if (entry.second.pointer == pointer && entry.second.kind == kind) {
      return entry.first;
    }
  }
  return std::nullopt;
}

void Runner::AddRef(const Command& command) {
  const View& view =
      FindView(command.line, command.view, ViewKind::kAddRef, "addref");
  std::int32_t count = 0;
  Traced(
      Call(command, Operation::kAddRef),
      [&] { count = static_cast<VEKAddRef*>(view.pointer)->AddRef(); },
      [&](Event& result) {
        ++references;
        views[view.origin.empty() ? command.view : view.origin].references += 1;
        last.hasCount = true;
        last.count = count;
        result.count = count;
        result.references = references;
      });
}

const View& Runner::FindView(int line, const std::string& name, ViewKind kind,
                             const char* operation) {
  const auto found = views.find(name);
  if (found == views.end()) {
    const auto gone = released.find(name);
    if (gone != released.end()) {
      throw ScriptError(line, "view '" + name +
                                  "' is gone: the last reference was given "
                                  "back on line " +
                                  std::to_string(gone->second) +
                                  "; expected a view obtained since");
    }
    const auto null = nullViews.find(name);
    if (null != nullViews.end()) {
      throw ModuleFault(line, "view '" + name +
                                  "' is null: MakeInstance on "
                                  "line " +
                                  std::to_string(null->second) +
                                  " returned STATUS_OK and wrote null, against "
                                  "the module's contract");
    }
    throw ScriptError(line, "no view named '" + name +
                                "'; expected a name bound by an earlier "
                                "successful obtain or lookup");
  }
  if (kind != ViewKind::kOther && found->second.kind != kind) {
    throw ScriptError(line, "'" + name + "' is a " +
                                KindText(found->second.kind) + "; " +
                                operation + " needs a " + KindText(kind));
  }
  return found->second;
}

// Gives one reference back through `name`; `line` 0 is the end of the
// run. Returns whether Release returned.
bool Runner::Release(int line, const std::string& name) {
  const View view = FindView(line, name, ViewKind::kOther, "release");
  if (view.kind == ViewKind::kAddRef) {
    throw ScriptError(line, "'" + name +
                                "' is a reference-count view, which has no "
                                "Release; expected another view");
  }
  Event call;
  call.kind = line > 0 ? EventKind::kCall : EventKind::kEnd;
  if (line > 0) {
    call.line = line;
  }
  call.operation = Operation::kRelease;
  call.view = name;
  bool returned = true;
  std::optional<Thrown> thrown;
  if (line > 0) {
    Begin(std::move(call));
    returned = Guarded([&] { AsBase(view)->Release(); });
  } else {
    try {
      AsBase(view)->Release();
    } catch (...) {
      thrown = CurrentException();
      returned = false;
    }
  }
  if (!returned && line > 0) {
    return false;
  }
  Event result;
  if (returned) {
    --references;
    View& held = views[name];
    if (held.references > 0) {
      --held.references;
    } else {
      TakeReferenceFromAnother(name);
    }
    result.references = references;
    result.destroyed = references == 0;
    if (references == 0) {
      // The script held every reference: this was the last one, and every
      // view it had now points at a destroyed manager.
      for (const auto& entry : views) {
        released[entry.first] = line;
      }
      views.clear();
      // A provider attached to a later manager must not call this one.
      for (auto& entry : providers) {
        entry.second->StopCalling();
      }
    }
  }
  if (line > 0) {
    tracer.End(std::move(result));
  } else {
    call.references = result.references;
    call.destroyed = result.destroyed;
    call.threw = thrown;
    events.Emit(std::move(call));
  }
  return returned;
}

void Runner::TakeReferenceFromAnother(const std::string& name) {
  for (auto& entry : views) {
    if (entry.first != name && entry.second.references > 0) {
      --entry.second.references;
      return;
    }
  }
}

VEKBase* Runner::AsBase(const View& view) {
  switch (view.kind) {
    case ViewKind::kClient:
      return static_cast<VEKPowerStateServiceClient*>(view.pointer);
    case ViewKind::kProvider:
      return static_cast<VEKPowerStateServiceProvider*>(view.pointer);
    case ViewKind::kSystem:
      return static_cast<VEKPowerState*>(view.pointer);
    default:
      return static_cast<VEKBase*>(view.pointer);
  }
}

// Each reference still held goes back through the view it was obtained
// through, in the order the views were bound.
void Runner::GiveBackLeftovers() {
  std::vector<std::pair<int, std::string>> order;
  for (const auto& entry : views) {
    order.emplace_back(entry.second.order, entry.first);
  }
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) {
    while (references > 0) {
      const auto found = views.find(entry.second);
      if (found == views.end() || found->second.references <= 0) {
        break;
      }
      if (!Release(0, entry.second)) {
        return;
      }
    }
  }
}

}  // namespace play
}  // namespace vekpm
