# SPDX-License-Identifier: Apache-2.0
# Windows x64: libvekpowermanager.dll cross-built with mingw-w64, and the whole
# suite (unit tests, host tests that load the DLL, checks of its export and
# import tables) run under wine.
set -euo pipefail
cmake --workflow --preset mingw
