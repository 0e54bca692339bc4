// SPDX-License-Identifier: Apache-2.0
// The one ordered tree under the device table and the request tables: a B+
// tree of small nodes without removal. The tables are wrappers choosing the
// key, the value and the few features below.
#ifndef VEK_SRC_POWER_ORDERED_TREE_H_
#define VEK_SRC_POWER_ORDERED_TREE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/compiler.h"
#include "power/tree_node.h"

namespace vek {
namespace tree {

template <class Traits, bool chained, bool summarised>
struct TreeHeader;
// A chained tree knows its leftmost leaf, where a walk starts: a split keeps
// the lower keys in the node it splits, so the first leaf made stays first.
template <class Traits>
struct TreeHeader<Traits, true, false> {
  Leaf<Traits>* first = nullptr;
};
// A summarised tree keeps the summary of every entry beside the root.
template <class Traits>
struct TreeHeader<Traits, false, true> {
  typename Traits::Summary total = Traits::kEmpty;
};

// Finding or entering a key costs a descent of a few nodes whatever the order
// keys arrive in; a new entry moves at most one node's entries at each level.
// What a table chooses, in Traits:
//   Key              an integer type; one entry a key, in ascending order.
//   Value            what an entry holds: movable, and default-constructible
//                    without throwing.
//   kLeafSlots       entries a leaf holds.
//   kFirstLeafSlots  entries the first leaf holds; while the tree is that one
//                    leaf, a full one is replaced by one twice its size, up
//                    to kLeafSlots, so a small tree keeps a small block.
//   kInnerKeys       keys an inner node holds; it has one child more.
//   kLinearSearch    nodes are searched by a scan rather than a binary
//                    search (for nodes of a few small keys).
//   kChained         leaves are linked in key order, for walks.
//   kFlagged         every entry has a flag bit in its leaf, set when the
//                    entry is made; the table gives it its meaning.
//   Summary          NoSummary, or what an inner node keeps of each child:
//                    Summarize(const Leaf&) of a leaf's entries, SummaryOf(v)
//                    of a new entry holding v alone, Combine(a, b) of two
//                    summaries, kEmpty that of no entry.
// Only Start and Insert allocate; when they fail (std::bad_alloc) the tree
// is as it was.
template <class Traits>
class OrderedTree
    : private TreeHeader<Traits, Traits::kChained, kHasSummaries<Traits>> {
 public:
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Summary = typename Traits::Summary;
  using LeafNode = Leaf<Traits>;
  using InnerNode = Inner<Traits>;
  static constexpr bool kSummarised = tree::kHasSummaries<Traits>;
  static constexpr bool kGrows = Traits::kFirstLeafSlots < Traits::kLeafSlots;
  // Far more levels than a tree of such keys can have: every node but the
  // first and the last of its level is at least half full (tree_node.h).
  static constexpr unsigned kMaxHeight = 8 * sizeof(Key);

  static_assert(std::is_integral<Key>::value, "keys are integers");
  static_assert(!Traits::kFlagged || Traits::kLeafSlots < 32,
                "a leaf's flags and a new entry's fit in 32 bits");
  static_assert(Traits::kLeafSlots < 256 && Traits::kInnerKeys < 255,
                "a node counts its entries in a byte");
  static_assert(!kGrows || !Traits::kChained,
                "a chained tree keeps its first leaf, so it never grows it");

  // The inner nodes passed on the way down to a leaf, from the root, and the
  // child taken in each.
  struct Path {
    InnerNode* nodes[kMaxHeight];
    std::uint32_t branch[kMaxHeight];
    unsigned length;
  };
  // The keys a leaf's range holds, both bounds inclusive.
  struct Range {
    Key low;
    Key high;
  };

  OrderedTree() = default;
  OrderedTree(const OrderedTree&) = delete;
  OrderedTree& operator=(const OrderedTree&) = delete;

  bool empty() const { return root == nullptr; }
  // Levels of inner nodes above the leaves.
  unsigned Height() const { return root == nullptr ? 0 : root->level; }
  std::size_t LeafCount() const {
    return root == nullptr ? 0 : LeavesBelow(*root);
  }
  // The leftmost leaf, or null (chained trees).
  LeafNode* First() const { return this->first; }
  // The summary of every entry (summarised trees).
  Summary Total() const { return this->total; }

  // Makes the first leaf, empty, in an empty tree.
  void Start();
  // The leaf whose range holds `key`, in a tree that is not empty; fills in
  // the way down to it and its range where asked.
  LeafNode* Descend(Key key, Path* path = nullptr,
                    Range* range = nullptr) const;
  // The first slot of `leaf` whose key is not below `key`, up to Used().
  static std::uint32_t SlotOf(const LeafNode& leaf, Key key) {
    return Rank<false>(leaf.Keys(), leaf.Used(), key);
  }
  // The first slot of `leaf` whose key is above `key`, up to Used().
  static std::uint32_t SlotAfter(const LeafNode& leaf, Key key) {
    return Rank<true>(leaf.Keys(), leaf.Used(), key);
  }
  // Whether that slot holds `key`.
  static bool Holds(const LeafNode& leaf, std::uint32_t slot, Key key) {
    return slot < leaf.Used() && leaf.Keys()[slot] == key;
  }

  // Enters (key, value) at `slot` (SlotOf) of `leaf`, which does not hold
  // `key`. Entries of the leaf may move to another. `path` is the way down
  // to the leaf; an unsummarised tree may pass null, and then finds it again
  // if the leaf splits. On std::bad_alloc, `value` is destroyed.
  void Insert(LeafNode* leaf, std::uint32_t slot, Key key, Value value,
              const Path* path);
  // Summarises `leaf` again after its entries changed in place, and carries
  // the change up `path`, the way down to it (summarised trees).
  void Changed(const Path& path, const LeafNode& leaf) {
    Carry(path, path.length, Traits::Summarize(leaf));
  }

 private:
  template <bool orEqual>
  static std::uint32_t Rank(const Key* keys, std::uint32_t count, Key key) {
    if constexpr (Traits::kLinearSearch) {
      return LinearRank<orEqual>(keys, count, key);
    } else {
      return BinaryRank<orEqual>(keys, count, key);
    }
  }
  static std::size_t LeavesBelow(const Node& node);
  static Summary SummaryOf(const InnerNode& inner);
  // Stores `summary` as that of the node at `depth` on the path (the leaf's
  // depth is the path's length), and up to the root whatever it changes.
  void Carry(const Path& path, unsigned depth, Summary summary);
  // Insert into a full leaf: it grows or splits.
  VEK_NOINLINE void Overflow(LeafNode* leaf, std::uint32_t slot, Key key,
                             Value value, const Path* path);
  void Grow(LeafNode* leaf, std::uint32_t slot, Key key, Value value);
  void Split(LeafNode* leaf, std::uint32_t slot, Key key, Value value,
             const Path& path);
  // Hands `right`, the new right half of the path's leaf `left`, to the
  // parents, dividing full ones into the nodes `made` holds, from the leaf
  // upwards.
  void CarryUp(const Path& path, const bool* firstOfLevel,
               const bool* lastOfLevel, const LeafNode& left,
               LeafPtr<Traits> right, InnerPtr<Traits>* made);

  NodePtr<Traits> root;
};

template <class Traits>
std::size_t OrderedTree<Traits>::LeavesBelow(const Node& node) {
  if (node.level == 0) {
    return 1;
  }
  const auto& inner = static_cast<const InnerNode&>(node);
  std::size_t leaves = 0;
  for (std::uint32_t child = 0; child < inner.Used(); ++child) {
    leaves += LeavesBelow(*inner.children[child]);
  }
  return leaves;
}

template <class Traits>
typename OrderedTree<Traits>::Summary OrderedTree<Traits>::SummaryOf(
    const InnerNode& inner) {
  Summary summary = inner.summaries[0];
  for (std::uint32_t child = 1; child < inner.Used(); ++child) {
    summary = Traits::Combine(summary, inner.summaries[child]);
  }
  return summary;
}

template <class Traits>
void OrderedTree<Traits>::Start() {
  LeafPtr<Traits> leaf = NewLeaf<Traits>(Traits::kFirstLeafSlots);
  if constexpr (Traits::kChained) {
    this->first = leaf.get();
  }
  root = std::move(leaf);
}

template <class Traits>
typename OrderedTree<Traits>::LeafNode* OrderedTree<Traits>::Descend(
    Key key, Path* path, Range* range) const {
  if (range != nullptr) {
    *range = Range{std::numeric_limits<Key>::lowest(),
                   std::numeric_limits<Key>::max()};
  }
  Node* node = root.get();
  const unsigned height = node->level;
  for (unsigned depth = 0; depth < height; ++depth) {
    auto* inner = static_cast<InnerNode*>(node);
    const std::uint32_t child = Rank<true>(inner->keys, inner->Used() - 1, key);
    if (range != nullptr) {
      // children[child] holds the keys from keys[child - 1] up to below
      // keys[child]; a separator is never the lowest key.
      if (child > 0) {
        range->low = inner->keys[child - 1];
      }
      if (child + 1 < inner->Used()) {
        range->high = inner->keys[child] - 1;
      }
    }
    if (path != nullptr) {
      path->nodes[depth] = inner;
      path->branch[depth] = child;
    }
    node = inner->children[child].get();
  }
  if (path != nullptr) {
    path->length = height;
  }
  return static_cast<LeafNode*>(node);
}

template <class Traits>
void OrderedTree<Traits>::Carry(const Path& path, unsigned depth,
                                Summary summary) {
  // A level whose entry for the changed child keeps its value leaves every
  // level above it as it was.
  for (; depth > 0; --depth) {
    InnerNode& inner = *path.nodes[depth - 1];
    Summary& entry = inner.summaries[path.branch[depth - 1]];
    if (entry == summary) {
      return;
    }
    entry = summary;
    summary = SummaryOf(inner);
  }
  this->total = summary;
}

template <class Traits>
void OrderedTree<Traits>::Insert(LeafNode* leaf, std::uint32_t slot, Key key,
                                 Value value, const Path* path) {
  if (leaf->Used() < leaf->Capacity()) {
    if constexpr (kSummarised) {
      // The leaf's summary so far is kept above it; the new entry adds its
      // own, with no rescan of the leaf.
      const unsigned depth = path->length;
      const Summary before =
          depth == 0
              ? this->total
              : path->nodes[depth - 1]->summaries[path->branch[depth - 1]];
      const Summary after = Traits::Combine(before, Traits::SummaryOf(value));
      EnterEntry<Traits>(*leaf, slot, key, std::move(value));
      Carry(*path, depth, after);
    } else {
      EnterEntry<Traits>(*leaf, slot, key, std::move(value));
    }
    return;
  }
  Overflow(leaf, slot, key, std::move(value), path);
}

template <class Traits>
void OrderedTree<Traits>::Overflow(LeafNode* leaf, std::uint32_t slot, Key key,
                                   Value value, const Path* path) {
  if constexpr (kGrows) {
    if (leaf->Capacity() < Traits::kLeafSlots) {
      Grow(leaf, slot, key, std::move(value));
      return;
    }
  }
  Path found;
  if (path == nullptr) {
    Descend(key, &found);
    path = &found;
  }
  Split(leaf, slot, key, std::move(value), *path);
}

template <class Traits>
void OrderedTree<Traits>::Grow(LeafNode* leaf, std::uint32_t slot, Key key,
                               Value value) {
  // Only the root, while it is the one leaf, is ever smaller. The new block
  // is filled before it replaces the old one, so a failed allocation leaves
  // the tree as it was.
  LeafPtr<Traits> grown = NewLeaf<Traits>(2 * leaf->Capacity());
  MoveInserting(leaf->Keys(), leaf->Used(), slot, key, grown->Keys());
  MoveInserting(leaf->Values(), leaf->Used(), slot, std::move(value),
                grown->Values());
  if constexpr (Traits::kFlagged) {
    grown->flags = FlagsInserting(leaf->flags, slot);
  }
  grown->SetUsed(leaf->Used() + 1);
  if constexpr (kSummarised) {
    this->total = Traits::Summarize(*grown);
  }
  root = std::move(grown);
}

template <class Traits>
void OrderedTree<Traits>::Split(LeafNode* leaf, std::uint32_t slot, Key key,
                                Value value, const Path& path) {
  // A node on the path is the first (last) of its level when every step
  // down to it took the first (last) child.
  const unsigned height = path.length;
  bool firstOfLevel[kMaxHeight + 1];
  bool lastOfLevel[kMaxHeight + 1];
  firstOfLevel[0] = lastOfLevel[0] = true;
  for (unsigned depth = 0; depth < height; ++depth) {
    const std::uint32_t branch = path.branch[depth];
    firstOfLevel[depth + 1] = firstOfLevel[depth] && branch == 0;
    lastOfLevel[depth + 1] =
        lastOfLevel[depth] && branch == path.nodes[depth]->Used() - 1;
  }

  // Every node the insert needs is made before anything changes, so that
  // running out of memory leaves the tree as it was: one for each full node
  // from the leaf upwards, and a new root when all of them are full.
  LeafPtr<Traits> right = NewLeaf<Traits>(Traits::kLeafSlots);
  InnerPtr<Traits> made[kMaxHeight + 1];
  unsigned count = 0;
  unsigned fullFrom = height;
  while (fullFrom > 0 &&
         path.nodes[fullFrom - 1]->Used() == Traits::kInnerKeys + 1) {
    made[count++] = NewInner<Traits>(height - fullFrom + 1);
    --fullFrom;
  }
  if (fullFrom == 0) {
    made[count++] = NewInner<Traits>(height + 1);
  }

  const std::uint32_t kept = KeptOnSplit(
      slot, Traits::kLeafSlots, firstOfLevel[height], lastOfLevel[height]);
  DivideLeaf<Traits>(*leaf, *right, slot, key, std::move(value), kept);
  CarryUp(path, firstOfLevel, lastOfLevel, *leaf, std::move(right), made);
}

template <class Traits>
void OrderedTree<Traits>::CarryUp(const Path& path, const bool* firstOfLevel,
                                  const bool* lastOfLevel,
                                  [[maybe_unused]] const LeafNode& left,
                                  LeafPtr<Traits> right,
                                  InnerPtr<Traits>* made) {
  Key upKey = right->Keys()[0];
  Summary leftSummary{};
  Summary upSummary{};
  if constexpr (kSummarised) {
    leftSummary = Traits::Summarize(left);
    upSummary = Traits::Summarize(*right);
  }
  NodePtr<Traits> upNode = std::move(right);
  unsigned next = 0;
  for (unsigned depth = path.length; depth > 0; --depth) {
    InnerNode& parent = *path.nodes[depth - 1];
    const std::uint32_t at = path.branch[depth - 1];
    if constexpr (kSummarised) {
      parent.summaries[at] = leftSummary;
    }
    if (parent.Used() <= Traits::kInnerKeys) {
      EnterChild<Traits>(parent, at, upKey, std::move(upNode), upSummary);
      if constexpr (kSummarised) {
        Carry(path, depth - 1, SummaryOf(parent));
      }
      return;
    }
    const std::uint32_t keptChildren =
        KeptChildrenOnSplit(at, Traits::kInnerKeys + 1, firstOfLevel[depth - 1],
                            lastOfLevel[depth - 1]);
    InnerPtr<Traits> sibling = std::move(made[next++]);
    upKey = DivideInner<Traits>(parent, *sibling, at, upKey, std::move(upNode),
                                upSummary, keptChildren);
    if constexpr (kSummarised) {
      leftSummary = SummaryOf(parent);
      upSummary = SummaryOf(*sibling);
    }
    upNode = std::move(sibling);
  }
  InnerPtr<Traits> top = std::move(made[next]);
  top->keys[0] = upKey;
  top->children[0] = std::move(root);
  top->children[1] = std::move(upNode);
  top->SetUsed(2);
  if constexpr (kSummarised) {
    top->summaries[0] = leftSummary;
    top->summaries[1] = upSummary;
    this->total = Traits::Combine(leftSummary, upSummary);
  }
  root = std::move(top);
}

}  // namespace tree
}  // namespace vek

#endif  // VEK_SRC_POWER_ORDERED_TREE_H_
