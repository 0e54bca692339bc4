# SPDX-License-Identifier: Apache-2.0
# The soak test of the built library (tests/stress/soak), run for longer than in the
# ordinary legs: in the GCC build for VEK_SOAK_SECONDS (default 60), and for
# VEK_SOAK_SHORT_SECONDS (default 30) with allocations failing at random, in
# the ASan+UBSan build (plain and with failing allocations), the TSan build
# and the Windows DLL under wine. It reuses the build trees of the earlier
# legs (build/default, build/asan, build/tsan, build/mingw) and configures
# only those that are missing, building no more than the module and the soak
# programs. The figures of every run are printed at the end.
set -euo pipefail
long="${VEK_SOAK_SECONDS:-60}"
short="${VEK_SOAK_SHORT_SECONDS:-30}"
figures="$(mktemp)"
trap 'rm -f "$figures"' EXIT

prepare() {
  local preset="$1"
  shift
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" --target "$@"
}

# Runs one soak program; its last line holds the figures.
soak() {
  local log
  log="$(mktemp)"
  if ! "$@" 2>&1 | tee "$log"; then
    rm -f "$log"
    echo "soak failed: $*" >&2
    exit 1
  fi
  grep '^soak figures:' "$log" >>"$figures"
  rm -f "$log"
}

prepare default vek_soak vek_soak_failing_allocations
soak build/default/tests/stress/soak/vek_soak --seconds "$long"
soak build/default/tests/stress/soak/vek_soak_failing_allocations --seconds "$short"

prepare asan vek_soak vek_soak_failing_allocations
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
soak build/asan/tests/stress/soak/vek_soak --seconds "$short"
soak build/asan/tests/stress/soak/vek_soak_failing_allocations --seconds "$short"

# Callbacks that call back for other devices take device locks in either
# order under the manager lock, which the suppression file explains.
prepare tsan vek_soak
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/stress/reliability/tsan.supp"
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi
soak "${norandom[@]}" build/tsan/tests/stress/soak/vek_soak --seconds "$short"

prepare mingw vek_soak
# The program imports the compiler's runtime DLLs: wine looks for them in
# the compiler's folders, as the mingw build's own tests do.
runtime=()
for dll in libstdc++-6.dll libwinpthread-1.dll; do
  found="$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")"
  if [ "${found#/}" != "$found" ]; then
    runtime+=(--path "$(dirname "$(realpath "$found")")")
  fi
done
soak cmake/wine-run.sh "$(pwd)/build/mingw/wine" "${runtime[@]}" \
  build/mingw/tests/stress/soak/vek_soak.exe --seconds "$short"

echo "==== soak figures"
cat "$figures"
