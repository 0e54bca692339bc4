#!/usr/bin/env bash
# Builds the module and runs every test leg: scripts/legs/NN-name.sh, in
# order. Each leg builds into build/<preset> and fails the run on any failure.
# VEK_JOBS sets the build parallelism (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
export VEK_JOBS="${VEK_JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$VEK_JOBS"
export CTEST_PARALLEL_LEVEL="$VEK_JOBS"

only="${1:-}"
for leg in "$root"/scripts/legs/[0-9]*.sh; do
  name="$(basename "$leg" .sh)"
  if [ -n "$only" ] && [ "${name#*-}" != "$only" ]; then
    continue
  fi
  echo "==== leg $name"
  start=$SECONDS
  bash "$leg"
  echo "==== leg $name passed in $((SECONDS - start)) s"
done
echo "==== all legs passed"
