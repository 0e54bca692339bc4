#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks in the release preset, runs them all with JSON output
# (7 repetitions in random order; the fastest repetition of each counts),
# prints each result with its ratio to its floor as Markdown and draws
# docs/performance.png: cost per device against the number of devices, and
# aggregate cost per call against the number of threads.
# Usage: scripts/bench-report.sh [extra benchmark flags] > results.md
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh" >&2
# The plot needs Debian's matplotlib, for Debian's own interpreter.
if ! /usr/bin/python3 -c "import matplotlib" 2>/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends python3-matplotlib
fi
cmake --preset release >/dev/null
cmake --build --preset release --target vek_bench >&2
results="$root/build/release/bench-results.json"
"$root/build/release/bench/vek_bench" \
  --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.1 \
  --benchmark_out="$results" --benchmark_out_format=json "$@" >&2
/usr/bin/python3 "$root/scripts/bench_report.py" "$results" \
  "$root/docs/performance.png"
