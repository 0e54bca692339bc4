# SPDX-License-Identifier: Apache-2.0
# The benchmarks, built in the bench preset and run once briefly, so that
# they keep building and running. Timings are printed, never judged. The
# growth benchmarks stop at VEK_BENCH_MAX_N devices and each contention run
# lasts VEK_BENCH_CONTENTION_MS; both are kept small here.
set -euo pipefail
cmake --preset bench >/dev/null
cmake --build --preset bench --target vek_bench
VEK_BENCH_MAX_N="${VEK_BENCH_MAX_N:-10000}" \
  VEK_BENCH_CONTENTION_MS="${VEK_BENCH_CONTENTION_MS:-20}" \
  build/bench/bench/vek_bench --benchmark_min_time=0.01
# The process-by-process comparison of the contention runs, on two
# processes, so that it keeps working.
VEK_CONTENTION_PROCESSES=2 VEK_BENCH_CONTENTION_MS=20 scripts/contention-rounds.sh
# The contention grid, one short process, so that it keeps working.
VEK_CONTENTION_PROCESSES=1 VEK_CONTENTION_MS="${VEK_CONTENTION_MS:-5}" \
  scripts/contention-grid.sh
cmake --build --preset bench --target vek_trace_bench
build/bench/bench/vek_trace_bench --benchmark_min_time=0.01
# vekpm on large records: time and peak memory against events, devices,
# threads and nesting depth, beside reading the bytes.
cmake --build --preset bench --target vekpm vekpowermanager vekpowermanager-trace
python3 bench/vekpm_bench.py build/bench/tools/vekpm \
  build/bench/src/libvekpowermanager-trace.so \
  build/bench/src/libvekpowermanager.so build/bench/vekpm-bench
# vekpm stats on records of growing size, beside the floor and the whole
# record in memory; VEK_BENCH_STATS_EVENTS sets the largest (default 400,000).
cmake --build --preset bench --target vek_stats_bench
build/bench/bench/vek_stats_bench
