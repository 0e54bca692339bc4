#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a cross-built Windows program under wine; the emulator CMake and CTest
# put in front of every program of the mingw build.
#
#   wine-run.sh PREFIX [--path DIR]... PROGRAM [ARGUMENTS...]
#
# Each --path DIR (a folder of the build machine) is searched for the DLLs the
# program imports, after the program's own folder: the compiler's runtime DLLs.
# PREFIX is a wine prefix of the build tree's own, created on first use. Wine's
# server and its service processes outlive the program they were started for,
# and whoever waits for the program's output (CTest) also waits for every
# process that inherited it. So before the program runs, the server is started
# here (staying 10 s after its last client) and the prefix booted, both with
# all three standard streams on /dev/null; the program then finds them
# running and starts nothing that holds its output open.
set -euo pipefail

prefix="$1"
shift
paths="${WINEPATH:-}"
while [ "${1:-}" = "--path" ]; do
  paths="${paths:+$paths;}Z:${2//\//\\}"
  shift 2
done
[ -z "$paths" ] || export WINEPATH="$paths"

wine="${VEK_WINE:-/usr/lib/wine/wine64}"
wineserver="${VEK_WINESERVER:-/usr/lib/wine/wineserver64}"

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No window system, and no offer to install the .NET and HTML runtimes.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$prefix"
{
  # One caller at a time creates the prefix and starts the server: CTest runs
  # several programs at once. The lock's descriptor is closed for wine's own
  # processes, which would otherwise hold the lock as long as they live.
  flock 9
  status=0
  "$wineserver" -p10 </dev/null >/dev/null 2>&1 9>&- || status=$?
  case "$status" in
    0) "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- ;;  # a new server
    2) ;;                                                    # already running
    *) echo "wine-run.sh: wineserver failed ($status)" >&2; exit "$status" ;;
  esac
} 9>"$prefix.lock"

# Windows programs end their lines with CR LF; the readers here (CTest's test
# discovery, tests matching what a program printed) expect LF.
"$wine" "$@" 2> >(tr -d '\r' >&2) | tr -d '\r'
