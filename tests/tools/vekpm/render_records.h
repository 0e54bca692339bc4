// SPDX-License-Identifier: Apache-2.0
// A record through one of vekpm's record renderers, its events in record
// order, each result with the call it ends, as the record commands feed it.
#ifndef VEK_TESTS_TOOLS_VEKPM_RENDER_RECORDS_H_
#define VEK_TESTS_TOOLS_VEKPM_RENDER_RECORDS_H_

#include <cstddef>
#include <sstream>
#include <string>

#include "vekpm/record/record.h"
#include "vekpm/render/record_render.h"

namespace vekpm_test {

inline std::string RenderRecord(const std::string& format,
                                const vekpm::Record& record,
                                const vekpm::RenderSettings& settings) {
  std::ostringstream out;
  const auto renderer = vekpm::MakeRecordRenderer(format, settings, out);
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    const std::ptrdiff_t call = record.callOf[i];
    renderer->Add(
        record.events[i],
        call >= 0 ? &record.events[static_cast<std::size_t>(call)] : nullptr);
  }
  renderer->Finish();
  return out.str();
}

}  // namespace vekpm_test

#endif  // VEK_TESTS_TOOLS_VEKPM_RENDER_RECORDS_H_
