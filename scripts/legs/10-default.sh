# SPDX-License-Identifier: Apache-2.0
# GCC build; unit tests, host-level tests of the built library, formatting.
set -euo pipefail
cmake --workflow --preset default
