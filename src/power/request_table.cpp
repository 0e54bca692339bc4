// SPDX-License-Identifier: Apache-2.0
#include "power/request_table.h"

#include <algorithm>
#include <cstring>

#include "vek/interfaces.h"

namespace vek {

namespace {

constexpr std::uint32_t kBitsPerWord = 32;

std::uint32_t CeilDiv(std::uint32_t value, std::uint32_t by) {
  return (value + by - 1) / by;
}

}  // namespace

// Where everything sits in a block of `capacity` slots, in 32-bit words.
struct RequestTable::Layout {
  explicit Layout(std::uint32_t slots)
      : capacity(slots),
        presence(1 + 2 * static_cast<std::size_t>(slots)),
        tree(presence + CeilDiv(slots, kBitsPerWord)) {}
  // The words of the tree of minima; its root is the last.
  std::size_t TreeWords() const {
    std::size_t words = 0;
    if (capacity > kGroup) {
      for (std::uint32_t n = CeilDiv(capacity, kGroup);;
           n = CeilDiv(n, kGroup)) {
        words += n;
        if (n == 1) {
          break;
        }
      }
    }
    return words;
  }
  std::size_t Total() const { return tree + TreeWords(); }
  static std::size_t Id(std::uint32_t slot) {
    return 1 + 2 * std::size_t{slot};
  }
  static std::size_t State(std::uint32_t slot) { return Id(slot) + 1; }

  std::uint32_t capacity;
  std::size_t presence;
  std::size_t tree;
};

namespace {

bool IsPresent(const std::int32_t* block, std::size_t presence,
               std::uint32_t slot) {
  const auto word = static_cast<std::uint32_t>(block[presence + slot / 32]);
  return (word >> (slot % 32) & 1u) != 0;
}

void MarkPresent(std::int32_t* block, std::size_t presence, std::uint32_t slot,
                 bool on) {
  auto word = static_cast<std::uint32_t>(block[presence + slot / 32]);
  const std::uint32_t bit = 1u << (slot % 32);
  word = on ? word | bit : word & ~bit;
  block[presence + slot / 32] = static_cast<std::int32_t>(word);
}

}  // namespace

std::uint32_t RequestTable::LowerBound(std::int32_t clientId) const {
  std::uint32_t low = 0;
  std::uint32_t high = used;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (block[Layout::Id(middle)] < clientId) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

void RequestTable::Set(std::int32_t clientId, std::int32_t state) {
  // Ids are handed out in ascending order, so a new request usually goes
  // after every slot: that needs no search.
  const std::uint32_t at = used == 0 || block[Layout::Id(used - 1)] < clientId
                               ? used
                               : LowerBound(clientId);
  if (at < used && block[Layout::Id(at)] == clientId) {
    const Layout layout(Capacity());
    block[Layout::State(at)] = state;
    if (!IsPresent(block.get(), layout.presence, at)) {
      MarkPresent(block.get(), layout.presence, at, true);
      ++present;
    }
    Update(at);
    return;
  }
  Insert(at, clientId, state);
}

void RequestTable::Clear(std::int32_t clientId) {
  const std::uint32_t at = LowerBound(clientId);
  if (at == used || block[Layout::Id(at)] != clientId) {
    return;
  }
  const Layout layout(Capacity());
  if (IsPresent(block.get(), layout.presence, at)) {
    MarkPresent(block.get(), layout.presence, at, false);
    --present;
    Update(at);
  }
}

void RequestTable::Insert(std::uint32_t at, std::int32_t clientId,
                          std::int32_t state) {
  const bool grows = used == Capacity();
  if (grows) {
    // A block twice the size, filled before it replaces the old one, so a
    // failed allocation leaves the table as it was.
    const Layout grown(used == 0 ? 2 : 2 * used);
    const std::size_t total = grown.Total();
    std::unique_ptr<std::int32_t[]> fresh(new std::int32_t[total]());
    fresh[0] = static_cast<std::int32_t>(grown.capacity);
    std::fill(&fresh[grown.tree], &fresh[total], STATE_CEILING);
    if (at == used && used != 0) {
      // An append, the common case: the slots and their presence bits keep
      // their places, so they are copied whole.
      const Layout old(used);
      std::memcpy(&fresh[Layout::Id(0)], &block[Layout::Id(0)],
                  2 * sizeof(std::int32_t) * used);
      std::memcpy(&fresh[grown.presence], &block[old.presence],
                  sizeof(std::int32_t) * CeilDiv(used, kBitsPerWord));
    } else if (used != 0) {
      const Layout old(used);
      for (std::uint32_t slot = 0; slot < used; ++slot) {
        const std::uint32_t to = slot < at ? slot : slot + 1;
        fresh[Layout::Id(to)] = block[Layout::Id(slot)];
        fresh[Layout::State(to)] = block[Layout::State(slot)];
        MarkPresent(fresh.get(), grown.presence, to,
                    IsPresent(block.get(), old.presence, slot));
      }
    }
    block = std::move(fresh);
  } else if (at != used) {
    const Layout layout(Capacity());
    std::memmove(&block[Layout::Id(at + 1)], &block[Layout::Id(at)],
                 2 * sizeof(std::int32_t) * (used - at));
    for (std::uint32_t slot = used; slot > at; --slot) {
      MarkPresent(block.get(), layout.presence, slot,
                  IsPresent(block.get(), layout.presence, slot - 1));
    }
  }
  block[Layout::Id(at)] = clientId;
  block[Layout::State(at)] = state;
  MarkPresent(block.get(), Layout(Capacity()).presence, at, true);
  const bool appended = at == used;
  ++used;
  ++present;
  if (appended && !grows) {
    Update(at);
  } else {
    Rebuild();
  }
}

void RequestTable::Update(std::uint32_t slot) {
  const Layout layout(Capacity());
  if (layout.capacity <= kGroup) {
    return;
  }
  // The slot's group from the slots themselves, then each level above from
  // the one below, up to the root.
  std::int32_t* level = &block[layout.tree];
  std::uint32_t count = CeilDiv(layout.capacity, kGroup);
  std::uint32_t node = slot / kGroup;
  std::int32_t least = STATE_CEILING;
  const std::uint32_t end = std::min(used, (node + 1) * kGroup);
  for (std::uint32_t s = node * kGroup; s < end; ++s) {
    if (IsPresent(block.get(), layout.presence, s)) {
      least = std::min(least, block[Layout::State(s)]);
    }
  }
  level[node] = least;
  while (count > 1) {
    std::int32_t* above = level + count;
    const std::uint32_t parent = node / kGroup;
    least = STATE_CEILING;
    const std::uint32_t last = std::min(count, (parent + 1) * kGroup);
    for (std::uint32_t child = parent * kGroup; child < last; ++child) {
      least = std::min(least, level[child]);
    }
    above[parent] = least;
    level = above;
    node = parent;
    count = CeilDiv(count, kGroup);
  }
}

void RequestTable::Rebuild() {
  // Every group once, bottom up: each Update of a group's first slot redoes
  // its path; the paths share their upper nodes, so this is linear.
  for (std::uint32_t slot = 0; slot < used; slot += kGroup) {
    Update(slot);
  }
}

std::int32_t RequestTable::Minimum() const {
  if (present == 0) {
    return STATE_CEILING;
  }
  const Layout layout(Capacity());
  if (layout.capacity > kGroup) {
    return block[layout.Total() - 1];
  }
  std::int32_t least = STATE_CEILING;
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    if (IsPresent(block.get(), layout.presence, slot)) {
      least = std::min(least, block[Layout::State(slot)]);
    }
  }
  return least;
}

bool RequestTable::Find(std::int32_t clientId, std::int32_t* state) const {
  const std::uint32_t at = LowerBound(clientId);
  if (at == used || block[Layout::Id(at)] != clientId ||
      !IsPresent(block.get(), Layout(Capacity()).presence, at)) {
    return false;
  }
  *state = block[Layout::State(at)];
  return true;
}

}  // namespace vek
