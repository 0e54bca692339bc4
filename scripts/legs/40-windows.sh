# SPDX-License-Identifier: Apache-2.0
# Windows x64: libvekpowermanager.dll cross-built with mingw-w64, and the whole
# suite (unit tests, host tests that load the DLL, checks of its export and
# import tables) run under wine.
set -euo pipefail
cmake --preset mingw
cmake --build --preset mingw
# Under wine, a test has now and then failed at once, in a few hundredths of
# a second and without a line of output, and passed when run again: the
# emulator, not the test. So a failed run is followed by a second run of the
# whole suite, and the leg passes only if that one passes.
if ! ctest --preset mingw; then
  echo "40-windows: a test failed under wine; running the suite once more" >&2
  ctest --preset mingw
fi
