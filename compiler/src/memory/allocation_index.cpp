/*
 * Indexes a span of allocations by tensor and tile and looks up the address a compute command
 * uses. The constructor fills a table sized once from the entry count: each slot keeps the lowest
 * position for its location, and `next` links each position to the next one stored there. The
 * lookups take the first fitting allocation that `at` yields.
 */
#include "vesk/compiler/memory/allocation_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace vesk::compiler {

std::size_t AllocationIndex::LocationHash::operator()(const Location& location) const {
  // Tile numbers fill 16 bits; spreading the tensor id with an odd multiplier keeps neighbouring
  // tensors of one tile in different buckets.
  const std::uint64_t key = (location.tensor * 0x9e3779b97f4a7c15ULL) ^ location.tile;
  return std::hash<std::uint64_t>{}(key ^ (key >> 29));
}

// Capacity doubles from the minimum until hash_table_fits accepts the entry count; the table never
// grows later.
LocationMap::LocationMap(std::size_t entries) {
  std::size_t capacity = HASH_TABLE_MIN_CAPACITY;
  while (!hash_table_fits(entries, capacity)) {
    capacity *= 2;
  }
  slots_.resize(capacity);
}

std::uint64_t LocationMap::exchange(TensorId tensor, TileId tile, std::uint64_t position) {
  assert(position < POSITION_MASK);
  Slot& slot = slots_[slot_of(tensor, tile)];
  // Yields only the position bits of the previous occupant, or NONE from an empty slot.
  const std::uint64_t replaced =
      slot.tile_and_position == NONE ? NONE : slot.tile_and_position & POSITION_MASK;
  slot = Slot{tensor, pack(tile, position)};
  return replaced;
}

AllocationIndex::AllocationIndex(std::span<const Allocation> indexed)
    : allocations(indexed), by_location(indexed.size()), next(indexed.size()) {
  static_assert(LocationMap::NONE == AllocationCandidates::EXHAUSTED);
  // A large list's table does not stay in the cache: the slots of the allocations a little
  // ahead are loaded early.
  constexpr std::size_t LOOK_AHEAD = 8;
  // Walking backwards, each exchange returns the later position it displaces: for allocations 2
  // and 5 at one location, next[5] is NONE, next[2] is 5, and the slot ends holding 2.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    if (i >= LOOK_AHEAD) {
      by_location.prefetch(allocations[i - LOOK_AHEAD].tensor, allocations[i - LOOK_AHEAD].tile);
    }
    next[i] = by_location.exchange(allocations[i].tensor, allocations[i].tile, i);
  }
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, TileId tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) {
      return allocation.address;
    }
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, TileId tile,
                                                             std::uint64_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    // The staging window excludes its first phase: live_from 2 with live_until 4 serves phases 3
    // and 4 only.
    if (allocation.kind.is_staging() && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return allocation.address;
    }
  }
  // With no staging block, a missing home allocation is the error reported.
  return home_address(tensor, tile);
}

}  // namespace vesk::compiler
