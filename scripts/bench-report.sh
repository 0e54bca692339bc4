#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks in the bench preset, runs them all with JSON output
# (7 repetitions in random order; the fastest repetition of each counts),
# prints each result with its ratio to its floor as Markdown and draws
# docs/performance.png: cost per device against the number of devices, and
# aggregate cost per call against the number of threads.
# Usage: scripts/bench-report.sh [extra benchmark flags] > results.md
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# The plot needs Debian's matplotlib, for Debian's own interpreter.
"$root/scripts/lib/install.sh" "$root/scripts/build.packages" \
  "$root/scripts/legs/50-bench.packages" "$root/scripts/bench-report.packages" >&2
cmake --preset bench >/dev/null
cmake --build --preset bench --target vek_bench >&2
results="$root/build/bench/bench-results.json"
"$root/build/bench/bench/vek_bench" \
  --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 \
  --benchmark_out="$results" --benchmark_out_format=json "$@" >&2
/usr/bin/python3 "$root/scripts/bench_report.py" "$results" \
  "$root/docs/performance.png"
