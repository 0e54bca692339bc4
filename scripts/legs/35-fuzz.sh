# SPDX-License-Identifier: Apache-2.0
# Differential fuzzing of the manager against the reference model, with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, for a bounded
# time (VEK_FUZZ_SECONDS, default 60), starting from the committed corpus.
# New inputs go to a scratch folder. The engine's log goes to
# build/fuzz/fuzz.log; a difference or crash fails the leg, prints the end of
# the log and leaves the input that caused it in build/fuzz/.
set -euo pipefail
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
log=build/fuzz/fuzz.log
if ! build/fuzz/tests/model/vek_fuzz_differential \
    -max_total_time="${VEK_FUZZ_SECONDS:-60}" -max_len=1024 -timeout=10 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/ \
    "$scratch" tests/model/corpus >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
# Any bytes as a record through vekpm's reader, converter and renderers,
# from the seed records, for VEK_FUZZ_RECORD_SECONDS (default 30).
records_scratch="$(mktemp -d)"
trap 'rm -rf "$scratch" "$records_scratch"' EXIT
log=build/fuzz/fuzz-records.log
if ! build/fuzz/tests/tools/vekpm/vekpm_fuzz_records \
    -max_total_time="${VEK_FUZZ_RECORD_SECONDS:-30}" -max_len=65536 \
    -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ \
    "$records_scratch" tests/tools/vekpm/record_corpus >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
grep -E '^(Done|stat::)' "$log"
