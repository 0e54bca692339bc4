// SPDX-License-Identifier: Apache-2.0
#include "vekpm/event.h"

#include <cstdint>
#include <string>
#include <tuple>

#include "vek/interfaces.h"

namespace vekpm {

namespace {

// In the order of EventKind.
const char* const kKindNames[] = {"start",  "call",  "callback", "result",
                                  "expect", "note",  "provider", "end",
                                  "field",  "error", "lost",     "summary"};

auto Tie(const Event& e) {
  return std::tie(
      e.kind, e.seq, e.line, e.timeNs, e.thread, e.depth, e.parent, e.operation,
      e.view, e.args, e.device, e.provider, e.client, e.of, e.status, e.id,
      e.state, e.count, e.instanceWritten, e.instance, e.viewKind, e.bound,
      e.references, e.destroyed, e.threw, e.text, e.held, e.detail, e.settings,
      e.offset, e.name, e.value, e.expected, e.verdict, e.tool, e.command,
      e.version, e.library, e.pid, e.module, e.script, e.format, e.message,
      e.lostCount, e.overwritten, e.outcome, e.expectations, e.exitStatus);
}

}  // namespace

const char* OperationName(Operation operation) {
  return vek_trace_record::OpName(operation);
}

bool OperationFromName(const std::string& name, Operation& operation) {
  for (int i = 1; i <= static_cast<int>(Operation::kQueryState); ++i) {
    if (name == OperationName(static_cast<Operation>(i))) {
      operation = static_cast<Operation>(i);
      return true;
    }
  }
  return false;
}

const char* KindName(EventKind kind) {
  return kKindNames[static_cast<int>(kind)];
}

bool KindFromName(const std::string& name, EventKind& kind) {
  for (int i = 0; i <= static_cast<int>(EventKind::kSummary); ++i) {
    if (name == kKindNames[i]) {
      kind = static_cast<EventKind>(i);
      return true;
    }
  }
  return false;
}

std::string StatusText(std::int32_t status) {
  const char* name = ::StatusName(status);
  if (name == nullptr) {
    return "status " + std::to_string(status);
  }
  return status == 0 ? std::string(name)
                     : name + (" (" + std::to_string(status) + ")");
}

std::string ViewKindText(const std::string& viewKind) {
  if (viewKind == "client" || viewKind == "provider" || viewKind == "system") {
    return viewKind + " view";
  }
  return viewKind == "addref" ? "reference-count view" : "view of unknown kind";
}

bool operator==(const Event& a, const Event& b) { return Tie(a) == Tie(b); }

}  // namespace vekpm
