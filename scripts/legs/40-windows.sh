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
if ! ctest --preset mingw; then
  echo "40-windows: these tests failed under wine; running them once more:" >&2
  sed 's/^[0-9]*:/  /' build/mingw/Testing/Temporary/LastTestsFailed.log >&2
  ctest --preset mingw --rerun-failed
fi
