// SPDX-License-Identifier: Apache-2.0
#include "power/device_table.h"

#include <algorithm>
#include <utility>

#include "power/node_array.h"

namespace vek {

namespace {

using node_array::CopyInserting;
using node_array::InsertAt;
using node_array::KeptChildrenOnSplit;
using node_array::KeptOnSplit;

// Far more levels than any table of 64-bit keys can have: every node but the
// first and the last of its level is at least half full (node_array.h).
constexpr unsigned kMaxHeight = 64;

// How many of the `count` ascending keys are below `key` (`orEqual`: at or
// below it). A binary search whose steps choose by a conditional move, not
// a branch, since which way a step goes is as good as random.
template <bool orEqual>
std::uint32_t Rank(const DeviceKey* keys, std::uint32_t count, DeviceKey key) {
  if (count == 0) {
    return 0;
  }
  const auto below = [key](DeviceKey k) {
    return orEqual ? k <= key : k < key;
  };
  const DeviceKey* base = keys;
  while (count > 1) {
    const std::uint32_t half = count / 2;
    base = below(base[half]) ? base + half : base;
    count -= half;
  }
  return static_cast<std::uint32_t>(base - keys) + (below(*base) ? 1 : 0);
}

}  // namespace

DeviceTable::~DeviceTable() {
  if (root != nullptr) {
    Destroy(root, height);
  }
}

void DeviceTable::Destroy(Node* node, unsigned levels) {
  if (levels == 0) {
    auto* leaf = static_cast<Leaf*>(node);
    for (std::uint32_t slot = 0; slot < leaf->used; ++slot) {
      delete leaf->records[slot];
    }
    delete leaf;
    return;
  }
  auto* inner = static_cast<Inner*>(node);
  for (std::uint32_t child = 0; child <= inner->used; ++child) {
    Destroy(inner->children[child], levels - 1);
  }
  delete inner;
}

std::size_t DeviceTable::LeafCountForTesting() const {
  std::size_t leaves = 0;
  for (const Leaf* leaf = first; leaf != nullptr; leaf = leaf->next) {
    ++leaves;
  }
  return leaves;
}

DeviceTable::Leaf* DeviceTable::LeafFor(DeviceKey key) const {
  if (finger != nullptr && fingerLow <= key && key <= fingerHigh) {
    return finger;
  }
  DeviceKey low = 0;
  DeviceKey high = ~DeviceKey{0};
  Node* node = root;
  for (unsigned level = height; level > 0; --level) {
    auto* inner = static_cast<Inner*>(node);
    const std::uint32_t child = Rank<true>(inner->keys, inner->used, key);
    // children[child] holds the keys from keys[child - 1] up to below
    // keys[child]; a separator is never the smallest key, so never 0.
    if (child > 0) {
      low = inner->keys[child - 1];
    }
    if (child < inner->used) {
      high = inner->keys[child] - 1;
    }
    node = inner->children[child];
  }
  finger = static_cast<Leaf*>(node);
  fingerLow = low;
  fingerHigh = high;
  return finger;
}

DeviceRecord* DeviceTable::Find(DeviceKey key) const {
  if (root == nullptr) {
    return nullptr;
  }
  const Leaf* leaf = LeafFor(key);
  const std::uint32_t slot = Rank<false>(leaf->keys, leaf->used, key);
  if (slot == leaf->used || leaf->keys[slot] != key) {
    return nullptr;
  }
  return leaf->records[slot];
}

DeviceTable::Position DeviceTable::After(DeviceKey key) const {
  Leaf* leaf = LeafFor(key);
  return Position{leaf, Rank<true>(leaf->keys, leaf->used, key)};
}

DeviceRecord& DeviceTable::Insert(DeviceKey key,
                                  std::unique_ptr<DeviceRecord> record) {
  if (root == nullptr) {
    auto leaf = std::make_unique<Leaf>();
    first = leaf.get();
    root = leaf.release();
  }
  // A leaf with room takes the key without a look at the nodes above it.
  Leaf* leaf = LeafFor(key);
  const std::uint32_t slot = Rank<false>(leaf->keys, leaf->used, key);
  if (slot < leaf->used && leaf->keys[slot] == key) {
    return *leaf->records[slot];
  }
  if (leaf->used < kLeafSlots) {
    DeviceRecord* const stored = record.release();
    InsertAt(leaf->keys, leaf->used, slot, key);
    InsertAt(leaf->records, leaf->used, slot, stored);
    ++leaf->used;
    ++count;
    return *stored;
  }

  // A full leaf splits, which needs the path down to it.
  // A node on it is the first (last) of its level when every step down to
  // it took the first (last) child.
  Inner* path[kMaxHeight];
  std::uint32_t branch[kMaxHeight];
  bool firstOfLevel[kMaxHeight + 1];
  bool lastOfLevel[kMaxHeight + 1];
  firstOfLevel[0] = lastOfLevel[0] = true;
  Node* node = root;
  for (unsigned depth = 0; depth < height; ++depth) {
    auto* inner = static_cast<Inner*>(node);
    path[depth] = inner;
    branch[depth] = Rank<true>(inner->keys, inner->used, key);
    firstOfLevel[depth + 1] = firstOfLevel[depth] && branch[depth] == 0;
    lastOfLevel[depth + 1] = lastOfLevel[depth] && branch[depth] == inner->used;
    node = inner->children[branch[depth]];
  }

  // Every node the insert needs is made before anything changes, so that
  // running out of memory leaves the table as it was: one for each full
  // node from the leaf upwards, and a new root when all of them are full.
  std::unique_ptr<Leaf> newLeaf = std::make_unique<Leaf>();
  std::unique_ptr<Inner> newInners[kMaxHeight + 1];
  unsigned made = 0;
  unsigned fullFrom = height;
  while (fullFrom > 0 && path[fullFrom - 1]->used == kInnerKeys) {
    newInners[made++] = std::make_unique<Inner>();
    --fullFrom;
  }
  if (fullFrom == 0) {
    newInners[made++] = std::make_unique<Inner>();
  }

  DeviceRecord* const stored = record.release();
  ++count;
  // The split leaf's range narrows, and so may the finger's.
  finger = nullptr;

  // Split the leaf: the entries and the new one in order, then divided.
  DeviceKey keys[kLeafSlots + 1];
  DeviceRecord* records[kLeafSlots + 1];
  CopyInserting(leaf->keys, kLeafSlots, slot, key, keys);
  CopyInserting(leaf->records, kLeafSlots, slot, stored, records);
  const std::uint32_t kept =
      KeptOnSplit(slot, kLeafSlots, firstOfLevel[height], lastOfLevel[height]);
  Leaf* right = newLeaf.release();
  std::copy(keys, keys + kept, leaf->keys);
  std::copy(records, records + kept, leaf->records);
  std::copy(keys + kept, keys + kLeafSlots + 1, right->keys);
  std::copy(records + kept, records + kLeafSlots + 1, right->records);
  leaf->used = kept;
  right->used = kLeafSlots + 1 - kept;
  right->next = leaf->next;
  leaf->next = right;

  // Hand the new node's first key and the node to the parent, splitting
  // full parents in turn.
  DeviceKey upKey = right->keys[0];
  Node* upNode = right;
  unsigned next = 0;
  for (unsigned depth = height; depth > 0; --depth) {
    Inner* parent = path[depth - 1];
    const std::uint32_t at = branch[depth - 1];
    if (parent->used < kInnerKeys) {
      InsertAt(parent->keys, parent->used, at, upKey);
      InsertAt(parent->children, parent->used + 1, at + 1, upNode);
      ++parent->used;
      return *stored;
    }
    DeviceKey innerKeys[kInnerKeys + 1];
    Node* children[kInnerKeys + 2];
    CopyInserting(parent->keys, kInnerKeys, at, upKey, innerKeys);
    CopyInserting(parent->children, kInnerKeys + 1, at + 1, upNode, children);
    // The key at `middle` moves up; the keys left of it stay, with the
    // children up to it.
    const std::uint32_t middle =
        KeptChildrenOnSplit(at, kInnerKeys + 1, firstOfLevel[depth - 1],
                            lastOfLevel[depth - 1]) -
        1;
    Inner* sibling = newInners[next++].release();
    std::copy(innerKeys, innerKeys + middle, parent->keys);
    std::copy(children, children + middle + 1, parent->children);
    parent->used = middle;
    std::copy(innerKeys + middle + 1, innerKeys + kInnerKeys + 1,
              sibling->keys);
    std::copy(children + middle + 1, children + kInnerKeys + 2,
              sibling->children);
    sibling->used = kInnerKeys - middle;
    upKey = innerKeys[middle];
    upNode = sibling;
  }
  Inner* top = newInners[next].release();
  top->keys[0] = upKey;
  top->children[0] = root;
  top->children[1] = upNode;
  top->used = 1;
  root = top;
  ++height;
  return *stored;
}

}  // namespace vek
