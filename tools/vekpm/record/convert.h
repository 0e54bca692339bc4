// SPDX-License-Identifier: Apache-2.0
// The trace library's typed events (record_read.h) turned into vekpm's own
// (event.h), one at a time in record order: the one place that knows both.
// It names what the binary form numbers (views by manager, the host's
// callbacks by first use, exception kinds by their type), links each
// result to its call, and names the device of a client's call.
#ifndef VEK_TOOLS_VEKPM_RECORD_CONVERT_H_
#define VEK_TOOLS_VEKPM_RECORD_CONVERT_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "record_read.h"
#include "vekpm/event.h"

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

class RecordConverter {
 public:
  Event Convert(const vek_trace_record::Event& event);

 private:
  void Arguments(const vek_trace_record::Event& event, Event& out);
  struct Open {
    std::int64_t parent = -1;
    std::uint64_t key = 0;
    std::uint32_t manager = 0;
    // A client's call: whether its id was handed out.
    bool known = false;
  };
  void Call(const vek_trace_record::Event& event, Event& out);
  void Result(const vek_trace_record::Event& event, Event& out);
  void Outcome(const vek_trace_record::Event& event, const Open& call,
               Event& out);
  std::string CallbackName(std::uint64_t callback);
  // Client ids are a manager's own: a new manager numbers afresh.
  static std::uint64_t ClientKey(std::uint32_t manager, std::int32_t id) {
    return std::uint64_t{manager} << 32 | static_cast<std::uint32_t>(id);
  }

  std::unordered_map<std::uint64_t, int> callbacks;
  // The device key of every id a registration wrote, also of one that threw.
  std::unordered_map<std::uint64_t, std::uint64_t> clients;
  // The calls and callbacks not ended yet, by their seq.
  std::unordered_map<std::int64_t, Open> open;
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_RECORD_CONVERT_H_
