#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the module and runs every test leg: scripts/legs/NN-name.sh, in
# order, or only the leg named (scripts/test.sh LEG). Installs first what the
# build needs (scripts/build.packages) and what the legs that run need
# (scripts/legs/NN-name.packages). Each leg builds into build/<preset> and
# fails the run on any failure.
# VEK_JOBS sets the build parallelism (default: the number of cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

only="${1:-}"
legs=()
lists=("$root/scripts/build.packages")
for leg in "$root"/scripts/legs/[0-9]*.sh; do
  name="$(basename "$leg" .sh)"
  if [ -n "$only" ] && [ "${name#*-}" != "$only" ]; then
    continue
  fi
  legs+=("$leg")
  if [ -e "${leg%.sh}.packages" ]; then
    lists+=("${leg%.sh}.packages")
  fi
done
if [ "${#legs[@]}" -eq 0 ]; then
  echo "no leg named '$only'" >&2
  exit 2
fi
"$root/scripts/lib/install.sh" "${lists[@]}"

export VEK_JOBS="${VEK_JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$VEK_JOBS"
export CTEST_PARALLEL_LEVEL="$VEK_JOBS"

logs="$root/build/legs"
mkdir -p "$logs"
passed=0
for leg in "${legs[@]}"; do
  name="$(basename "$leg" .sh)"
  echo "==== leg $name"
  start=$SECONDS
  bash "$leg" 2>&1 | tee "$logs/$name.log"
  echo "==== leg $name passed in $((SECONDS - start)) s"
  # Every test CTest ran in the leg; a leg fails on any failed test above.
  count="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' \
    "$logs/$name.log" | awk '{sum += $1} END {print sum + 0}')"
  passed=$((passed + count))
done
echo "==== all ${#legs[@]} legs passed"
echo "tests: $passed passed, 0 failed"
