#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs everything building and testing the module needs on a Debian 12
# machine: the build packages and those of every test leg. Safe to run
# again: it installs only what is missing. scripts/run.sh and
# scripts/test.sh install only what they need themselves.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lists=("$here/build.packages")
for list in "$here"/legs/*.packages; do
  [ -e "$list" ] && lists+=("$list")
done
"$here/lib/install.sh" "${lists[@]}"
