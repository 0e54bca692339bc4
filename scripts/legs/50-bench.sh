# The benchmarks, built in the release preset and run once briefly, so that
# they keep building and running. Timings are printed, never judged.
set -euo pipefail
cmake --preset release >/dev/null
cmake --build --preset release --target vek_bench
build/release/bench/vek_bench --benchmark_min_time=0.01
cmake --build --preset release --target vek_trace_bench
build/release/bench/vek_trace_bench --benchmark_min_time=0.01
