// SPDX-License-Identifier: Apache-2.0
// A device's requests: one state per client id, and their smallest kept
// current under every change.
#ifndef VEK_SRC_POWER_REQUEST_TABLE_H_
#define VEK_SRC_POWER_REQUEST_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "power/ordered_tree.h"
#include "vek/interfaces.h"

namespace vek {

// Requests by client id in the ordered tree (ordered_tree.h): leaves hold up
// to kLeafSlots (id, state) entries with a presence flag each, inner nodes up
// to kFanout children with the smallest of STATE_CEILING and the states below
// each child. A cleared request keeps its entry, marked absent, so clearing
// never moves anything and a later request for the id reuses the entry.
//
// Every change costs a descent and, from the leaf up, one rescan of a node's
// few values per level until a level's minimum stays as it was; the smallest
// request is kept beside the root. A new entry moves at most one node's
// entries at each level, wherever its id goes (the manager hands ids out in
// ascending order, so most go last; the system's id, 0, goes first): no step
// costs time proportional to the number of requests. While the whole table
// is one leaf, that leaf grows from 2 entries by doubling up to kLeafSlots,
// so a device with few clients keeps a small block. Only a new entry may
// allocate; a failed allocation changes nothing.
class RequestTable {
 public:
  static constexpr std::uint32_t kLeafSlots = 16;
  static constexpr std::uint32_t kFanout = 16;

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
  std::int32_t Minimum() const { return tree.Total(); }
  // Whether clientId has a request; if so, writes it to `state`.
  bool Find(std::int32_t clientId, std::int32_t* state) const;

  // The shape, for tests: levels of inner nodes above the leaves, leaves.
  unsigned HeightForTesting() const { return tree.Height(); }
  std::size_t LeafCountForTesting() const { return tree.LeafCount(); }

 private:
  // The flag of an entry says whether its request is present.
  struct Traits {
    using Key = std::int32_t;
    using Value = std::int32_t;
    using Summary = std::int32_t;
    static constexpr std::uint32_t kLeafSlots = RequestTable::kLeafSlots;
    static constexpr std::uint32_t kFirstLeafSlots = 2;
    static constexpr std::uint32_t kInnerKeys = kFanout - 1;
    static constexpr bool kLinearSearch = true;
    static constexpr bool kChained = false;
    static constexpr bool kFlagged = true;
    static constexpr Summary kEmpty = STATE_CEILING;
    static Summary Combine(Summary a, Summary b) { return std::min(a, b); }
    static Summary SummaryOf(std::int32_t state) { return state; }
    // The smallest of STATE_CEILING and the leaf's present requests.
    static Summary Summarize(const tree::Leaf<Traits>& leaf);
  };
  using Tree = tree::OrderedTree<Traits>;
  using Leaf = Tree::LeafNode;

  // Enters a request for an id the table has no entry for, at `slot` of the
  // leaf `path` leads to.
  void Enter(Leaf* leaf, std::uint32_t slot, std::int32_t clientId,
             std::int32_t state, const Tree::Path& path);

  Tree tree;
  // Requests present.
  std::uint32_t present = 0;
};

}  // namespace vek

#endif  // VEK_SRC_POWER_REQUEST_TABLE_H_
