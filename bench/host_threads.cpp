// SPDX-License-Identifier: Apache-2.0
// A host process runs threads of its own, and the C library's locks take a
// cheaper path (no atomic instructions) in a process that has never started
// a second thread. So that every benchmark, single-threaded ones included,
// measures the locks as a host meets them, the benchmark binaries start and
// join one thread before anything is measured.
#include <thread>

namespace vek_bench {
namespace {

const bool startedAThread = [] {
  std::thread([] {}).join();
  return true;
}();

}  // namespace
}  // namespace vek_bench
