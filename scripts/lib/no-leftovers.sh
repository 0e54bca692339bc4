#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs COMMAND... with TMPDIR (and TMP, TEMP) pointing at a new, empty
# folder, and fails if the command failed or left anything in that folder:
# no test may leave files behind. Lists what was left.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: scripts/lib/no-leftovers.sh COMMAND..." >&2
  exit 2
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
TMPDIR="$scratch" TMP="$scratch" TEMP="$scratch" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
left="$(cd "$scratch" && find . -mindepth 1 -maxdepth 2 | sort)"
if [ -n "$left" ]; then
  echo "no-leftovers: '$*' left these in the temporary folder:" >&2
  echo "$left" | sed 's/^/  /' >&2
  exit 1
fi
echo "no-leftovers: nothing left in the temporary folder"
