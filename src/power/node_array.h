// SPDX-License-Identifier: Apache-2.0
// The array steps of the module's ordered trees (the device table and each
// device's request table): entering an entry into a node and dividing a full
// node.
#ifndef VEK_SRC_POWER_NODE_ARRAY_H_
#define VEK_SRC_POWER_NODE_ARRAY_H_

#include <algorithm>
#include <cstdint>

namespace vek {
namespace node_array {

// How many of the `capacity + 1` entries of a full node and its new entry,
// which goes to `at`, stay in the node; the rest move to a new node on its
// right. The last node of its level keeps its entries when the new one goes
// at its end, and the new entry starts a node of its own; likewise the first
// node of its level when the new entry goes in front. Keys arriving in
// ascending or descending order thus leave full nodes behind. Any other
// split halves the node, so every node but the first and the last of its
// level is at least half full in any order of keys, and a tree of n entries
// is at most about log(n) / log(capacity / 2) + 2 levels high. (Keeping
// the entries of any node whose new entry goes at its end would let keys
// that descend into the gap above a full node add a level every few keys.)
inline std::uint32_t KeptOnSplit(std::uint32_t at, std::uint32_t capacity,
                                 bool firstOfLevel, bool lastOfLevel) {
  if (at == capacity && lastOfLevel) {
    return capacity;
  }
  if (at == 0 && firstOfLevel) {
    return 1;
  }
  return (capacity + 1) / 2;
}

// The same for an inner node: how many of the `children + 1` children of a
// full node stay in it after its child `split` divided in two, the new half
// going right of it. At the first or the last node of its level, the half
// at the edge, where the next keys go, starts a node of its own.
inline std::uint32_t KeptChildrenOnSplit(std::uint32_t split,
                                         std::uint32_t children,
                                         bool firstOfLevel, bool lastOfLevel) {
  if (split == children - 1 && lastOfLevel) {
    return children;
  }
  if (split == 0 && firstOfLevel) {
    return 1;
  }
  return (children + 1) / 2;
}

// Moves the entries from `at` of an array holding `count` one place up and
// puts `value` at `at`.
template <class T>
void InsertAt(T* entries, std::uint32_t count, std::uint32_t at, T value) {
  std::move_backward(entries + at, entries + count, entries + count + 1);
  entries[at] = value;
}

// Copies `count` entries to `to`, with `value` inserted at `at`.
template <class T>
void CopyInserting(const T* from, std::uint32_t count, std::uint32_t at,
                   T value, T* to) {
  std::copy(from, from + at, to);
  to[at] = value;
  std::copy(from + at, from + count, to + at + 1);
}

}  // namespace node_array
}  // namespace vek

#endif  // VEK_SRC_POWER_NODE_ARRAY_H_
