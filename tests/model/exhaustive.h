// SPDX-License-Identifier: Apache-2.0
// Exhaustive small-scope checking: every sequence of calls up to a fixed
// length over a small domain runs on a fresh manager and on the reference
// model, compared after every call.
//
// The domain: two devices, whose order as unsigned keys is the reverse of
// their order as signed pairs; up to three registrations; the states -1, 0
// and 2; four providers: one that reports the state it was last told, one
// that misreports (writes 2 and returns status 5), one that throws when told
// a state and one that throws when asked. A client id is one handed out
// (also by a registration that failed), the system's id 0 or the id the next
// registration would receive.
//
// Every call is a distinct call: ids not handed out are not enumerated once
// per unused client but once each, as the two ids above, so no two
// sequences make the same calls; nothing else is pruned.
#ifndef VEK_TESTS_MODEL_EXHAUSTIVE_H_
#define VEK_TESTS_MODEL_EXHAUSTIVE_H_

#include <cstdint>
#include <string>

namespace vek_test {

struct ExhaustiveResult {
  // Sequences of exactly the given length that ran; every shorter one is a
  // prefix of one of them and was checked on the way.
  std::int64_t sequences = 0;
  std::int64_t calls = 0;
  // Empty when the manager and the model agreed throughout; else the
  // sequence that first differed, call by call, and what differed.
  std::string mismatch;
};

// Runs every sequence of `length` calls whose first two calls fall into
// shard `shard` of `shards` (a partition of all sequences), in a fixed
// order, stopping at the first difference.
ExhaustiveResult CheckExhaustively(int length, int shard, int shards);

}  // namespace vek_test

#endif  // VEK_TESTS_MODEL_EXHAUSTIVE_H_
