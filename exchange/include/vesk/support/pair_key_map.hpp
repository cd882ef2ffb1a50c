// A flat open-addressing hash map from a pair of 64-bit keys to a 64-bit value, for the lookups
// by (tensor, tile) and similar pairs that the planners, the validation and the lowering make many
// times over. It has no iteration, so no result can depend on its order.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace vesk {

inline constexpr std::size_t HASH_TABLE_MIN_CAPACITY = 16;

// Whether `entries` keys fit in `capacity` slots: at most three in four filled. A fuller table
// would probe long runs; a much emptier one is larger than the cache for a big schedule's index,
// and every lookup would then wait for memory.
constexpr bool hash_table_fits(std::size_t entries, std::size_t capacity) {
  return 4 * entries <= 3 * capacity;
}

// Spreads both keys of a pair over every bit, so that the low bits used as a table's slot index
// differ for neighbouring tensors and tiles.
inline std::uint64_t mix_key_pair(std::uint64_t first, std::uint64_t second) {
  std::uint64_t x = (first * 0x9e3779b97f4a7c15ULL) ^ second;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A hash map from a pair of 64-bit keys to a 64-bit value, held in one flat array: a lookup never
// allocates, and clearing costs the entries held rather than the capacity, so one map can serve
// many phases of different sizes. It has no iteration, so no result can depend on its order.
class PairKeyMap {
 public:
  // The value stored under (first, second), or null.
  const std::uint64_t* find(std::uint64_t first, std::uint64_t second) const;
  // The value under (first, second), storing `value` there first when the key is new; the flag
  // is true when it was. The pointer stays valid until the next insertion.
  // Requires: `value` is below the largest 64-bit value, and stored values stay so.
  std::pair<std::uint64_t*, bool> try_emplace(std::uint64_t first, std::uint64_t second,
                                              std::uint64_t value);
  // Starts loading the memory that a lookup of (first, second) reads first, so that a caller
  // about to make many lookups can overlap their waits. Changes nothing.
  void prefetch(std::uint64_t first, std::uint64_t second) const;
  // Room for `entries` keys without growing.
  void reserve(std::size_t entries);
  // Removes every key, keeping the capacity.
  void clear();
  std::size_t size() const { return filled_.size(); }

 private:
  static constexpr std::uint64_t EMPTY = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t value = EMPTY;  // EMPTY marks a free slot
  };
  // The slot holding the key, or the empty slot where it belongs. Requires a non-empty table.
  std::size_t slot_of(std::uint64_t first, std::uint64_t second) const;
  void rehash(std::size_t capacity);

  std::vector<Slot> slots_;          // a power of two in size, at most three quarters filled
  std::vector<std::size_t> filled_;  // the filled slots, in insertion order
};

inline std::size_t PairKeyMap::slot_of(std::uint64_t first, std::uint64_t second) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = mix_key_pair(first, second) & mask;
  while (slots_[slot].value != EMPTY &&
         (slots_[slot].first != first || slots_[slot].second != second)) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

inline const std::uint64_t* PairKeyMap::find(std::uint64_t first, std::uint64_t second) const {
  if (filled_.empty()) {
    return nullptr;
  }
  const Slot& slot = slots_[slot_of(first, second)];
  return slot.value != EMPTY ? &slot.value : nullptr;
}

inline void PairKeyMap::prefetch(std::uint64_t first, std::uint64_t second) const {
  if (!slots_.empty()) {
    __builtin_prefetch(&slots_[mix_key_pair(first, second) & (slots_.size() - 1)]);
  }
}

inline std::pair<std::uint64_t*, bool> PairKeyMap::try_emplace(std::uint64_t first,
                                                               std::uint64_t second,
                                                               std::uint64_t value) {
  if (!hash_table_fits(filled_.size() + 1, slots_.size())) {
    rehash(std::max(HASH_TABLE_MIN_CAPACITY, 2 * slots_.size()));
  }
  const std::size_t index = slot_of(first, second);
  Slot& slot = slots_[index];
  if (slot.value != EMPTY) {
    return {&slot.value, false};
  }
  assert(value != EMPTY);
  slot = Slot{first, second, value};
  filled_.push_back(index);
  return {&slot.value, true};
}

inline void PairKeyMap::reserve(std::size_t entries) {
  std::size_t capacity = HASH_TABLE_MIN_CAPACITY;
  while (!hash_table_fits(entries, capacity)) {
    capacity *= 2;
  }
  if (capacity > slots_.size()) {
    rehash(capacity);
  }
}

inline void PairKeyMap::clear() {
  for (std::size_t index : filled_) {
    slots_[index] = Slot{};
  }
  filled_.clear();
}

inline void PairKeyMap::rehash(std::size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  std::vector<std::size_t> old_filled = std::exchange(filled_, {});
  filled_.reserve(capacity / 4 * 3);
  for (std::size_t index : old_filled) {
    const Slot& entry = old[index];
    const std::size_t slot = slot_of(entry.first, entry.second);
    slots_[slot] = entry;
    filled_.push_back(slot);
  }
}

}  // namespace vesk
