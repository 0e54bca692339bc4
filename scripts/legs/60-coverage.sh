# SPDX-License-Identifier: Apache-2.0
# GCC build with coverage; the whole suite, then a report of src/ that fails
# below 100% of lines or 95% of branches (branches that only throw, and those
# the compiler proves unreachable, are not counted).
# The sources are compiled twice: with the test seams for the unit, model and
# fault-injection tests, and without them for the shipped library. The two
# copies number their branches differently, and gcovr cannot merge them, so
# the report reads the copy with the test seams, which every unit runs in.
set -euo pipefail
root="$(pwd)"
find build/coverage -name '*.gcda' -delete 2>/dev/null || true
cmake --workflow --preset coverage
gcovr --root "$root" --filter "$root/src/" --object-directory build/coverage \
  --exclude-directories "$root/build/coverage/CMakeFiles" \
  --exclude-directories "$root/build/coverage/src/CMakeFiles/vek_module_objects.dir" \
  --exclude-throw-branches --exclude-unreachable-branches \
  --print-summary --txt build/coverage/coverage.txt \
  --fail-under-line 100 --fail-under-branch 95 \
  build/coverage
