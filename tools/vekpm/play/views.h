// SPDX-License-Identifier: Apache-2.0
// The views and the clients a script holds by name, and the references it
// holds through the views on the one shared manager.
#ifndef VEK_TOOLS_VEKPM_PLAY_VIEWS_H_
#define VEK_TOOLS_VEKPM_PLAY_VIEWS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vek/interfaces.h"
#include "vekpm/event.h"
#include "vekpm/scenario/scenario.h"

namespace vekpm {
namespace play {

// The module broke its contract where the script relies on it (a view
// handed out as null with STATUS_OK): the play stops, as at a failed
// expectation, not as at a script error.
class ModuleFault : public ScriptError {
 public:
  using ScriptError::ScriptError;
};

enum class ViewKind { kClient, kProvider, kSystem, kAddRef, kOther };

inline const char* KindName(ViewKind kind) {
  const char* const names[] = {"client", "provider", "system", "addref",
                               "other"};
  return names[static_cast<int>(kind)];
}

inline ViewKind KindOf(InterfaceId id) {
  return id == INTERFACE_CLIENT || id == INTERFACE_CLIENT_ALIAS ||
                 id == INTERFACE_BASE
             ? ViewKind::kClient
         : id == INTERFACE_PROVIDER    ? ViewKind::kProvider
         : id == INTERFACE_POWER_STATE ? ViewKind::kSystem
         : id == INTERFACE_ADDREF      ? ViewKind::kAddRef
                                       : ViewKind::kOther;
}

struct View {
  void* pointer = nullptr;
  ViewKind kind = ViewKind::kOther;
  // The references obtained through this view that the script still holds.
  int references = 0;
  // The order views were bound in: leftovers go back in that order.
  int order = 0;
  // For a reference-count view, the view it was looked up through: it has
  // no Release, so the references it adds are given back through that one.
  std::string origin;

  VEKBase* Base() const {
    switch (kind) {
      case ViewKind::kClient:
        return static_cast<VEKPowerStateServiceClient*>(pointer);
      case ViewKind::kProvider:
        return static_cast<VEKPowerStateServiceProvider*>(pointer);
      case ViewKind::kSystem:
        return static_cast<VEKPowerState*>(pointer);
      default:
        return static_cast<VEKBase*>(pointer);
    }
  }
};

class Views {
 public:
  // The view named `name`, which must be of `kind` unless that is kOther;
  // a ScriptError (a ModuleFault for a view handed out as null) says why
  // there is none, for `operation` on `line`.
  const View& Find(int line, const std::string& name, ViewKind kind,
                   const char* operation) const {
    const auto found = views.find(name);
    if (found != views.end()) {
      if (kind != ViewKind::kOther && found->second.kind != kind) {
        throw ScriptError(line, "'" + name + "' is a " +
                                    ViewKindText(KindName(found->second.kind)) +
                                    "; " + operation + " needs a " +
                                    ViewKindText(KindName(kind)));
      }
      return found->second;
    }
    const auto gone = released.find(name);
    if (gone != released.end()) {
      throw ScriptError(line, "view '" + name +
                                  "' is gone: the last reference was given "
                                  "back on line " +
                                  std::to_string(gone->second) +
                                  "; expected a view obtained since");
    }
    const auto null = nulls.find(name);
    if (null != nulls.end()) {
      throw ModuleFault(line, "view '" + name +
                                  "' is null: MakeInstance on line " +
                                  std::to_string(null->second) +
                                  " returned STATUS_OK and wrote null, against "
                                  "the module's contract");
    }
    throw ScriptError(line, "no view named '" + name +
                                "'; expected a name bound by an earlier "
                                "successful obtain or lookup");
  }

  // A view that is no reference-count view, which has no `method`.
  const View& FindBase(int line, const std::string& name, const char* operation,
                       const char* method) const {
    const View& view = Find(line, name, ViewKind::kOther, operation);
    if (view.kind == ViewKind::kAddRef) {
      throw ScriptError(line, "'" + name +
                                  "' is a reference-count view, which has no " +
                                  method + "; expected another view");
    }
    return view;
  }

  // The name of a bound view that is `pointer` seen as `kind`, if any.
  std::optional<std::string> NameOf(void* pointer, ViewKind kind) const {
    for (const auto& entry : views) {
      if (entry.second.pointer == pointer && entry.second.kind == kind) {
        return entry.first;
      }
    }
    return std::nullopt;
  }

  // Binds `name` to a view. Every view is one of the one shared manager, so
  // references held through a name stay with it when it is bound again;
  // a reference-count view has no Release and leaves them to its origin.
  void Bind(const std::string& name, void* pointer, ViewKind kind,
            int added = 0, const std::string& origin = "") {
    int held = views[name].references + added;
    if (kind == ViewKind::kAddRef && held > 0) {
      views[origin].references += held;
      held = 0;
    }
    views[name] = View{pointer, kind, held, ++bindings, origin};
    released.erase(name);
    nulls.erase(name);
  }

  // An obtain that bound `name` to a view: one reference more, held through
  // it. Returns the references held.
  int Obtained(const std::string& name, void* pointer, ViewKind kind) {
    Bind(name, pointer, kind, 1);
    return ++references;
  }

  // An obtain that returned STATUS_OK and wrote null, on `line`.
  void Null(const std::string& name, int line) { nulls[name] = line; }

  // An AddRef through the reference-count view `name`.
  int Added(const std::string& name) {
    const std::string& origin = views.at(name).origin;
    ++views[origin.empty() ? name : origin].references;
    return ++references;
  }

  // A Release through `name` on `line` (0: the run's end) returned.
  // Returns the references left; with none, every view is gone.
  int Released(int line, const std::string& name) {
    --references;
    int& held = views[name].references;
    if (held > 0) {
      --held;
    } else {
      // Taken from another view that holds one.
      for (auto& entry : views) {
        if (entry.first != name && entry.second.references > 0) {
          --entry.second.references;
          break;
        }
      }
    }
    if (references == 0) {
      // The script held every reference: this was the last one, and every
      // view it had now points at a destroyed manager.
      for (const auto& entry : views) {
        released[entry.first] = line;
      }
      views.clear();
    }
    return references;
  }

  // The view the next reference still held goes back through at the run's
  // end: each goes back through the view it was obtained through, in the
  // order the views were bound.
  std::optional<std::string> Leftover() const {
    const std::pair<const std::string, View>* first = nullptr;
    for (const auto& entry : views) {
      if (references > 0 && entry.second.references > 0 &&
          (first == nullptr || entry.second.order < first->second.order)) {
        first = &entry;
      }
    }
    return first ? std::optional<std::string>(first->first) : std::nullopt;
  }

 private:
  std::map<std::string, View> views;
  int bindings = 0;
  // Views that went with the last reference, and the line it happened on.
  std::map<std::string, int> released;
  // Names whose obtain returned STATUS_OK with a null view, by its line.
  std::map<std::string, int> nulls;
  // References the script holds on the shared manager.
  int references = 0;
};

// The client ids registrations handed out.
class Clients {
 public:
  // A registration wrote `id` for `device`, bound to `name` unless empty.
  void Registered(const std::string& name, std::int32_t id, Device device) {
    devices[id] = device;
    if (!name.empty()) {
      ids[name] = id;
    }
  }

  // The id `client` names, for a call on `line`.
  std::int32_t Id(int line, const ClientRef& client) const {
    if (client.name.empty()) {
      return client.id;
    }
    const auto found = ids.find(client.name);
    if (found == ids.end()) {
      throw ScriptError(line, "no client named '" + client.name +
                                  "'; expected a name bound by an earlier "
                                  "register ... as " +
                                  client.name);
    }
    return found->second;
  }

  // The device `id` was registered for, if any.
  std::optional<Device> DeviceOf(std::int32_t id) const {
    const auto found = devices.find(id);
    return found == devices.end() ? std::nullopt
                                  : std::optional<Device>(found->second);
  }

 private:
  std::map<std::string, std::int32_t> ids;
  std::map<std::int32_t, Device> devices;
};

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_VIEWS_H_
