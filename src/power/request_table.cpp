// SPDX-License-Identifier: Apache-2.0
#include "power/request_table.h"

namespace vek {

namespace {

// Set, Clear and Find share one route: descend to the leaf, take the slot for the id, then check
// that the slot really holds it. Set and Clear edit that leaf first and then have the tree refresh
// the minimums on the recorded path. No lock is taken here, so callers must serialize access.
bool IsPresent(std::uint32_t flags, std::uint32_t slot) {
  return (flags >> slot & 1u) != 0;
}

}  // namespace

RequestTable::Traits::Summary RequestTable::Traits::Summarize(
    const tree::Leaf<Traits>& leaf) {
  const std::int32_t* states = leaf.Values();
  std::int32_t least = STATE_CEILING;
  for (std::uint32_t slot = 0; slot < leaf.Used(); ++slot) {
    // A cleared slot still holds its old state, so the flag decides: states 3, 1, 2 with flags 101
    // binary give 2, not 1.
    if (IsPresent(leaf.flags, slot)) {
      least = std::min(least, states[slot]);
    }
  }
  return least;
}

void RequestTable::Set(std::int32_t clientId, std::int32_t state) {
  if (tree.empty()) {
    tree.Start();
  }
  Tree::Path path;
  Leaf* leaf = tree.Descend(clientId, &path);
  const std::uint32_t slot = Tree::SlotOf(*leaf, clientId);
  if (!Tree::Holds(*leaf, slot, clientId)) {
    Enter(leaf, slot, clientId, state, path);
    return;
  }
  leaf->Values()[slot] = state;
  if (!IsPresent(leaf->flags, slot)) {
    leaf->flags |= 1u << slot;
    ++present;
  }
  // Runs after both state and flag are written, since the leaf's summary depends on both.
  tree.Changed(path, *leaf);
}

// Out of line: Set's other path, an overwrite, is the one every SetRequest
// takes, and it is inlined into the manager's calls.
VEK_NOINLINE void RequestTable::Enter(Leaf* leaf, std::uint32_t slot,
                                      std::int32_t clientId, std::int32_t state,
                                      const Tree::Path& path) {
  // Goes first so that a failed allocation leaves the count untouched.
  tree.Insert(leaf, slot, clientId, state, &path);
  ++present;
}

void RequestTable::Clear(std::int32_t clientId) {
  if (tree.empty()) {
    return;
  }
  Tree::Path path;
  Leaf* leaf = tree.Descend(clientId, &path);
  const std::uint32_t slot = Tree::SlotOf(*leaf, clientId);
  // Clearing an absent request again must stop here, or the unsigned count would drop twice.
  if (!Tree::Holds(*leaf, slot, clientId) || !IsPresent(leaf->flags, slot)) {
    return;
  }
  leaf->flags &= ~(1u << slot);
  --present;
  tree.Changed(path, *leaf);
}

bool RequestTable::Find(std::int32_t clientId, std::int32_t* state) const {
  if (tree.empty()) {
    return false;
  }
  const Leaf* leaf = tree.Descend(clientId);
  const std::uint32_t slot = Tree::SlotOf(*leaf, clientId);
  if (!Tree::Holds(*leaf, slot, clientId) || !IsPresent(leaf->flags, slot)) {
    return false;
  }
  *state = leaf->Values()[slot];
  return true;
}

}  // namespace vek
