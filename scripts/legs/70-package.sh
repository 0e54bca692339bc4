# SPDX-License-Identifier: Apache-2.0
# The Debian packages from the source package in debian/: built twice and
# compared, checked with lintian, installed and tested
# (tests/repo/package/debian.sh).
set -euo pipefail
bash tests/repo/package/debian.sh "$(pwd)/build/package"
