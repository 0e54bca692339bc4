# SPDX-License-Identifier: Apache-2.0
# GCC build; unit tests, host-level tests of the built library, formatting.
# The whole run has a temporary folder of its own, which must be empty
# afterwards: no test leaves files behind.
set -euo pipefail
scripts/lib/no-leftovers.sh cmake --workflow --preset default
