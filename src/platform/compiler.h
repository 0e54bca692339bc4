// SPDX-License-Identifier: Apache-2.0
// What the module asks of its compilers beyond C++17: inlining hints for the
// hot paths, the export of the descriptor table, one bit instruction and
// the processor's hint for a waiting loop.
#ifndef VEK_SRC_PLATFORM_COMPILER_H_
#define VEK_SRC_PLATFORM_COMPILER_H_

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// VEK_FLATTEN inlines every call inside a function whose callee is visible
// (across files in a build linked as one unit), so a client call runs its
// record's and table's common path inline. VEK_NOINLINE keeps a rare, large
// path out of its callers, so inlining those stays cheap. The platform's own
// compiler has no flatten.
#if defined(__GNUC__) || defined(__clang__)
#define VEK_FLATTEN __attribute__((flatten))
#define VEK_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define VEK_FLATTEN
#define VEK_NOINLINE __declspec(noinline)
#else
#define VEK_FLATTEN
#define VEK_NOINLINE
#endif

// The descriptor table is the one symbol the module exports. On Windows the
// linker exports it under its decorated name (src/CMakeLists.txt), so the
// declaration carries nothing; on ELF it has default visibility, and a
// version script hides everything else.
#if defined(_WIN32)
#define VEK_EXPORT_DATA
#else
#define VEK_EXPORT_DATA __attribute__((visibility("default")))
#endif

namespace vek {

// Tells the processor that the thread is waiting in a loop for another one,
// so that it yields the core's shared resources meanwhile.
inline void CpuRelax() noexcept {
#if defined(_MSC_VER) && !defined(__clang__) && \
    (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The position of the highest set bit of a non-zero value.
inline unsigned FloorLog2(std::uint32_t value) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index = 0;
  _BitScanReverse(&index, value);
  return static_cast<unsigned>(index);
#else
  return 31u - static_cast<unsigned>(__builtin_clz(value));
#endif
}

}  // namespace vek

#endif  // VEK_SRC_PLATFORM_COMPILER_H_
