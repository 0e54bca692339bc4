#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the contention benchmarks in VEK_CONTENTION_PROCESSES separate
# processes (default 40), each running every one of them once, the module's
# and the plain implementation's in random order, VEK_BENCH_CONTENTION_MS
# each (default here 500), and prints the per-process comparison of
# throughput and fairness as a Markdown table (docs/performance.md).
# VEK_MODULE selects another build of the module, as for the benchmarks.
# Usage: scripts/contention-rounds.sh [extra benchmark flags] > results.md
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/lib/install.sh" "$root/scripts/build.packages" \
  "$root/scripts/legs/50-bench.packages" >&2
cmake --preset bench >/dev/null
cmake --build --preset bench --target vek_bench >&2
bench="$root/build/bench/bench/vek_bench"
out="$root/build/bench/contention"
rm -rf "$out"
mkdir -p "$out"
results=()
for process in $(seq "${VEK_CONTENTION_PROCESSES:-40}"); do
  VEK_BENCH_CONTENTION_MS="${VEK_BENCH_CONTENTION_MS:-500}" "$bench" \
    --benchmark_filter='^(Plain_)?Contention' --benchmark_repetitions=1 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out_format=json --benchmark_out="$out/process-$process.json" \
    "$@" >/dev/null
  results+=("$out/process-$process.json")
done
/usr/bin/python3 "$root/scripts/contention_rounds.py" "${results[@]}"
