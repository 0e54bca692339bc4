// SPDX-License-Identifier: Apache-2.0
// The manager's device table: every device record by key, in key order.
#ifndef VEK_SRC_POWER_DEVICE_TABLE_H_
#define VEK_SRC_POWER_DEVICE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "power/device_record.h"
#include "power/ordered_tree.h"

namespace vek {

// keyHigh in the upper 32 bits, keyLow zero-extended in the lower; devices
// are ordered by this value as an unsigned number.
using DeviceKey = std::uint64_t;

// The records in the ordered tree (ordered_tree.h), without removal since
// devices are never removed: the leaves, chained in key order, make a walk a
// scan of contiguous arrays. The table owns the records through the plain
// pointers its leaves hold, so that entering a key moves a leaf's entries
// as one block; records never move, however the tree grows.
class DeviceTable {
 public:
  // Keys a node holds.
  static constexpr std::uint32_t kNodeSlots = 32;

  DeviceTable() = default;
  // Destroys every record.
  ~DeviceTable();
  DeviceTable(const DeviceTable&) = delete;
  DeviceTable& operator=(const DeviceTable&) = delete;

  // The record stored under the key, or null.
  DeviceRecord* Find(DeviceKey key) const;
  // Enters the record under a key the table does not hold, and returns it.
  // If the key is held already, the stored record stays and is returned and
  // `record` is destroyed. If the entry cannot be made (std::bad_alloc), the
  // table is unchanged and `record` destroyed.
  DeviceRecord& Insert(DeviceKey key, std::unique_ptr<DeviceRecord> record);
  std::size_t size() const { return count; }
  // The shape, for tests: levels of inner nodes above the leaves, leaves.
  unsigned HeightForTesting() const { return tree.Height(); }
  std::size_t LeafCountForTesting() const { return tree.LeafCount(); }

  // Calls `visit` with every record in ascending key order. A visit may
  // enter further keys: the walk then goes on after the key it visited, so
  // it also reaches the new keys above it, each once.
  template <class Visit>
  void ForEach(Visit visit);

 private:
  struct Traits {
    using Key = DeviceKey;
    using Value = DeviceRecord*;
    using Summary = tree::NoSummary;
    static constexpr std::uint32_t kLeafSlots = kNodeSlots;
    static constexpr std::uint32_t kFirstLeafSlots = kNodeSlots;
    static constexpr std::uint32_t kInnerKeys = kNodeSlots;
    static constexpr bool kLinearSearch = false;
    static constexpr bool kChained = true;
    static constexpr bool kFlagged = false;
  };
  using Tree = tree::OrderedTree<Traits>;
  using Leaf = Tree::LeafNode;
  struct Position {
    Leaf* leaf;
    std::uint32_t slot;
  };

  // The leaf whose range holds the key: the finger's when it holds it,
  // else found by a descent, which moves the finger there.
  Leaf* LeafFor(DeviceKey key) const;
  // The first slot whose key is above `key`, or a null leaf at the end.
  Position After(DeviceKey key) const;
  // Visits the records from `at` to the end of its leaf while no visit
  // enters keys; returns where the walk goes on.
  template <class Visit>
  Position VisitRest(Position at, Visit& visit);

  Tree tree;
  std::size_t count = 0;
  // The leaf of the last descent and the keys its range covers. Calls tend
  // to name the device of the call before or its neighbour, so most finds
  // and inserts search that leaf alone. A leaf's range only narrows when the
  // leaf itself splits, since nothing is ever removed; every split clears
  // the finger.
  mutable Leaf* finger = nullptr;
  mutable Tree::Range fingerRange{};
};

template <class Visit>
void DeviceTable::ForEach(Visit visit) {
  Position at{tree.First(), 0};
  while (at.leaf != nullptr) {
    at = VisitRest(at, visit);
  }
}

template <class Visit>
DeviceTable::Position DeviceTable::VisitRest(Position at, Visit& visit) {
  Leaf* const leaf = at.leaf;
  const std::uint32_t used = leaf->Used();
  for (std::uint32_t slot = at.slot; slot < used; ++slot) {
    const std::size_t before = count;
    const DeviceKey visited = leaf->Keys()[slot];
    visit(*leaf->Values()[slot]);
    if (count != before) {
      // The visit entered keys, which may have split this leaf.
      return After(visited);
    }
  }
  return Position{leaf->next, 0};
}

}  // namespace vek

#endif  // VEK_SRC_POWER_DEVICE_TABLE_H_
