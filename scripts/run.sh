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
trace=build/release/src/libvekpowermanager-trace.so
cat <<DONE

Built, in $root:
  the module       $library
  the trace layer  $trace
  vekpm            $vekpm
Try next (from $root):
  $vekpm run $library examples/system-state.vpm
      play another scenario; every examples/*.vpm is one
  $vekpm --help
      the commands and the scenario language
  rm -f host.vektrace; VEK_TRACE_MODULE=$library VEK_TRACE_FILE=host.vektrace \\
    $vekpm run $trace
  $vekpm show host.vektrace
      play the typical request through the trace layer, then read its record
      (docs/tracing.md)
  scripts/test.sh
      build and pass every test leg (about 12 minutes on 2 cores)
  cmake --install build/release --strip --prefix /opt/vek
      install the module, the trace layer, vekpm, the headers and the
      package files (README.md: Installing)
  cpack --config build/release/CPackConfig.cmake
      make the .tar.gz package (the Debian packages come from debian/:
      README.md, Installing)
DONE
