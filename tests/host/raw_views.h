// SPDX-License-Identifier: Apache-2.0
// What a host knows of the module: a library file (loaded with the shared
// loader, loader/module_library.h), one exported data symbol, and the
// positions of operations in each view's table. Nothing here uses the
// project's interface classes, so a slot moved in the headers is caught.
#ifndef VEK_TESTS_HOST_RAW_VIEWS_H_
#define VEK_TESTS_HOST_RAW_VIEWS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vek_host {

// Calls the operation in `slot` of the view's table, as a caller built with
// any compiler of the platform does: the view is the first argument.
template <class R, class... A>
R CallSlot(void* view, std::size_t slot, A... args) {
  using Function = R (*)(void*, A...);
  void* const* table = *static_cast<void* const* const*>(view);
  return reinterpret_cast<Function>(table[slot])(view, args...);
}

// Slot positions, by view.
enum BaseSlot : std::size_t { kLookupInterface = 0, kRelease = 1 };
enum ClientSlot : std::size_t {
  kRegisterWithState = 2,
  kRegister = 3,
  kClearRequest = 4,
  kSetRequest = 5,
  kGetDeviceState = 6,
};
enum ProviderSlot : std::size_t { kAttachProvider = 2, kDetachProvider = 3 };
enum SystemSlot : std::size_t { kGetOverallState = 2, kSetSystemState = 3 };
enum AddRefSlot : std::size_t { kAddRef = 0 };

constexpr std::uint32_t kPWMC = 0x434D5750;
constexpr std::uint32_t kPWMT = 0x544D5750;
constexpr std::uint32_t kPWMP = 0x504D5750;
constexpr std::uint32_t kPWMG = 0x474D5750;
constexpr std::uint32_t kBASS = 0x53534142;

using MakeInstance = std::int32_t (*)(void*, void*, void*, void*, std::uint32_t,
                                      void**);

// A provider callback laid out by hand: a pointer to a table of two
// operations, OnStateChanged then QueryState.
struct RawProvider {
  void* const* table;
  std::vector<std::int32_t> told;
  std::int32_t reportedState = 0;
  std::int32_t reportedStatus = 0;
  int queries = 0;

  RawProvider();
};

inline void RawOnStateChanged(RawProvider* self, std::int32_t state) {
  self->told.push_back(state);
}
inline std::int32_t RawQueryState(RawProvider* self, std::int32_t* state) {
  ++self->queries;
  *state = self->reportedState;
  return self->reportedStatus;
}
inline void* const kRawProviderTable[] = {
    reinterpret_cast<void*>(&RawOnStateChanged),
    reinterpret_cast<void*>(&RawQueryState)};
inline RawProvider::RawProvider() : table(kRawProviderTable) {}

}  // namespace vek_host

#endif  // VEK_TESTS_HOST_RAW_VIEWS_H_
