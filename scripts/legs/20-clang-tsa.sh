# SPDX-License-Identifier: Apache-2.0
# clang build with static lock checking as errors, and the suite under it.
set -euo pipefail
cmake --workflow --preset clang-tsa
