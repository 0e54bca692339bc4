# SPDX-License-Identifier: Apache-2.0
# GCC build with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer,
# every report fatal; the whole suite under it, stress test included. The
# vptr check is off: the module calls objects that hosts and providers build
# with their own compilers (the host tests simulate them), which carry no type
# information of ours.
set -euo pipefail
cmake --workflow --preset asan
