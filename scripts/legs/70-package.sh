# SPDX-License-Identifier: Apache-2.0
# The Debian packages from the source package in debian/: built twice and
# compared, checked with lintian, unpacked and tested
# (tests/repo/package/debian.sh). The leg must leave the system's package
# database as it found it, with the project's packages installed or not:
# it fails if any package's version or state differs afterwards, also when
# the packages' own checks failed.
set -euo pipefail
packages() {
  dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' | sort
}
before="$(packages)"
status=0
bash tests/repo/package/debian.sh "$(pwd)/build/package" || status=$?
after="$(packages)"
if [ "$before" != "$after" ]; then
  echo "package leg: the package database changed (- before, + after):" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
installed="$(printf '%s\n' "$after" |
  awk '$3 ~ /^ii/ && $1 ~ /^(libvekpowermanager|vekpm)/ {print $1, $2}' |
  paste -sd, - | sed 's/,/, /g')"
echo "package leg: the package database is as before" \
  "(the project's packages installed: ${installed:-none})"
