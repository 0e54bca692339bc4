// SPDX-License-Identifier: Apache-2.0
#include "vekpm/stats/durations.h"

#include <algorithm>
#include <cmath>

namespace vekpm {

// Collects durations and answers quantiles, first from the samples themselves and later from a
// histogram. Add switches over once kExact samples are held, and whether buckets is empty tells
// the other methods which form is in use. Bucket and Middle must stay inverse in layout: 1000 goes
// to bucket 63, which covers 960 to 1023 and is estimated as 992.
std::size_t Durations::Bucket(std::uint64_t ns) {
  if (ns < 8) {
    return static_cast<std::size_t>(ns);
  }
  int top = 63;
  while ((ns >> top) == 0) {
    --top;
  }
  // The three bits below the top one choose the bucket in its octave.
  const std::size_t sub = static_cast<std::size_t>(ns >> (top - 3)) & 7;
  return 8 + static_cast<std::size_t>(top - 3) * 8 + sub;
}

std::int64_t Durations::Middle(std::size_t bucket) {
  if (bucket < 8) {
    return static_cast<std::int64_t>(bucket);
  }
  const std::size_t top = (bucket - 8) / 8 + 3;
  const std::uint64_t width = std::uint64_t{1} << (top - 3);
  const std::uint64_t low = (std::uint64_t{8} + (bucket - 8) % 8) * width;
  return static_cast<std::int64_t>(low + width / 2);
}

void Durations::Add(std::int64_t ns) {
  // A negative duration counts as 0, as Bucket takes an unsigned value.
  ns = std::max<std::int64_t>(ns, 0);
  ++count;
  max = std::max(max, ns);
  if (buckets.empty() && samples.size() < kExact) {
    samples.push_back(ns);
    return;
  }
  if (buckets.empty()) {
    buckets.assign(kBuckets, 0);
    for (const std::int64_t kept : samples) {
      ++buckets[Bucket(static_cast<std::uint64_t>(kept))];
    }
    samples.clear();
    samples.shrink_to_fit();
  }
  ++buckets[Bucket(static_cast<std::uint64_t>(ns))];
}

std::int64_t Durations::Quantile(double share) const {
  const auto rank = std::max<std::int64_t>(
      1,
      static_cast<std::int64_t>(std::ceil(share * static_cast<double>(count))));
  if (buckets.empty()) {
    // Relies on Summary having sorted the samples and ruled out an empty set.
    return samples[static_cast<std::size_t>(rank - 1)];
  }
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    seen += static_cast<std::int64_t>(buckets[i]);
    if (seen >= rank) {
      // A middle can lie above the largest duration seen, so it is capped.
      return std::min(Middle(i), max);
    }
  }
  return max;
}

DurationSummary Durations::Summary() const {
  DurationSummary summary;
  summary.count = count;
  summary.max = max;
  summary.exact = buckets.empty();
  if (count == 0) {
    return summary;
  }
  std::sort(samples.begin(), samples.end());
  summary.p50 = Quantile(0.5);
  summary.p99 = Quantile(0.99);
  return summary;
}

}  // namespace vekpm
