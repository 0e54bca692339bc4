// SPDX-License-Identifier: Apache-2.0
// Durations summarised in fixed memory: the first kExact are kept and give
// exact quantiles; beyond them every duration is counted in a log-bucketed
// histogram (eight buckets per power of two, so a quantile is within 1/16
// of the true value), and the samples kept so far move into it. The count
// and the maximum stay exact.
#ifndef VEK_TOOLS_VEKPM_STATS_DURATIONS_H_
#define VEK_TOOLS_VEKPM_STATS_DURATIONS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vekpm {

struct DurationSummary {
  std::int64_t count = 0;
  std::int64_t p50 = 0;
  std::int64_t p99 = 0;
  std::int64_t max = 0;
  // Whether p50 and p99 are exact (kExact durations or fewer).
  bool exact = true;
};

class Durations {
 public:
  static constexpr std::size_t kExact = 256;
  static constexpr std::size_t kBuckets = 8 + 61 * 8;

  void Add(std::int64_t ns);
  // Quantiles by nearest rank: the smallest duration that at least that
  // share of the durations do not exceed.
  DurationSummary Summary() const;

 private:
  static std::size_t Bucket(std::uint64_t ns);
  // A bucket's middle, the estimate of every duration in it.
  static std::int64_t Middle(std::size_t bucket);
  std::int64_t Quantile(double share) const;

  std::int64_t count = 0;
  std::int64_t max = 0;
  mutable std::vector<std::int64_t> samples;
  std::vector<std::uint64_t> buckets;  // empty while samples are exact
};

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_STATS_DURATIONS_H_
