// SPDX-License-Identifier: Apache-2.0
// A device's requests: one state per client id, and their smallest kept
// current under every change.
#ifndef VEK_SRC_POWER_REQUEST_TABLE_H_
#define VEK_SRC_POWER_REQUEST_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "vek/interfaces.h"

namespace vek {

// Requests by client id, one entry per id, in an ordered tree of small nodes
// (a B+ tree without removal): leaves hold up to kLeafSlots (id, state)
// entries sorted by id with a presence bit each, inner nodes up to kFanout
// children with the smallest of STATE_CEILING and the states below each
// child. A cleared request keeps
// its entry, marked absent, so clearing never moves anything and a later
// request for the id reuses the entry.
//
// Every change costs a descent and, from the leaf up, one rescan of a node's
// few values per level until a level's minimum stays as it was; the smallest
// request is kept beside the root. A new entry moves at most one node's
// entries, wherever its id goes (the manager hands ids out in ascending
// order, so most go last; the system's id, 0, goes first): no step costs time
// proportional to the number of requests. While the whole table is one leaf,
// that leaf grows from 2 entries by doubling up to kLeafSlots, so a device
// with few clients keeps a small block. Only a new entry may allocate; a
// failed allocation changes nothing.
class RequestTable {
 public:
  static constexpr std::uint32_t kLeafSlots = 16;
  static constexpr std::uint32_t kFanout = 16;

  // One request as a leaf keeps it.
  struct Entry {
    std::int32_t id;
    std::int32_t state;
  };

  RequestTable() = default;
  ~RequestTable();
  RequestTable(const RequestTable&) = delete;
  RequestTable& operator=(const RequestTable&) = delete;

  // Inserts or overwrites the request of clientId.
  void Set(std::int32_t clientId, std::int32_t state);
  // Removes the request of clientId if there is one. Allocates nothing.
  void Clear(std::int32_t clientId);

  bool empty() const { return present == 0; }
  // The number of requests held.
  std::size_t size() const { return present; }
  // The smallest of STATE_CEILING and every request held.
  std::int32_t Minimum() const { return least; }
  // Whether clientId has a request; if so, writes it to `state`.
  bool Find(std::int32_t clientId, std::int32_t* state) const;

  // Levels of inner nodes above the leaves, for tests of the shape.
  unsigned HeightForTesting() const { return height; }

 private:
  struct Inner;
  struct Path;

  // The leaf whose range holds clientId; fills in the way down to it.
  Entry* Descend(std::int32_t clientId, Path* path) const;
  // Stores `value` as the least state of the node at `depth` on the path
  // (the leaf's depth is `height`) and carries the change up to the root.
  void Propagate(const Path& path, unsigned depth, std::int32_t value);
  // Enters a new entry at `slot` of the path's leaf.
  void Insert(Entry* leaf, std::uint32_t slot, const Path& path, Entry entry);
  // The same for a full leaf of kLeafSlots: `widened` holds its presence
  // bits with the new entry's.
  void Split(Entry* leaf, std::uint32_t slot, const Path& path, Entry entry,
             std::uint32_t widened);
  static void Destroy(void* node, unsigned levels);

  // A leaf is a block of 32-bit words: a header (presence bits, entries
  // used, capacity) and the (id, state) entries behind it. An inner node is
  // an Inner. Which one a pointer is follows from its depth.
  void* root = nullptr;
  // Requests present, and the smallest of STATE_CEILING and every one.
  std::uint32_t present = 0;
  std::int32_t least = STATE_CEILING;
  std::uint8_t height = 0;
};

}  // namespace vek

#endif  // VEK_SRC_POWER_REQUEST_TABLE_H_
