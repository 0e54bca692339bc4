// SPDX-License-Identifier: Apache-2.0
// The soak test's checks: each one counted, each one that does not hold
// reported with what the calling thread is doing (the first 20 of a phase).
#ifndef VEK_TESTS_STRESS_SOAK_CHECKS_H_
#define VEK_TESTS_STRESS_SOAK_CHECKS_H_

#include <atomic>

namespace vek_soak {

class Checks {
 public:
  // Counts a check; reports it when it does not hold. Returns `holds`.
#if defined(__GNUC__)
  __attribute__((format(printf, 3, 4)))
#endif
  bool
  Expect(bool holds, const char* format, ...);

  // Starts the next phase (the run, then the final checks), each of which
  // reports its own first failures.
  void NewPhase() { reportedInPhase = 0; }

  long Count() const { return checks.load(); }
  long Failures() const { return failures.load(); }

 private:
  std::atomic<long> checks{0};
  std::atomic<long> failures{0};
  std::atomic<long> reportedInPhase{0};
};

}  // namespace vek_soak

#endif  // VEK_TESTS_STRESS_SOAK_CHECKS_H_
