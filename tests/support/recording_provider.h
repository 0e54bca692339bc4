// SPDX-License-Identifier: Apache-2.0
// A hand-written provider that records every call the module makes on it.
#ifndef VEK_TESTS_SUPPORT_RECORDING_PROVIDER_H_
#define VEK_TESTS_SUPPORT_RECORDING_PROVIDER_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "vek/interfaces.h"

namespace vek_test {

// The exception a throwing provider raises.
struct ProviderFailure : std::runtime_error {
  ProviderFailure() : std::runtime_error("provider failure") {}
};

class RecordingProvider : public PowerStateCallback {
 public:
  // Tests derive from it and keep it in containers; the module calls only
  // the two operations above, whose slots come first.
  virtual ~RecordingProvider() = default;

  // What QueryState writes and returns; `writes` false breaks the contract
  // by returning without writing.
  std::int32_t reportedState = 0;
  Status reportedStatus = STATUS_OK;
  bool writes = true;
  bool throwOnChange = false;
  bool throwOnQuery = false;
  // Runs inside OnStateChanged, before it records or throws.
  std::function<void(std::int32_t)> onChange;
  // Runs inside QueryState.
  std::function<void()> onQuery;

  std::vector<std::int32_t> told;
  int queries = 0;

  void OnStateChanged(std::int32_t state) override {
    told.push_back(state);
    if (onChange) {
      onChange(state);
    }
    if (throwOnChange) {
      throw ProviderFailure();
    }
  }

  Status QueryState(std::int32_t* state) override {
    ++queries;
    if (onQuery) {
      onQuery();
    }
    if (throwOnQuery) {
      throw ProviderFailure();
    }
    if (writes) {
      *state = reportedState;
    }
    return reportedStatus;
  }
};

}  // namespace vek_test

#endif  // VEK_TESTS_SUPPORT_RECORDING_PROVIDER_H_
