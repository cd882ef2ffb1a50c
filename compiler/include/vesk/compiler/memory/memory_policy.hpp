// Which SRAM ranges of a tile the planners may use, in order of preference, for resident and for
// transient data: one contiguous range, or the named regions of the TORV memory map. A policy also
// carries a shared cache that answers incrementally which bytes a growing schedule occupies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/compiler/torv_memory_map.hpp"

namespace vesk::compiler {

// The highest data limit the TORV memory map allows.
inline constexpr std::uint32_t TORV_MAX_DATA_LIMIT = vesk_package::TORV_MEMORY_LIMIT;

enum class TorvMemoryRegion : std::uint8_t {
  OrdinaryLow,   // [ordinary_low_base, 0x80000)
  Interleaved,   // [0x80000, 0x88000)
  OrdinaryHigh,  // [0x88000, data_limit)
};

// The arena of one TORV region for the given bounds; no validation.
MemoryArena arena(TorvMemoryRegion region, std::uint32_t ordinary_low_base,
                  std::uint32_t data_limit);

// True when `regions` is non-empty and names no region twice.
bool unique_torv_regions(std::span<const TorvMemoryRegion> regions);

// How the appended-GEMM planner places resident data on tiles: `Fixed` keeps the plan's own tile
// numbering, `Balanced` may rotate it to spread resident data.
enum class ResidentTileAssignment : std::uint8_t { Balanced, Fixed };

// The occupancy of every tile of one schedule, as far as its first `allocation_count`
// allocations go, clipped to [base, limit).
struct CachedAllocationOccupancy {
  std::uint64_t schedule = 0;  // the schedule record's address: its identity while it grows
  std::uint64_t allocation_count = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  TileOccupancy occupied;  // `tile_count` sorted, merged lists

  bool operator==(const CachedAllocationOccupancy&) const = default;
};

// A reference-counted slot, guarded by its own lock, that holds nothing or one occupancy. Copies
// share the slot. It never changes a result, so it takes no part in equality.
struct AllocationOccupancyCache {
  struct Slot {
    std::mutex lock;
    std::optional<CachedAllocationOccupancy> occupancy;
  };

  std::shared_ptr<Slot> slot = std::make_shared<Slot>();

  bool operator==(const AllocationOccupancyCache&) const { return true; }
};

struct MemoryPolicy {
  std::vector<MemoryArena> resident;   // in order of preference
  std::vector<MemoryArena> transient;  // in order of preference
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
  AllocationOccupancyCache allocation_occupancy;

  // One range [base, limit) for both kinds of data; no validation.
  static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);

  // The arenas of the named TORV regions, in the given orders.
  // Requires: ordinary_low_base < 0x80000, 0x88000 < data_limit <= 0xe8000, both orders
  // non-empty without repeats; otherwise "invalid allocatable TORV SRAM bounds".
  static Result<MemoryPolicy> torv(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                   std::span<const TorvMemoryRegion> resident_order,
                                   std::span<const TorvMemoryRegion> transient_order);

  // Fails with "invalid tile-memory policy" unless both lists are non-empty and every arena is
  // valid. Overlap between arenas is allowed.
  Result<void> validate() const;

  // The occupancy, clipped to [base, limit), of every allocation of `schedule` that is live in
  // some phase (all but those with live_until 0 or live_from at the open end), one sorted, merged
  // list per tile. Incremental: a later call for the same schedule object, window and tile count
  // folds in only the allocations appended since, so callers must only ever append to it.
  // Allocations on tiles at or above the schedule's tile count are ignored. Thread-safe: the
  // cache's lock is held for the whole call.
  TileOccupancy occupied_all(const Schedule& schedule, std::uint32_t base,
                             std::uint32_t limit) const;

  bool operator==(const MemoryPolicy&) const = default;
};

}  // namespace vesk::compiler
