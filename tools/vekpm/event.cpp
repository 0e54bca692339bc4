// SPDX-License-Identifier: Apache-2.0
#include "vekpm/event.h"

#include <cstdint>
#include <string>
#include <tuple>

#include "vek/interfaces.h"

namespace vekpm {

namespace {

struct KindEntry {
  EventKind kind;
  const char* name;
};

const KindEntry kKinds[] = {
    {EventKind::kStart, "start"},       {EventKind::kCall, "call"},
    {EventKind::kCallback, "callback"}, {EventKind::kResult, "result"},
    {EventKind::kExpect, "expect"},     {EventKind::kNote, "note"},
    {EventKind::kProvider, "provider"}, {EventKind::kEnd, "end"},
    {EventKind::kField, "field"},       {EventKind::kError, "error"},
    {EventKind::kSummary, "summary"},   {EventKind::kLost, "lost"},
};

// The operations there are, after kNone.
constexpr std::size_t kOperations =
    static_cast<std::size_t>(Operation::kQueryState) + 1;

}  // namespace

const char* OperationName(Operation operation) {
  return vek_trace_record::OpName(operation);
}

bool OperationFromName(const std::string& name, Operation& operation) {
  for (std::size_t i = 1; i < kOperations; ++i) {
    if (name == OperationName(static_cast<Operation>(i))) {
      operation = static_cast<Operation>(i);
      return true;
    }
  }
  return false;
}

const char* KindName(EventKind kind) {
  for (const KindEntry& entry : kKinds) {
    if (entry.kind == kind) {
      return entry.name;
    }
  }
  return "note";
}

bool KindFromName(const std::string& name, EventKind& kind) {
  for (const KindEntry& entry : kKinds) {
    if (name == entry.name) {
      kind = entry.kind;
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
  if (viewKind == "addref") {
    return "reference-count view";
  }
  return "view of unknown kind";
}

namespace {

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

bool operator==(const Event& a, const Event& b) { return Tie(a) == Tie(b); }

std::int64_t EventStream::Emit(Event event) {
  event.seq = next++;
  for (EventSink* sink : sinks) {
    sink->Emit(event);
  }
  return event.seq;
}

bool EventStream::Good() const {
  for (const EventSink* sink : sinks) {
    if (!sink->Good()) {
      return false;
    }
  }
  return true;
}

}  // namespace vekpm
