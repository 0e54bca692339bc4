#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages named in package lists that are not installed
# yet, after printing each with the reason its list gives.
#
#   scripts/lib/install.sh LIST...
#
# A list holds one package a line; '#' starts a comment. The reason printed
# for a package is the comment on its line or, without one, the comment
# lines just above it. Installed packages are left alone. As root apt-get
# runs directly, otherwise through sudo; with neither, the script prints the
# command to run by hand and exits with status 2.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: install.sh LIST..." >&2
  exit 2
fi

names=()
reasons=()
seen=" "
for list in "$@"; do
  # A leg's list is named after the leg: scripts/legs/40-windows.packages.
  label="$(basename "$list" .packages)"
  case "$list" in
    */legs/*) label="${label#[0-9]*-} leg" ;;
  esac
  comment=""
  after_package=0
  while IFS= read -r line || [ -n "$line" ]; do
    name="${line%%#*}"
    name="${name//[[:space:]]/}"
    note=""
    if [ "$name" != "$line" ] && [ "${line#*#}" != "$line" ]; then
      note="${line#*#}"
      note="${note# }"
    fi
    if [ -z "$name" ]; then
      # Comment lines give the reason for the packages below them, up to a
      # blank line or the next comment.
      if [ -z "$note" ]; then
        comment=""
      elif [ "$after_package" -eq 1 ]; then
        comment="$note"
      else
        comment="${comment:+$comment }$note"
      fi
      after_package=0
      continue
    fi
    after_package=1
    case "$seen" in *" $name "*) continue ;; esac
    seen="$seen$name "
    names+=("$name")
    reasons+=("$label: ${note:-${comment:-needed}}")
  done <"$list"
done

missing=()
why=()
for i in "${!names[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "${names[$i]}" 2>/dev/null |
      grep -q "install ok installed"; then
    missing+=("${names[$i]}")
    why+=("${reasons[$i]}")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

width=0
for name in "${missing[@]}"; do
  [ "${#name}" -gt "$width" ] && width="${#name}"
done
list_missing() {
  for i in "${!missing[@]}"; do
    printf '  %-*s  %s\n' "$width" "${missing[$i]}" "${why[$i]}"
  done
}

apt=(apt-get -o DPkg::Lock::Timeout=600)
if [ "$(id -u)" -eq 0 ]; then
  run=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null 2>&1; then
  # sudo resets the environment; the assignment passes through it.
  run=(sudo DEBIAN_FRONTEND=noninteractive)
else
  {
    echo "install.sh: ${#missing[@]} packages are missing, and installing" \
      "them needs root or sudo:"
    list_missing
    echo "Install them as root, then run this again:"
    echo "  apt-get install --no-install-recommends ${missing[*]}"
  } >&2
  exit 2
fi

echo "install.sh: installing ${#missing[@]} packages:"
list_missing
"${run[@]}" "${apt[@]}" update
"${run[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
