#!/usr/bin/env bash
# Installs what building and testing the module needs on a Debian 12 machine.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  binutils nlohmann-json3-dev
)
# Further packages the test legs need are listed in scripts/legs/*.packages.
here="$(cd "$(dirname "$0")" && pwd)"
for list in "$here"/legs/*.packages; do
  [ -e "$list" ] || continue
  while read -r name; do
    [ -n "$name" ] && [ "${name#\#}" = "$name" ] && packages+=("$name")
  done <"$list"
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
