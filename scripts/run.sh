#!/usr/bin/env bash
# Builds the module and the host tool, then points the tool at the library
# just built: describe reads its descriptor table from the file, run loads it
# and plays a typical request.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
cmake --preset default >/dev/null
cmake --build --preset default --target vekpowermanager vekpm
library="$root/build/default/src/libvekpowermanager.so"
"$root/build/default/tools/vekpm" describe "$library"
"$root/build/default/tools/vekpm" run "$library"
