# SPDX-License-Identifier: Apache-2.0
# The benchmarks, built in the bench preset and run once briefly, so that
# they keep building and running. Timings are printed, never judged.
set -euo pipefail
cmake --preset bench >/dev/null
cmake --build --preset bench --target vek_bench
build/bench/bench/vek_bench --benchmark_min_time=0.01
