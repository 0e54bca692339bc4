// SPDX-License-Identifier: Apache-2.0
// The nodes of the module's ordered trees (the device table and each device's
// request table), and the array steps that enter and divide their entries.
// ordered_tree.h builds the tree on them.
#ifndef VEK_SRC_POWER_TREE_NODE_H_
#define VEK_SRC_POWER_TREE_NODE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace vek {
namespace tree {

// What every node starts with. Its kind follows from `level`: 0 is a leaf,
// anything above an inner node that many levels above the leaves.
struct Node {
  Node(unsigned nodeLevel, std::uint32_t slots)
      : level(static_cast<std::uint8_t>(nodeLevel)),
        capacity(static_cast<std::uint8_t>(slots)) {}

  std::uint32_t Used() const { return used; }
  void SetUsed(std::uint32_t count) {
    used = static_cast<std::uint16_t>(count);
  }

  std::uint8_t level;
  // Entries a leaf has room for; children an inner node has room for.
  std::uint8_t capacity;
  // Entries of a leaf; children of an inner node.
  std::uint16_t used = 0;
};

// The tag of a tree whose inner nodes keep nothing about their children
// besides the separating keys.
struct NoSummary {};

// A leaf's header beyond the node's: the next leaf in key order (chained
// trees) and a flag bit per slot (flagged trees). The entries follow the
// header in the same block: `capacity` keys, then `capacity` values.
template <class Leaf, bool chained, bool flagged>
struct LeafHeader;
template <class Leaf>
struct LeafHeader<Leaf, true, false> : Node {
  using Node::Node;
  Leaf* next = nullptr;
};
template <class Leaf>
struct LeafHeader<Leaf, false, true> : Node {
  using Node::Node;
  // Bit i belongs to slot i.
  std::uint32_t flags = 0;
};

constexpr std::size_t RoundUp(std::size_t bytes, std::size_t to) {
  return (bytes + to - 1) / to * to;
}

template <class Traits>
struct Leaf : LeafHeader<Leaf<Traits>, Traits::kChained, Traits::kFlagged> {
  using Key = typename Traits::Key;
  using Value = typename Traits::Value;
  using Header = LeafHeader<Leaf<Traits>, Traits::kChained, Traits::kFlagged>;

  static constexpr std::size_t kKeysAt = RoundUp(sizeof(Header), alignof(Key));
  static constexpr std::size_t ValuesAt(std::uint32_t slots) {
    return RoundUp(kKeysAt + slots * sizeof(Key), alignof(Value));
  }
  static constexpr std::size_t Bytes(std::uint32_t slots) {
    return ValuesAt(slots) + slots * sizeof(Value);
  }

  explicit Leaf(std::uint32_t slots) : Header(0, slots) {}

  // A leaf of a tree whose leaves all have kLeafSlots has its values at a
  // fixed place, so finding them reads nothing.
  std::uint32_t Capacity() const {
    if constexpr (Traits::kFirstLeafSlots == Traits::kLeafSlots) {
      return Traits::kLeafSlots;
    } else {
      return this->capacity;
    }
  }
  Key* Keys() {
    return std::launder(
        reinterpret_cast<Key*>(reinterpret_cast<char*>(this) + kKeysAt));
  }
  const Key* Keys() const { return const_cast<Leaf*>(this)->Keys(); }
  Value* Values() {
    return std::launder(reinterpret_cast<Value*>(reinterpret_cast<char*>(this) +
                                                 ValuesAt(Capacity())));
  }
  const Value* Values() const { return const_cast<Leaf*>(this)->Values(); }
};

// What an inner node keeps of each child besides the keys: a summary of the
// entries below it, in summarised trees.
template <class Summary, std::uint32_t children>
struct InnerHeader : Node {
  using Node::Node;
  Summary summaries[children];
};
template <std::uint32_t children>
struct InnerHeader<NoSummary, children> : Node {
  using Node::Node;
};

template <class Traits>
struct NodeDeleter;
template <class Traits>
using NodePtr = std::unique_ptr<Node, NodeDeleter<Traits>>;

// keys[i] is the smallest key below children[i + 1]; `used` counts the
// children.
template <class Traits>
struct Inner : InnerHeader<typename Traits::Summary, Traits::kInnerKeys + 1> {
  using Header = InnerHeader<typename Traits::Summary, Traits::kInnerKeys + 1>;
  explicit Inner(unsigned nodeLevel)
      : Header(nodeLevel, Traits::kInnerKeys + 1) {}

  typename Traits::Key keys[Traits::kInnerKeys];
  NodePtr<Traits> children[Traits::kInnerKeys + 1];
};

// Frees a node of either kind, with everything below it.
template <class Traits>
struct NodeDeleter {
  void operator()(Node* node) const {
    if (node->level > 0) {
      delete static_cast<Inner<Traits>*>(node);
      return;
    }
    auto* leaf = static_cast<Leaf<Traits>*>(node);
    std::destroy_n(leaf->Values(), leaf->Capacity());
    std::destroy_n(leaf->Keys(), leaf->Capacity());
    leaf->~Leaf();
    ::operator delete(static_cast<void*>(leaf));
  }
};

template <class Traits>
using LeafPtr = std::unique_ptr<Leaf<Traits>, NodeDeleter<Traits>>;
template <class Traits>
using InnerPtr = std::unique_ptr<Inner<Traits>, NodeDeleter<Traits>>;

// A leaf of `slots` entries, none used, in one block. Keys and values of
// trivial types are left as they come: slots beyond those used are never
// read.
template <class Traits>
LeafPtr<Traits> NewLeaf(std::uint32_t slots) {
  using L = Leaf<Traits>;
  static_assert(
      alignof(L) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
          alignof(typename Traits::Value) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
      "a leaf block is aligned as operator new aligns");
  static_assert(
      std::is_nothrow_default_constructible<typename Traits::Value>::value,
      "making a leaf fails only for want of memory");
  void* block = ::operator new(L::Bytes(slots));
  LeafPtr<Traits> leaf(::new (block) L(slots));
  std::uninitialized_default_construct_n(leaf->Keys(), slots);
  std::uninitialized_default_construct_n(leaf->Values(), slots);
  return leaf;
}

template <class Traits>
InnerPtr<Traits> NewInner(unsigned level) {
  return InnerPtr<Traits>(new Inner<Traits>(level));
}

// How many of the `capacity + 1` entries of a full node and its new entry,
// which goes to `at`, stay in the node; the rest move to a new node on its
// right. The last node of its level keeps its entries when the new one goes
// at its end, and the new entry starts a node of its own; likewise the first
// node of its level when the new entry goes in front. Keys arriving in
// ascending or descending order thus leave full nodes behind. Any other
// split halves the node, so every node but the first and the last of its
// level is at least half full in any order of keys, and a tree of n entries
// is at most about log(n) / log(capacity / 2) + 2 levels high. (Keeping
// the entries of any node whose new entry goes at its end would let keys
// that descend into the gap above a full node add a level every few keys.)
inline std::uint32_t KeptOnSplit(std::uint32_t at, std::uint32_t capacity,
                                 bool firstOfLevel, bool lastOfLevel) {
  if (at == capacity && lastOfLevel) {
    return capacity;
  }
  if (at == 0 && firstOfLevel) {
    return 1;
  }
  return (capacity + 1) / 2;
}

// The same for an inner node: how many of the `children + 1` children of a
// full node stay in it after its child `split` divided in two, the new half
// going right of it. At the first or the last node of its level, the half
// at the edge, where the next keys go, starts a node of its own.
inline std::uint32_t KeptChildrenOnSplit(std::uint32_t split,
                                         std::uint32_t children,
                                         bool firstOfLevel, bool lastOfLevel) {
  if (split == children - 1 && lastOfLevel) {
    return children;
  }
  if (split == 0 && firstOfLevel) {
    return 1;
  }
  return (children + 1) / 2;
}

// How many of the `count` ascending keys are below `key` (`orEqual`: at or
// below it). A binary search whose steps choose by a conditional move, not
// a branch, since which way a step goes is as good as random.
template <bool orEqual, class Key>
std::uint32_t BinaryRank(const Key* keys, std::uint32_t count, Key key) {
  if (count == 0) {
    return 0;
  }
  const auto below = [key](Key k) { return orEqual ? k <= key : k < key; };
  const Key* base = keys;
  while (count > 1) {
    const std::uint32_t half = count / 2;
    base = below(base[half]) ? base + half : base;
    count -= half;
  }
  return static_cast<std::uint32_t>(base - keys) + (below(*base) ? 1 : 0);
}

// The same by a scan, for the few keys of a small node: a key above the last
// (a new id, handed out in ascending order) is seen first, and a scan from
// the front stops at the first key not below.
template <bool orEqual, class Key>
std::uint32_t LinearRank(const Key* keys, std::uint32_t count, Key key) {
  const auto below = [key](Key k) { return orEqual ? k <= key : k < key; };
  if (count == 0 || below(keys[count - 1])) {
    return count;
  }
  std::uint32_t rank = 0;
  while (below(keys[rank])) {
    ++rank;
  }
  return rank;
}

// Moves the entries from `at` of an array holding `count` one place up and
// puts `value` at `at`.
template <class T>
void InsertAt(T* entries, std::uint32_t count, std::uint32_t at, T value) {
  std::move_backward(entries + at, entries + count, entries + count + 1);
  entries[at] = std::move(value);
}

// Moves `count` entries to `to`, with `value` inserted at `at`.
template <class T>
void MoveInserting(T* from, std::uint32_t count, std::uint32_t at, T value,
                   T* to) {
  std::move(from, from + at, to);
  to[at] = std::move(value);
  std::move(from + at, from + count, to + at + 1);
}

// Flag bits with a set bit entered at `at`, the bits from `at` one place up.
inline std::uint32_t FlagsInserting(std::uint32_t flags, std::uint32_t at) {
  const std::uint32_t below = (1u << at) - 1;
  return (flags & below) | (flags & ~below) << 1 | 1u << at;
}

// Whether a tree's inner nodes keep a summary of each child.
template <class Traits>
constexpr bool kHasSummaries =
    !std::is_same<typename Traits::Summary, NoSummary>::value;

// Enters (key, value) at `slot` of a leaf with room.
template <class Traits>
void EnterEntry(Leaf<Traits>& leaf, std::uint32_t slot,
                typename Traits::Key key, typename Traits::Value value) {
  InsertAt(leaf.Keys(), leaf.Used(), slot, key);
  InsertAt(leaf.Values(), leaf.Used(), slot, std::move(value));
  if constexpr (Traits::kFlagged) {
    leaf.flags = FlagsInserting(leaf.flags, slot);
  }
  leaf.SetUsed(leaf.Used() + 1);
}

// Divides the entries of the full `leaf` and (key, value), entered at
// `slot`: the first `kept` stay, the rest go to the empty `right`, which
// comes next in key order.
template <class Traits>
void DivideLeaf(Leaf<Traits>& leaf, Leaf<Traits>& right, std::uint32_t slot,
                typename Traits::Key key, typename Traits::Value value,
                std::uint32_t kept) {
  constexpr std::uint32_t kAll = Traits::kLeafSlots + 1;
  typename Traits::Key keys[kAll];
  typename Traits::Value values[kAll];
  MoveInserting(leaf.Keys(), Traits::kLeafSlots, slot, key, keys);
  MoveInserting(leaf.Values(), Traits::kLeafSlots, slot, std::move(value),
                values);
  std::move(keys, keys + kept, leaf.Keys());
  std::move(values, values + kept, leaf.Values());
  std::move(keys + kept, keys + kAll, right.Keys());
  std::move(values + kept, values + kAll, right.Values());
  if constexpr (Traits::kFlagged) {
    const std::uint32_t flags = FlagsInserting(leaf.flags, slot);
    leaf.flags = flags & ((1u << kept) - 1);
    right.flags = flags >> kept;
  }
  if constexpr (Traits::kChained) {
    right.next = leaf.next;
    leaf.next = &right;
  }
  leaf.SetUsed(kept);
  right.SetUsed(kAll - kept);
}

// Enters `child`, the new right half of the child `at` of a parent with
// room, with its smallest key and its summary.
template <class Traits>
void EnterChild(Inner<Traits>& parent, std::uint32_t at,
                typename Traits::Key key, NodePtr<Traits> child,
                [[maybe_unused]] typename Traits::Summary summary) {
  InsertAt(parent.keys, parent.Used() - 1, at, key);
  InsertAt(parent.children, parent.Used(), at + 1, std::move(child));
  if constexpr (kHasSummaries<Traits>) {
    InsertAt(parent.summaries, parent.Used(), at + 1, summary);
  }
  parent.SetUsed(parent.Used() + 1);
}

// The same for a full parent: its children and the new one are divided,
// the first `kept` staying and the rest going to the empty `sibling`. Returns
// the key between the halves, which moves up.
template <class Traits>
typename Traits::Key DivideInner(Inner<Traits>& parent, Inner<Traits>& sibling,
                                 std::uint32_t at, typename Traits::Key key,
                                 NodePtr<Traits> child,
                                 [[maybe_unused]]
                                 typename Traits::Summary summary,
                                 std::uint32_t kept) {
  constexpr std::uint32_t kKeys = Traits::kInnerKeys + 1;
  constexpr std::uint32_t kChildren = Traits::kInnerKeys + 2;
  typename Traits::Key keys[kKeys];
  NodePtr<Traits> children[kChildren];
  MoveInserting(parent.keys, kKeys - 1, at, key, keys);
  MoveInserting(parent.children, kChildren - 1, at + 1, std::move(child),
                children);
  std::move(keys, keys + kept - 1, parent.keys);
  std::move(children, children + kept, parent.children);
  std::move(keys + kept, keys + kKeys, sibling.keys);
  std::move(children + kept, children + kChildren, sibling.children);
  if constexpr (kHasSummaries<Traits>) {
    typename Traits::Summary summaries[kChildren];
    MoveInserting(parent.summaries, kChildren - 1, at + 1, summary, summaries);
    std::move(summaries, summaries + kept, parent.summaries);
    std::move(summaries + kept, summaries + kChildren, sibling.summaries);
  }
  parent.SetUsed(kept);
  sibling.SetUsed(kChildren - kept);
  return keys[kept - 1];
}

}  // namespace tree
}  // namespace vek

#endif  // VEK_SRC_POWER_TREE_NODE_H_
