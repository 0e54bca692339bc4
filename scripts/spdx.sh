#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source, header, script and CMake file of the repository starts with
# the licence's SPDX line, in its own comment syntax (after a #! line).
#
#   scripts/spdx.sh           add the line where it is missing
#   scripts/spdx.sh --check   list the files without it; exit 1 if any
#
# The files are those git tracks, or every file below the root outside build/
# when there is no repository (an unpacked source archive).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
check=0
[ "${1:-}" = "--check" ] && check=1

tag="SPDX-License-Identifier: Apache-2.0"

# The line for FILE, or nothing when FILE is no source, header, script or
# CMake file.
line_for() {
  case "$1" in
    *.cpp | *.cc | *.h | *.hpp | *.cpp.in | *.h.in) echo "// $tag" ;;
    *.map) echo "/* $tag */" ;;
    *.def) echo "; $tag" ;;
    *.sh | *.py | *.cmake | *.cmake.in | *.pc.in | */CMakeLists.txt | \
      CMakeLists.txt) echo "# $tag" ;;
    *)
      # A script without an extension: an executable file with a #! line.
      if [ -x "$1" ] && head -c 2 "$1" | grep -q '^#!'; then
        echo "# $tag"
      fi
      ;;
  esac
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files)
else
  mapfile -t files < <(find . -path ./build -prune -o -type f -print |
    sed 's|^\./||' | sort)
fi

missing=0
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  line="$(line_for "$file")"
  [ -n "$line" ] || continue
  # The line must be the first, or the second after a #! line.
  if head -n 2 "$file" | grep -qF "$tag"; then
    continue
  fi
  if [ "$check" -eq 1 ]; then
    echo "no SPDX line: $file"
    missing=1
    continue
  fi
  if head -c 2 "$file" | grep -q '^#!'; then
    sed -i "1a\\$line" "$file"
  else
    sed -i "1i\\$line" "$file"
  fi
  echo "added: $file"
done
exit "$missing"
