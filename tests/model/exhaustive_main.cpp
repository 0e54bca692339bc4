// SPDX-License-Identifier: Apache-2.0
// Runs the exhaustive check of one shard and prints what it covered:
//   vek_exhaustive LENGTH [SHARD SHARDS]
// Exit status 0 when the manager and the model agreed on every sequence, 1
// with the first difference on standard error, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/exhaustive.h"

namespace {

bool Parse(const char* text, int* value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < 0 || parsed > 1000) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int length = 0;
  int shard = 0;
  int shards = 1;
  if ((argc != 2 && argc != 4) || !Parse(argv[1], &length) || length < 1 ||
      (argc == 4 && (!Parse(argv[2], &shard) || !Parse(argv[3], &shards) ||
                     shards < 1 || shard >= shards))) {
    std::fprintf(stderr, "usage: vek_exhaustive LENGTH [SHARD SHARDS]\n");
    return 2;
  }
  const vek_test::ExhaustiveResult result =
      vek_test::CheckExhaustively(length, shard, shards);
  if (!result.mismatch.empty()) {
    std::fprintf(stderr, "%s\n", result.mismatch.c_str());
    return 1;
  }
  std::printf("depth %d, shard %d of %d: %lld sequences, %lld calls\n", length,
              shard, shards, static_cast<long long>(result.sequences),
              static_cast<long long>(result.calls));
  return 0;
}
