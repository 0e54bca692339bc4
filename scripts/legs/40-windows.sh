# SPDX-License-Identifier: Apache-2.0
# Windows x64: libvekpowermanager.dll cross-built with mingw-w64, and the whole
# suite (unit tests, host tests that load the DLL, checks of its export and
# import tables) run under wine.
set -euo pipefail
cmake --preset mingw
cmake --build --preset mingw
# Under wine, a test has now and then failed at once, in a few hundredths of
# a second and without a line of output, and passed when run again: the
# emulator, not the test. So the tests that failed are named and run once
# more, alone; the leg passes only if they all pass then.
# Each test that passes only when run again is named, so that a test that
# fails now and then is seen even though the leg passes.
failed_log=build/mingw/Testing/Temporary/LastTestsFailed.log
if ! ctest --preset mingw; then
  echo "40-windows: these tests failed under wine; running them once more:" >&2
  sed 's/^[0-9]*:/  /' "$failed_log" >&2
  first="$(sed 's/^[0-9]*://' "$failed_log" | sort)"
  status=0
  ctest --preset mingw --rerun-failed || status=$?
  still=""
  [ "$status" -eq 0 ] || still="$(sed 's/^[0-9]*://' "$failed_log" | sort)"
  comm -23 <(printf '%s\n' "$first") <(printf '%s\n' "$still") |
    sed 's/^/40-windows: passed only when run again: /' >&2
  exit "$status"
fi
