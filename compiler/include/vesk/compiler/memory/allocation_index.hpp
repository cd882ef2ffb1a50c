// Lookup of the SRAM address at which a tensor lives on a tile, over a schedule's allocation list:
// its home address, or for a compute phase that reads data received in the exchange before it, the
// staging copy. Each (tensor, tile) maps to its first allocation, and its allocations are chained.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/support/pair_key_map.hpp"

namespace vesk::compiler {

// The allocations of one (tensor, tile), in list order. Copying it copies the position.
struct AllocationCandidates {
  static constexpr std::uint64_t EXHAUSTED = std::numeric_limits<std::uint64_t>::max();

  std::span<const Allocation> allocations;
  std::span<const std::uint64_t> next;  // the index's chain
  std::uint64_t current = EXHAUSTED;    // index of the next allocation to yield

  // The next allocation, or null once every one has been yielded.
  const Allocation* advance();

  // Range-for over the remaining allocations, leaving this position unchanged.
  struct Iterator {
    AllocationCandidates* candidates = nullptr;
    const Allocation* allocation = nullptr;
    const Allocation& operator*() const { return *allocation; }
    Iterator& operator++() {
      allocation = candidates->advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return allocation == nullptr; }
  };
  // Iterates a copy held by the caller's loop: `for (const Allocation& a : index.at(t, tile))`.
  Iterator begin() { return {this, advance()}; }
  std::default_sentinel_t end() const { return {}; }
};

// The lookups are defined here so that callers elsewhere can inline them: a lowering makes
// several per transfer.
inline const Allocation* AllocationCandidates::advance() {
  if (current == EXHAUSTED || current >= allocations.size() || current >= next.size()) {
    current = EXHAUSTED;
    return nullptr;
  }
  const Allocation* allocation = &allocations[current];
  current = next[current];
  return allocation;
}

// The first allocation of each (tensor, tile) of a list, in one flat table filled once. A slot
// packs the tile with the allocation's position (no list reaches 2^48 entries) beside the tensor,
// so that four slots share a cache line: a large schedule's table is the smaller, and its lookups,
// which land anywhere in it, wait less for memory.
class LocationMap {
 public:
  static constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

  LocationMap() = default;
  // Room for `entries` keys.
  explicit LocationMap(std::size_t entries);

  // The position stored under (tensor, tile), or NONE.
  std::uint64_t find(TensorId tensor, TileId tile) const;
  // Stores `position` under (tensor, tile) and returns the position it replaces, or NONE.
  // Requires: fewer keys than the room asked for, and position < 2^48 - 1.
  std::uint64_t exchange(TensorId tensor, TileId tile, std::uint64_t position);
  // Starts loading the slot that a lookup of (tensor, tile) reads first. Changes nothing.
  void prefetch(TensorId tensor, TileId tile) const;

 private:
  static constexpr unsigned POSITION_BITS = 48;
  static constexpr std::uint64_t POSITION_MASK = (std::uint64_t{1} << POSITION_BITS) - 1;
  struct Slot {
    TensorId tensor = 0;
    std::uint64_t tile_and_position = NONE;  // NONE marks a free slot
  };
  static std::uint64_t pack(TileId tile, std::uint64_t position) {
    return (std::uint64_t{tile} << POSITION_BITS) | position;
  }
  // The slot holding the key, or the free slot where it belongs.
  std::size_t slot_of(TensorId tensor, TileId tile) const;

  std::vector<Slot> slots_;  // a power of two in size, at most three quarters filled
};

inline std::size_t LocationMap::slot_of(TensorId tensor, TileId tile) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = mix_key_pair(tensor, tile) & mask;; slot = (slot + 1) & mask) {
    const Slot& held = slots_[slot];
    if (held.tile_and_position == NONE ||
        (held.tensor == tensor && held.tile_and_position >> POSITION_BITS == tile)) {
      return slot;
    }
  }
}

inline std::uint64_t LocationMap::find(TensorId tensor, TileId tile) const {
  if (slots_.empty()) {
    return NONE;
  }
  const std::uint64_t packed = slots_[slot_of(tensor, tile)].tile_and_position;
  return packed == NONE ? NONE : packed & POSITION_MASK;
}

inline void LocationMap::prefetch(TensorId tensor, TileId tile) const {
  if (!slots_.empty()) {
    __builtin_prefetch(&slots_[mix_key_pair(tensor, tile) & (slots_.size() - 1)]);
  }
}

struct AllocationIndex {
  struct Location {
    TensorId tensor = 0;
    TileId tile = 0;
    bool operator==(const Location&) const = default;
  };
  struct LocationHash {
    std::size_t operator()(const Location& location) const;
  };

  // Borrowed: the index must not outlive the list, and the list must not change while it lives.
  std::span<const Allocation> allocations;
  // First allocation of each (tensor, tile); only probed, never iterated.
  LocationMap by_location;
  // Per allocation, the next one (in list order) of the same tensor and tile, or EXHAUSTED.
  std::vector<std::uint64_t> next;

  AllocationIndex() = default;
  // One pass over the list, from the last allocation to the first.
  explicit AllocationIndex(std::span<const Allocation> allocations);

  AllocationCandidates at(TensorId tensor, TileId tile) const { return from(first(tensor, tile)); }
  // `at` in two steps, so that a caller making many lookups can start loading each step's memory
  // well before it reads it: `prefetch` the table, take the `first` position, `prefetch_from` it,
  // and later iterate `from` it.
  std::uint64_t first(TensorId tensor, TileId tile) const { return by_location.find(tensor, tile); }
  AllocationCandidates from(std::uint64_t first) const { return {allocations, next, first}; }
  void prefetch(TensorId tensor, TileId tile) const { by_location.prefetch(tensor, tile); }
  void prefetch_from(std::uint64_t first) const {
    if (first < allocations.size() && first < next.size()) {
      __builtin_prefetch(&allocations[first]);
      __builtin_prefetch(&next[first]);
    }
  }

  // The address of the first `Home` or `HomeAlias` allocation of (tensor, tile).
  // Errors: "missing home allocation for tensor {tensor} on tile {tile}".
  Result<std::uint32_t> home_address(TensorId tensor, TileId tile) const;

  // The address of the first staging allocation of (tensor, tile) with
  // live_from < compute_phase <= live_until, else the home address.
  Result<std::uint32_t> compute_input_address(TensorId tensor, TileId tile,
                                              std::uint64_t compute_phase) const;
};

}  // namespace vesk::compiler
