// SPDX-License-Identifier: Apache-2.0
// A device's requests: one state per client id, and their smallest kept
// current under every change.
#ifndef VEK_SRC_POWER_REQUEST_TABLE_H_
#define VEK_SRC_POWER_REQUEST_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vek {

// Requests by client id, one entry per id, in one block: the (id, state)
// slots sorted by id, a presence bit per slot and, once there are more than
// kGroup slots, a tree of minima with kGroup children per node. A cleared
// request keeps its slot, marked absent, so clearing never moves anything and
// a later request for the id reuses the slot. A change therefore costs a
// binary search and one rescan of kGroup values per level of the tree, and
// the smallest request is read from the root.
//
// Ids larger than every id held are appended; the manager hands ids out in
// ascending order, so only the system's id (0) and ids unknown to the
// manager land in front of others, which moves the slots after them and
// rebuilds the tree. Only a new slot may allocate (when the block is full);
// a failed allocation changes nothing.
class RequestTable {
 public:
  static constexpr std::uint32_t kGroup = 8;

  RequestTable() = default;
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
  std::int32_t Minimum() const;
  // Whether clientId has a request; if so, writes it to `state`.
  bool Find(std::int32_t clientId, std::int32_t* state) const;

 private:
  struct Layout;

  std::uint32_t Capacity() const {
    return block ? static_cast<std::uint32_t>(block[0]) : 0;
  }
  // The slot of the first id not below clientId, in [0, used].
  std::uint32_t LowerBound(std::int32_t clientId) const;
  void Insert(std::uint32_t at, std::int32_t clientId, std::int32_t state);
  void Update(std::uint32_t slot);
  void Rebuild();

  // Word 0 holds the capacity; the layout behind it is in Layout.
  std::unique_ptr<std::int32_t[]> block;
  // Slots in use, present or cleared, and requests present.
  std::uint32_t used = 0;
  std::uint32_t present = 0;
};

}  // namespace vek

#endif  // VEK_SRC_POWER_REQUEST_TABLE_H_
