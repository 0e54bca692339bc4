#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the module and the host tool (release build, no tests), then points
# the tool at the library just built: describe reads its descriptor table from
# the file, run loads it and plays a typical request. Installs only the
# packages the build needs (scripts/build.packages).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/lib/install.sh" "$root/scripts/build.packages"
cmake --preset release >/dev/null
cmake --build --preset release
# Paths from the repository's root, which every command below starts from.
library=build/release/src/libvekpowermanager.so
vekpm=build/release/tools/vekpm
"$vekpm" describe "$library"
"$vekpm" run "$library"
cat <<DONE

Built, in $root:
  the module  $library
  vekpm       $vekpm
Try next (from $root):
  $vekpm run $library examples/system-state.vpm
      play another scenario; every examples/*.vpm is one
  $vekpm --help
      the commands and the scenario language
  scripts/test.sh
      build and pass every test leg
  cmake --install build/release --strip --prefix /opt/vek
      install the module, vekpm, the headers and the package files
      (README.md: Installing)
DONE
