#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks in the bench preset, runs them all with JSON output
# (7 repetitions in random order, in VEK_BENCH_ROUNDS rounds, default 1; the
# fastest repetition of each single-thread benchmark counts, the median of a
# threaded one), prints the tables of docs/performance.md as Markdown and
# draws docs/performance.png.
# With VEK_BEFORE_MODULE=path/to/libvekpowermanager.so, each round also runs
# the module's own benchmarks on that build, alternating with the new one,
# and the tables show both; VEK_BEFORE_MAX_N caps its growth sizes (a build
# whose creation is linear in N takes hours at 10^6 devices).
# Usage: scripts/bench-report.sh [extra benchmark flags] > results.md
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# The plot needs Debian's matplotlib, for Debian's own interpreter.
"$root/scripts/lib/install.sh" "$root/scripts/build.packages" \
  "$root/scripts/legs/50-bench.packages" "$root/scripts/bench-report.packages" >&2
cmake --preset bench >/dev/null
cmake --build --preset bench --target vek_bench >&2
bench="$root/build/bench/bench/vek_bench"
out="$root/build/bench"
flags=(--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
  --benchmark_min_time=0.1 --benchmark_out_format=json)
after=()
before=()
for round in $(seq "${VEK_BENCH_ROUNDS:-1}"); do
  "$bench" "${flags[@]}" --benchmark_out="$out/bench-results-$round.json" \
    "$@" >&2
  after+=("$out/bench-results-$round.json")
  if [ -n "${VEK_BEFORE_MODULE:-}" ]; then
    VEK_MODULE="$VEK_BEFORE_MODULE" \
      VEK_BENCH_MAX_N="${VEK_BEFORE_MAX_N:-${VEK_BENCH_MAX_N:-1000000}}" \
      "$bench" "${flags[@]}" \
      --benchmark_filter='-^(Plain_|Floor_|Primitive_)' \
      --benchmark_out="$out/bench-before-$round.json" "$@" >&2
    before+=("$out/bench-before-$round.json")
  fi
done
/usr/bin/python3 "$root/scripts/bench_report.py" "$root/docs/performance.png" \
  "${after[@]}" ${before[@]:+--before "${before[@]}"}
