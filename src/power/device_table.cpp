// SPDX-License-Identifier: Apache-2.0
#include "power/device_table.h"

#include <utility>

namespace vek {

DeviceTable::~DeviceTable() {
  for (Leaf* leaf = tree.First(); leaf != nullptr; leaf = leaf->next) {
    for (std::uint32_t slot = 0; slot < leaf->Used(); ++slot) {
      delete leaf->Values()[slot];
    }
  }
}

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
  return Tree::Holds(*leaf, slot, key) ? leaf->Values()[slot] : nullptr;
}

DeviceTable::Position DeviceTable::After(DeviceKey key) const {
  Leaf* leaf = LeafFor(key);
  return Position{leaf, Tree::SlotAfter(*leaf, key)};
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
  if (leaf->Used() == kNodeSlots) {
    // The leaf splits, and its range narrows.
    finger = nullptr;
  }
  // The table owns the record once the entry is made.
  tree.Insert(leaf, slot, key, record.get(), nullptr);
  DeviceRecord* const stored = record.release();
  ++count;
  return *stored;
}

}  // namespace vek
