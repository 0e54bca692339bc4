// SPDX-License-Identifier: Apache-2.0
// The views a script holds by name, and what the last call did.
#ifndef VEK_TOOLS_VEKPM_PLAY_VIEWS_H_
#define VEK_TOOLS_VEKPM_PLAY_VIEWS_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vek/interfaces.h"
#include "vekpm/event.h"

namespace vekpm {
namespace play {

enum class ViewKind { kClient, kProvider, kSystem, kAddRef, kOther };

inline const char* KindName(ViewKind kind) {
  switch (kind) {
    case ViewKind::kClient:
      return "client";
    case ViewKind::kProvider:
      return "provider";
    case ViewKind::kSystem:
      return "system";
    case ViewKind::kAddRef:
      return "addref";
    default:
      return "other";
  }
}

inline std::string KindText(ViewKind kind) {
  return ViewKindText(KindName(kind));
}

inline ViewKind KindOf(InterfaceId id) {
  if (id == INTERFACE_CLIENT || id == INTERFACE_CLIENT_ALIAS ||
      id == INTERFACE_BASE) {
    return ViewKind::kClient;
  }
  if (id == INTERFACE_PROVIDER) return ViewKind::kProvider;
  if (id == INTERFACE_POWER_STATE) return ViewKind::kSystem;
  if (id == INTERFACE_ADDREF) return ViewKind::kAddRef;
  return ViewKind::kOther;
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
};

// What the last call did, for the expect lines after it.
struct Outcome {
  int line = 0;
  std::optional<Thrown> threw;
  bool hasStatus = false;
  Status status = STATUS_OK;
  bool hasValue = false;
  std::int32_t value = 0;
  // lookup, obtain: what was answered (null or a view's pointer).
  bool hasInstance = false;
  void* instance = nullptr;
  // addref
  bool hasCount = false;
  std::int32_t count = 0;
};

}  // namespace play
}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_PLAY_VIEWS_H_
