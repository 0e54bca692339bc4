// SPDX-License-Identifier: Apache-2.0
// The churn test's global operator new and delete: each block carries a tag
// saying whether it was allocated while the thread was inside a module call.
// In a file of its own so that the compiler, seeing neither operator inline,
// does not take the tag read before the block for an access out of bounds.
#include "host/module_blocks.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(VEK_HOST_SEES_MODULE_BLOCKS)

thread_local bool vek_host::callingModule = false;
std::atomic<long> vek_host::liveModuleBlocks{0};

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kModuleTag = 0x4D4F44;
constexpr std::size_t kHostTag = 0x484F5354;

}  // namespace

void* operator new(std::size_t size) {
  char* raw = static_cast<char*>(std::malloc(size + kHeader));
  if (raw == nullptr) {
    throw std::bad_alloc();
  }
  const bool module = vek_host::callingModule;
  *reinterpret_cast<std::size_t*>(raw) = module ? kModuleTag : kHostTag;
  if (module) {
    vek_host::liveModuleBlocks.fetch_add(1);
  }
  return raw + kHeader;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  char* raw = static_cast<char*>(block) - kHeader;
  if (*reinterpret_cast<std::size_t*>(raw) == kModuleTag) {
    vek_host::liveModuleBlocks.fetch_sub(1);
  }
  std::free(raw);
}

void operator delete(void* block, std::size_t) noexcept {
  ::operator delete(block);
}
#endif
