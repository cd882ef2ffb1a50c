// Lifetime-aware placement of tensor blocks in tile SRAM. Two blocks may share bytes when their
// lifetimes do not overlap, so every search works on occupancy: the byte intervals of one tile
// taken during a lifetime. The family: a first-fit allocator with its own per-tile lists, a
// search within one window, occupancy helpers, and the arena allocator used by the planners.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

enum class MemoryPlacement : std::uint8_t {
  Low,   // take the lowest fitting address
  High,  // take the highest fitting address
};

// A search window [base, limit) with the alignment of the block's start.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 0;
  MemoryPlacement placement = MemoryPlacement::Low;

  bool operator==(const MemoryConstraint&) const = default;
};

// The occupied bytes [start, end) of one tile. A list is sorted when ordered by (start, end), and
// merged when, in addition, every interval starts after the end of its predecessor.
struct OccupiedInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  auto operator<=>(const OccupiedInterval&) const = default;
};

// One interval list per tile, indexed by tile number.
using TileOccupancy = std::vector<std::vector<OccupiedInterval>>;

// The per-tile bookkeeping of `allocate_region`: the allocations it made on each tile. Only ever
// looked up by tile, so its iteration order never reaches a result.
using AllocationsByTile = std::unordered_map<TileId, std::vector<Allocation>>;

// True when the half-open lifetimes [a_start, a_end) and [b_start, b_end) share a phase, by the
// plain formula a_start < b_end && b_start < a_end (it does not special-case empty lifetimes).
constexpr bool lifetimes_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                                 std::uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// ceil(value / alignment) * alignment. Alignment 0 fails with "invalid allocation alignment"; a
// result beyond 32 bits fails with `overflow_message`, the caller's own overflow text.
Result<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment,
                                std::string_view overflow_message = "address overflow");

// First fit, lowest address first, arenas in the given order: places a block of `size` bytes on
// `tile` live over [live_from, live_until), appends the allocation to `allocations` and to the
// tile's list in `by_tile`. Blocks of empty lifetime or zero size conflict with nothing.
// Requires: `by_tile` holds exactly what earlier calls with the same `allocations` recorded.
// Errors: "invalid allocation alignment", "address overflow",
// "tile {tile} has no arena for {size} bytes allocating {label}". Nothing is recorded on failure.
Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, TileId tile, std::uint32_t size,
                             std::uint64_t live_from, std::uint64_t live_until,
                             std::uint32_t alignment, AllocationKind kind,
                             std::span<const MemoryArena> arenas, std::string_view label);

// The address of a `size`-byte block in [constraint.base, constraint.limit) that no allocation on
// `tile` occupies during [live_from, live_until); records nothing.
// Errors: "invalid allocation constraint" (size 0, empty lifetime, alignment not a power of two,
// empty window or one smaller than the size) and "no {size}-byte region for tile {tile} in
// 0x{base}..0x{limit}: {live} live bytes, {gap}-byte largest gap".
Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, TileId tile,
                                       std::uint32_t size, std::uint64_t live_from,
                                       std::uint64_t live_until,
                                       const MemoryConstraint& constraint);

// As `find_free_region`, over a list of arenas in order of preference; answered by
// `allocate_from_occupied_arenas` on the tile's occupancy over the arenas' hull.
// Errors: "allocation requires an SRAM arena", then those of `allocate_from_occupied_arenas`.
Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 TileId tile, std::uint32_t size,
                                                 std::uint64_t live_from, std::uint64_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment,
                                                 MemoryPlacement placement);

// The merged occupancy per tile (`tile_count` lists) of the allocations live during
// [live_from, live_until), clipped to [base, limit). Allocations of empty lifetime or zero size,
// and allocations on tiles at or above `tile_count`, contribute nothing.
TileOccupancy occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                         std::uint16_t tile_count, std::uint64_t live_from,
                                         std::uint64_t live_until, std::uint32_t base,
                                         std::uint32_t limit);

// Sorts every list by (start, end) and joins overlapping or touching intervals, in place.
void merge_occupied_intervals(TileOccupancy& occupied);

// Places a `size`-byte block in the first arena (in list order) that can hold it, without
// spanning two arenas, and inserts it into `occupied`, one tile's list sorted by start.
// Errors: "invalid SRAM arena allocation" (size 0, no arenas, alignment not a power of two, an
// invalid arena), "SRAM arena allocation overflow", "no arena can hold a {size}-byte SRAM
// allocation". `occupied` changes only on success.
Result<std::uint32_t> allocate_from_occupied_arenas(std::vector<OccupiedInterval>& occupied,
                                                    std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment,
                                                    MemoryPlacement placement);

// The search within one window: the lowest (`Low`) or highest (`High`) aligned `size`-byte block
// of [constraint.base, constraint.limit) outside every interval of `occupied`, which is then
// inserted into `occupied` before the first interval whose start is at or above it.
// Requires: `occupied` sorted by start; it may hold nested or overlapping intervals.
// Errors: "invalid allocation constraint" (size 0, alignment not a power of two, empty window)
// and "no {size}-byte region in SRAM arena". `occupied` changes only on success.
Result<std::uint32_t> allocate_from_occupied(std::vector<OccupiedInterval>& occupied,
                                             std::uint32_t size,
                                             const MemoryConstraint& constraint);

}  // namespace vesk::compiler
