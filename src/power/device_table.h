// SPDX-License-Identifier: Apache-2.0
// The manager's device table: every device record by key, in key order.
#ifndef VEK_SRC_POWER_DEVICE_TABLE_H_
#define VEK_SRC_POWER_DEVICE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "power/device_record.h"

namespace vek {

// keyHigh in the upper 32 bits, keyLow zero-extended in the lower; devices
// are ordered by this value as an unsigned number.
using DeviceKey = std::uint64_t;

// An ordered tree of fixed-size nodes (a B+ tree without removal, since
// devices are never removed): finding or entering a key costs a descent of
// a few nodes whatever the order keys arrive in, and the leaves, chained in
// key order, make a walk a scan of contiguous arrays. Records are owned
// through pointers and never move, however the tree grows.
//
// A full node is split where the new key goes: at either end the new key
// starts a node of its own, so keys arriving in ascending or descending
// order leave full nodes behind; elsewhere the node is halved.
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
  unsigned HeightForTesting() const { return height; }
  std::size_t LeafCountForTesting() const;

  // Calls `visit` with every record in ascending key order. A visit may
  // enter further keys: the walk then goes on after the key it visited, so
  // it also reaches the new keys above it, each once.
  template <class Visit>
  void ForEach(Visit visit);

 private:
  static constexpr std::uint32_t kLeafSlots = kNodeSlots;
  static constexpr std::uint32_t kInnerKeys = kNodeSlots;
  // A node's height above the leaves tells its kind.
  struct Node {
    std::uint32_t used = 0;
  };
  struct Leaf : Node {
    DeviceKey keys[kLeafSlots];
    DeviceRecord* records[kLeafSlots];
    Leaf* next = nullptr;
  };
  // keys[i] is the smallest key below children[i + 1].
  struct Inner : Node {
    DeviceKey keys[kInnerKeys];
    Node* children[kInnerKeys + 1];
  };
  struct Position {
    Leaf* leaf;
    std::uint32_t slot;
  };

  // The leaf whose range holds the key: the finger's when it holds it,
  // else found by a descent, which moves the finger there.
  Leaf* LeafFor(DeviceKey key) const;
  // The first slot whose key is above `key`, or a null leaf at the end.
  Position After(DeviceKey key) const;
  static void Destroy(Node* node, unsigned height);

  Node* root = nullptr;
  // Levels above the leaves.
  unsigned height = 0;
  // The leftmost leaf: a split keeps the lower keys in the node it splits,
  // so the first leaf made stays the first.
  Leaf* first = nullptr;
  std::size_t count = 0;
  // The leaf of the last descent and the keys its range covers (both
  // bounds inclusive). Calls tend to name the device of the call before or
  // its neighbour, so most finds and inserts search that leaf alone. A
  // leaf's range only narrows when the leaf itself splits, since nothing is
  // ever removed; every split clears the finger.
  mutable Leaf* finger = nullptr;
  mutable DeviceKey fingerLow = 0;
  mutable DeviceKey fingerHigh = 0;
};

template <class Visit>
void DeviceTable::ForEach(Visit visit) {
  Position at{first, 0};
  while (at.leaf != nullptr) {
    if (at.slot == at.leaf->used) {
      at = Position{at.leaf->next, 0};
      continue;
    }
    const std::size_t before = count;
    const DeviceKey visited = at.leaf->keys[at.slot];
    visit(*at.leaf->records[at.slot]);
    if (count == before) {
      ++at.slot;
    } else {
      // The visit entered keys, which may have split this leaf.
      at = After(visited);
    }
  }
}

}  // namespace vek

#endif  // VEK_SRC_POWER_DEVICE_TABLE_H_
