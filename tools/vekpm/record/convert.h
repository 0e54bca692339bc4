// SPDX-License-Identifier: Apache-2.0
// The trace library's typed events (record_read.h) turned into vekpm's own
// (event.h), one at a time in record order: the one place that knows both.
// It names what the binary form numbers (views by manager, the host's
// callbacks by first use, exception kinds by their type), links each
// result to its call, and names the device of a client's call.
#ifndef VEK_TOOLS_VEKPM_RECORD_CONVERT_H_
#define VEK_TOOLS_VEKPM_RECORD_CONVERT_H_

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "record_read.h"
#include "vekpm/event.h"
#include "vekpm/record/record.h"

namespace vekpm {

// The out pointer an operation takes: its argument's name and the text
// vekpm run gives a pointer it passes ("&instance", "&id", "&state").
struct OutPointer {
  const char* argument = nullptr;
  const char* text = nullptr;
};
OutPointer OutPointerOf(Operation operation);

// The name an expect line uses for a C++ exception type, as vekpm run
// names what it catches ("system_error", "provider-failure", ...).
std::string ThrownKind(const std::string& type);

// Keeps the calls still open (OpenCalls), so that a converted event is
// complete as OpenCalls completes it.
class RecordConverter {
 public:
  Event Convert(const vek_trace_record::Event& event);
  // The call or callback the result converted last ended, valid until the
  // next Convert, or null.
  const Event* Ended() const { return ended; }

 private:
  void Arguments(const vek_trace_record::Event& event, Event& out);
  void Call(const vek_trace_record::Event& event, Event& out);
  void Result(const vek_trace_record::Event& event, Event& out);
  void Outcome(const vek_trace_record::Event& event, const Event* call,
               Event& out);
  std::string CallbackName(std::uint64_t callback);
  std::unordered_map<std::uint64_t, int> callbacks;
  // The device key of every id a registration wrote, also of one that threw,
  // by the client view it came through: ids are a manager's own, and the
  // view's name says its manager.
  std::map<std::pair<std::string, std::int32_t>, std::uint64_t> clients;
  OpenCalls calls;
  const Event* ended = nullptr;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_CONVERT_H_
