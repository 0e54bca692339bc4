# Differential fuzzing of the manager against the reference model, with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, for a bounded
# time (VEK_FUZZ_SECONDS, default 60), starting from the committed corpus.
# New inputs go to a scratch folder; a difference or crash fails the leg and
# leaves its input in build/fuzz/.
set -euo pipefail
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
build/fuzz/tests/fuzz/vek_fuzz_differential \
  -max_total_time="${VEK_FUZZ_SECONDS:-60}" -max_len=1024 -timeout=10 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/ \
  "$scratch" tests/fuzz/corpus
