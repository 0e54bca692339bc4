# SPDX-License-Identifier: Apache-2.0
# GCC build with ThreadSanitizer, every report fatal; the whole suite under it,
# stress test included. Address-space randomisation is turned off for the run
# where the tool allows it: the sanitizer's fixed memory layout clashes with
# the high randomisation of recent kernels.
set -euo pipefail
cmake --preset tsan >/dev/null
cmake --build --preset tsan
if setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R ctest --preset tsan
else
  ctest --preset tsan
fi
