# SPDX-License-Identifier: Apache-2.0
# Exhaustive small-scope checking of the manager against the reference model:
# every sequence of VEK_EXHAUSTIVE_DEPTH calls (default 5) over the small
# domain of tests/model/exhaustive.h, compared after every call, in the
# optimised GCC build. The sequences are split over VEK_EXHAUSTIVE_JOBS
# processes (default VEK_JOBS, else 2). A difference fails the leg and prints
# the sequence that caused it; at the end the depth and the number of
# sequences are printed.
set -euo pipefail
depth="${VEK_EXHAUSTIVE_DEPTH:-5}"
jobs="${VEK_EXHAUSTIVE_JOBS:-${VEK_JOBS:-2}}"
cmake --preset default >/dev/null
cmake --build --preset default --target vek_exhaustive
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
pids=()
for ((shard = 0; shard < jobs; shard++)); do
  build/default/tests/model/vek_exhaustive "$depth" "$shard" "$jobs" \
    >"$out/$shard.out" 2>"$out/$shard.err" &
  pids+=("$!")
done
failed=0
for ((shard = 0; shard < jobs; shard++)); do
  if ! wait "${pids[$shard]}"; then
    echo "shard $shard of $jobs failed:"
    cat "$out/$shard.err"
    failed=1
  fi
done
[ "$failed" -eq 0 ]
cat "$out"/*.out
awk '{sequences += $7; calls += $9}
     END {printf "exhaustive: depth %d, %d sequences, %d calls, all agree with the model\n",
          '"$depth"', sequences, calls}' "$out"/*.out
