// SPDX-License-Identifier: Apache-2.0
#include "power/request_table.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/compiler.h"
#include "power/node_array.h"

namespace vek {

namespace {

using node_array::CopyInserting;
using node_array::InsertAt;
using node_array::KeptChildrenOnSplit;
using node_array::KeptOnSplit;

// Far more levels than a table of 2^32 ids can have: every node but the
// first and the last of its level is at least half full (node_array.h).
constexpr unsigned kMaxHeight = 32;

}  // namespace

// A leaf is an array of entries whose first holds the leaf's header
// instead: the presence bits of its slots in `id`; the slots used and, in the
// upper half, their capacity in `state`.

// separators[i], for i from 1, is the smallest id child i may hold: every
// id from it up to below separators[i + 1] belongs there. separators[0] is
// not used. least[i] is the smallest of STATE_CEILING and the states below
// child i.
struct RequestTable::Inner {
  // The smallest of STATE_CEILING and every state below this node.
  std::int32_t Least() const { return *std::min_element(least, least + used); }

  std::uint32_t used = 0;
  std::int32_t separators[kFanout];
  std::int32_t least[kFanout];
  void* children[kFanout];
};

// The inner nodes passed on the way down to a leaf, from the root, and the
// child taken in each.
struct RequestTable::Path {
  Inner* nodes[kMaxHeight];
  std::uint32_t branch[kMaxHeight];
};

namespace {

using Entry = RequestTable::Entry;

std::uint32_t Presence(const Entry* leaf) {
  return static_cast<std::uint32_t>(leaf[0].id);
}

std::uint32_t Used(const Entry* leaf) {
  return static_cast<std::uint32_t>(leaf[0].state) & 0xFFFFu;
}

std::uint32_t Capacity(const Entry* leaf) {
  return static_cast<std::uint32_t>(leaf[0].state) >> 16;
}

void SetHeader(Entry* leaf, std::uint32_t presence, std::uint32_t used,
               std::uint32_t capacity) {
  leaf[0].id = static_cast<std::int32_t>(presence);
  leaf[0].state = static_cast<std::int32_t>(used | capacity << 16);
}

std::unique_ptr<Entry[]> NewLeaf(std::uint32_t capacity) {
  // Slots beyond those used are never read, so they are left as they come.
  std::unique_ptr<Entry[]> leaf(new Entry[capacity + 1]);
  SetHeader(leaf.get(), 0, 0, capacity);
  return leaf;
}

// The slot of the first id not below clientId, in [0, used]. Ids are
// handed out in ascending order, so a new one usually goes last: that is
// seen first.
std::uint32_t SlotFor(const Entry* leaf, std::int32_t clientId) {
  const std::uint32_t used = Used(leaf);
  const Entry* slots = leaf + 1;
  if (used == 0 || slots[used - 1].id < clientId) {
    return used;
  }
  std::uint32_t slot = 0;
  while (slots[slot].id < clientId) {
    ++slot;
  }
  return slot;
}

// Whether `slot` (from SlotFor) holds clientId's entry, present or not.
bool Holds(const Entry* leaf, std::uint32_t slot, std::int32_t clientId) {
  return slot < Used(leaf) && leaf[1 + slot].id == clientId;
}

bool IsPresent(const Entry* leaf, std::uint32_t slot) {
  return (Presence(leaf) >> slot & 1u) != 0;
}

std::int32_t LeafMinimum(const Entry* leaf) {
  const std::uint32_t presence = Presence(leaf);
  const std::uint32_t used = Used(leaf);
  std::int32_t least = STATE_CEILING;
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    if ((presence >> slot & 1u) != 0) {
      least = std::min(least, leaf[1 + slot].state);
    }
  }
  return least;
}

}  // namespace

RequestTable::~RequestTable() {
  if (root != nullptr) {
    Destroy(root, height);
  }
}

void RequestTable::Destroy(void* node, unsigned levels) {
  if (levels == 0) {
    delete[] static_cast<Entry*>(node);
    return;
  }
  auto* inner = static_cast<Inner*>(node);
  for (std::uint32_t child = 0; child < inner->used; ++child) {
    Destroy(inner->children[child], levels - 1);
  }
  delete inner;
}

RequestTable::Entry* RequestTable::Descend(std::int32_t clientId,
                                           Path* path) const {
  void* node = root;
  for (unsigned depth = 0; depth < height; ++depth) {
    auto* inner = static_cast<Inner*>(node);
    // From the last child: new ids, the common case, go there.
    std::uint32_t child = inner->used - 1;
    while (child > 0 && clientId < inner->separators[child]) {
      --child;
    }
    path->nodes[depth] = inner;
    path->branch[depth] = child;
    node = inner->children[child];
  }
  return static_cast<Entry*>(node);
}

void RequestTable::Propagate(const Path& path, unsigned depth,
                             std::int32_t value) {
  // A level whose entry for the changed child keeps its value leaves every
  // level above it as it was.
  for (; depth > 0; --depth) {
    Inner& inner = *path.nodes[depth - 1];
    std::int32_t& entry = inner.least[path.branch[depth - 1]];
    if (entry == value) {
      return;
    }
    entry = value;
    value = inner.Least();
  }
  least = value;
}

void RequestTable::Set(std::int32_t clientId, std::int32_t state) {
  if (root == nullptr) {
    root = NewLeaf(2).release();
  }
  Path path;
  Entry* leaf = Descend(clientId, &path);
  const std::uint32_t slot = SlotFor(leaf, clientId);
  if (!Holds(leaf, slot, clientId)) {
    Insert(leaf, slot, path, Entry{clientId, state});
    return;
  }
  leaf[1 + slot].state = state;
  if (!IsPresent(leaf, slot)) {
    SetHeader(leaf, Presence(leaf) | 1u << slot, Used(leaf), Capacity(leaf));
    ++present;
  }
  Propagate(path, height, LeafMinimum(leaf));
}

void RequestTable::Clear(std::int32_t clientId) {
  if (root == nullptr) {
    return;
  }
  Path path;
  Entry* leaf = Descend(clientId, &path);
  const std::uint32_t slot = SlotFor(leaf, clientId);
  if (!Holds(leaf, slot, clientId) || !IsPresent(leaf, slot)) {
    return;
  }
  SetHeader(leaf, Presence(leaf) & ~(1u << slot), Used(leaf), Capacity(leaf));
  --present;
  Propagate(path, height, LeafMinimum(leaf));
}

bool RequestTable::Find(std::int32_t clientId, std::int32_t* state) const {
  if (root == nullptr) {
    return false;
  }
  Path path;
  const Entry* leaf = Descend(clientId, &path);
  const std::uint32_t slot = SlotFor(leaf, clientId);
  if (!Holds(leaf, slot, clientId) || !IsPresent(leaf, slot)) {
    return false;
  }
  *state = leaf[1 + slot].state;
  return true;
}

// Insert and Split stay out of line: Set's other path, an overwrite, is the
// one every SetRequest takes, and it is inlined into the manager's calls.
VEK_NOINLINE void RequestTable::Insert(Entry* leaf, std::uint32_t slot,
                                       const Path& path, Entry entry) {
  const std::uint32_t used = Used(leaf);
  const std::uint32_t capacity = Capacity(leaf);
  // The presence bits with the new entry's in its place (a seventeenth bit
  // when a full leaf splits).
  const std::uint32_t presence = Presence(leaf);
  const std::uint32_t below = (1u << slot) - 1;
  const std::uint32_t widened =
      (presence & below) | (presence & ~below) << 1 | 1u << slot;
  if (used < capacity) {
    InsertAt(leaf + 1, used, slot, entry);
    SetHeader(leaf, widened, used + 1, capacity);
    ++present;
    // The leaf's least state so far is kept above it; the new entry can
    // only lower it.
    const std::int32_t before =
        height == 0 ? least
                    : path.nodes[height - 1]->least[path.branch[height - 1]];
    Propagate(path, height, std::min(before, entry.state));
    return;
  }
  if (capacity < kLeafSlots) {
    // Only the root, while it is the one leaf, is ever smaller: it doubles.
    // The new block is filled before it replaces the old one, so a failed
    // allocation leaves the table as it was.
    std::unique_ptr<Entry[]> grown = NewLeaf(2 * capacity);
    CopyInserting(leaf + 1, used, slot, entry, grown.get() + 1);
    SetHeader(grown.get(), widened, used + 1, 2 * capacity);
    least = LeafMinimum(grown.get());
    delete[] leaf;
    root = grown.release();
    ++present;
    return;
  }
  Split(leaf, slot, path, entry, widened);
}

VEK_NOINLINE void RequestTable::Split(Entry* leaf, std::uint32_t slot,
                                      const Path& path, Entry entry,
                                      std::uint32_t widened) {
  // A node on the path is the first (last) of its level when every step
  // down to it took the first (last) child.
  bool firstOfLevel[kMaxHeight + 1];
  bool lastOfLevel[kMaxHeight + 1];
  firstOfLevel[0] = lastOfLevel[0] = true;
  for (unsigned depth = 0; depth < height; ++depth) {
    const std::uint32_t branch = path.branch[depth];
    firstOfLevel[depth + 1] = firstOfLevel[depth] && branch == 0;
    lastOfLevel[depth + 1] =
        lastOfLevel[depth] && branch == path.nodes[depth]->used - 1;
  }

  // Every node the insert needs is made before anything changes, so that
  // running out of memory leaves the table as it was: one for each full
  // node from the leaf upwards, and a new root when all of them are full.
  std::unique_ptr<Entry[]> newLeaf = NewLeaf(kLeafSlots);
  std::unique_ptr<Inner> newInners[kMaxHeight + 1];
  unsigned made = 0;
  unsigned fullFrom = height;
  while (fullFrom > 0 && path.nodes[fullFrom - 1]->used == kFanout) {
    newInners[made++] = std::make_unique<Inner>();
    --fullFrom;
  }
  if (fullFrom == 0) {
    newInners[made++] = std::make_unique<Inner>();
  }

  // The leaf's entries and the new one in order, then divided.
  Entry entries[kLeafSlots + 1];
  CopyInserting(leaf + 1, kLeafSlots, slot, entry, entries);
  const std::uint32_t kept =
      KeptOnSplit(slot, kLeafSlots, firstOfLevel[height], lastOfLevel[height]);
  Entry* right = newLeaf.release();
  std::copy(entries, entries + kept, leaf + 1);
  std::copy(entries + kept, entries + kLeafSlots + 1, right + 1);
  SetHeader(leaf, widened & ((1u << kept) - 1), kept, kLeafSlots);
  SetHeader(right, widened >> kept, kLeafSlots + 1 - kept, kLeafSlots);
  ++present;

  // Hand the new node, its first id and its least state to the parent,
  // splitting full parents in turn.
  std::int32_t leftLeast = LeafMinimum(leaf);
  std::int32_t upLeast = LeafMinimum(right);
  std::int32_t upId = right[1].id;
  void* upNode = right;
  unsigned next = 0;
  for (unsigned depth = height; depth > 0; --depth) {
    Inner& parent = *path.nodes[depth - 1];
    const std::uint32_t at = path.branch[depth - 1];
    parent.least[at] = leftLeast;
    if (parent.used < kFanout) {
      InsertAt(parent.separators, parent.used, at + 1, upId);
      InsertAt(parent.least, parent.used, at + 1, upLeast);
      InsertAt(parent.children, parent.used, at + 1, upNode);
      ++parent.used;
      Propagate(path, depth - 1, parent.Least());
      return;
    }
    std::int32_t separators[kFanout + 1];
    std::int32_t leasts[kFanout + 1];
    void* children[kFanout + 1];
    CopyInserting(parent.separators, kFanout, at + 1, upId, separators);
    CopyInserting(parent.least, kFanout, at + 1, upLeast, leasts);
    CopyInserting(parent.children, kFanout, at + 1, upNode, children);
    const std::uint32_t keptChildren = KeptChildrenOnSplit(
        at, kFanout, firstOfLevel[depth - 1], lastOfLevel[depth - 1]);
    Inner* sibling = newInners[next++].release();
    std::copy(separators, separators + keptChildren, parent.separators);
    std::copy(leasts, leasts + keptChildren, parent.least);
    std::copy(children, children + keptChildren, parent.children);
    parent.used = keptChildren;
    std::copy(separators + keptChildren, separators + kFanout + 1,
              sibling->separators);
    std::copy(leasts + keptChildren, leasts + kFanout + 1, sibling->least);
    std::copy(children + keptChildren, children + kFanout + 1,
              sibling->children);
    sibling->used = kFanout + 1 - keptChildren;
    leftLeast = parent.Least();
    upLeast = sibling->Least();
    upId = sibling->separators[0];
    upNode = sibling;
  }
  Inner* top = newInners[next].release();
  top->separators[0] = std::numeric_limits<std::int32_t>::min();
  top->separators[1] = upId;
  top->least[0] = leftLeast;
  top->least[1] = upLeast;
  top->children[0] = root;
  top->children[1] = upNode;
  top->used = 2;
  root = top;
  ++height;
  least = std::min(leftLeast, upLeast);
}

}  // namespace vek
