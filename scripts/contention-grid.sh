#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the contention grid (bench/contention_grid.cpp) in
# VEK_CONTENTION_PROCESSES separate processes (default 5), each running the
# whole grid VEK_CONTENTION_ROUNDS times (default 1) for VEK_CONTENTION_MS a
# run (default here 100), and prints the medians as a Markdown table
# (docs/performance.md). VEK_MODULE and VEK_BEFORE_MODULE select builds of
# the module, as for the benchmarks.
# Usage: scripts/contention-grid.sh > results.md
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/lib/install.sh" "$root/scripts/build.packages" \
  "$root/scripts/legs/50-bench.packages" >&2
cmake --preset bench >/dev/null
cmake --build --preset bench --target vek_contention_grid >&2
out="$root/build/bench/contention-grid"
rm -rf "$out"
mkdir -p "$out"
results=()
for process in $(seq "${VEK_CONTENTION_PROCESSES:-5}"); do
  VEK_CONTENTION_MS="${VEK_CONTENTION_MS:-100}" \
    "$root/build/bench/bench/vek_contention_grid" >"$out/process-$process.tsv"
  results+=("$out/process-$process.tsv")
done
/usr/bin/python3 "$root/scripts/contention_grid.py" "${results[@]}"
