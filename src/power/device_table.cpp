// SPDX-License-Identifier: Apache-2.0
#include "power/device_table.h"

#include <utility>

namespace vek {

DeviceTable::Leaf* DeviceTable::LeafFor(DeviceKey key) const {
  if (finger != nullptr && fingerRange.low <= key && key <= fingerRange.high) {
    return finger;
  }
  finger = tree.Descend(key, nullptr, &fingerRange);
  return finger;
}

DeviceRecord* DeviceTable::Find(DeviceKey key) const {
  if (tree.empty()) {
    return nullptr;
  }
  const Leaf* leaf = LeafFor(key);
  const std::uint32_t slot = Tree::SlotOf(*leaf, key);
  return Tree::Holds(*leaf, slot, key) ? leaf->Values()[slot].get() : nullptr;
}

DeviceTable::Position DeviceTable::After(DeviceKey key) const {
  Leaf* leaf = LeafFor(key);
  return Position{leaf, tree::Rank<true>(leaf->Keys(), leaf->Used(), key)};
}

DeviceRecord& DeviceTable::Insert(DeviceKey key,
                                  std::unique_ptr<DeviceRecord> record) {
  if (tree.empty()) {
    tree.Start();
  }
  // A leaf with room takes the key without a look at the nodes above it.
  Leaf* leaf = LeafFor(key);
  const std::uint32_t slot = Tree::SlotOf(*leaf, key);
  if (Tree::Holds(*leaf, slot, key)) {
    return *leaf->Values()[slot];
  }
  DeviceRecord& stored = *record;
  if (leaf->Used() == kNodeSlots) {
    // The leaf splits, and its range narrows.
    finger = nullptr;
  }
  tree.Insert(leaf, slot, key, std::move(record), nullptr);
  ++count;
  return stored;
}

}  // namespace vek
