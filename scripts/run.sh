#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the module and the host tool, then lets the tool load the library
# just built: describe its descriptor table and play a typical request.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
cmake --preset default >/dev/null
cmake --build --preset default --target vekpowermanager vekpm
library="$root/build/default/src/libvekpowermanager.so"
"$root/build/default/tools/vekpm" describe "$library"
"$root/build/default/tools/vekpm" run "$library"
