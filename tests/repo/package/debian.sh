#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a distribution makes and checks them, from the
# source package in debian/:
#   the build dependencies are installed (dpkg-checkbuilddeps);
#   `dpkg-buildpackage -us -uc -b` builds the packages twice, from copies of
#   the sources in two folders, with other file times (an older date) and
#   another umask, one after the other;
#   every .deb of the two builds is the same byte for byte, and none holds
#   the path it was built in;
#   lintian reports no error and no warning;
#   apt would install the packages (a simulation, which changes nothing);
#   debian/tests/examples passes against the packages' files, unpacked into
#   a folder of their own (VEK_PACKAGE_ROOT).
# Nothing is installed or removed: the system's package database stays as
# it was, also where the user installed these packages before.
#
#   tests/repo/package/debian.sh WORK  (WORK: a scratch folder, removed after)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
work="$1"
version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
source="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)"

(cd "$root" && dpkg-checkbuilddeps)

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
# copy DIR: the tracked files of the working tree (changes included).
copy() {
  mkdir -p "$1"
  (cd "$root" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$1"
}
build() {
  (cd "$1" && DEB_BUILD_OPTIONS="parallel=${VEK_JOBS:-2}" \
    dpkg-buildpackage -us -uc -b >"$1.log" 2>&1) || {
    tail -50 "$1.log" >&2
    echo "debian.sh: dpkg-buildpackage failed in $1" >&2
    exit 1
  }
}
first="$work/a/$source-$version"
second="$work/other/place/b/$source-$version"
copy "$first"
copy "$second"
find "$second" -exec touch -d '2021-06-01 03:04:05' {} +
build "$first"
(umask 002 && build "$second")

# The same bytes.
status=0
for deb in "$work"/a/*.deb; do
  name="$(basename "$deb")"
  if ! cmp -s "$deb" "$work/other/place/b/$name"; then
    echo "debian.sh: $name differs between the two builds" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope "$deb" "$work/other/place/b/$name" >&2 || true
    else
      diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$work/other/place/b/$name") >&2 || true
    fi
    status=1
  fi
  mkdir -p "$work/unpacked"
  dpkg-deb -x "$deb" "$work/unpacked"
done
[ "$status" -eq 0 ] || exit 1
if grep -rl -e "$first" -e "$work" "$work/unpacked"; then
  echo "debian.sh: the files above hold the build folder's path" >&2
  exit 1
fi
echo "debian.sh: the two builds made the same $(ls "$work"/a/*.deb | wc -l) packages"

# Lintian, at its default level.
lintian_out="$(lintian --fail-on error,warning "$work"/a/*.changes 2>&1)" || {
  printf '%s\n' "$lintian_out" >&2
  echo "debian.sh: lintian reports the above" >&2
  exit 1
}
if printf '%s\n' "$lintian_out" | grep -E '^[EW]: '; then
  exit 1
fi
echo "debian.sh: lintian reports no error and no warning"

# Their dependencies resolve: apt's simulation installs nothing.
mapfile -t debs < <(ls "$work"/a/*.deb | grep -v -- '-dbgsym_')
apt-get --simulate install --no-install-recommends "${debs[@]}" \
  >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "debian.sh: apt would not install the packages" >&2
  exit 1
}
echo "debian.sh: apt would install the packages"

# Unpacked into a root of their own, the packages pass their own test.
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$work/root"
done
mkdir -p "$work/autopkgtest"
(cd "$first" && AUTOPKGTEST_TMP="$work/autopkgtest" \
  VEK_PACKAGE_ROOT="$work/root" debian/tests/examples)
echo "debian.sh: the unpacked packages pass debian/tests/examples"
