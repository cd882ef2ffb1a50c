#include "vesk/compiler/memory/region_allocator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <ranges>
#include <utility>

#include "interval_list.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

constexpr bool is_power_of_two(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Empty lifetimes and zero sizes occupy nothing: such a block never conflicts with another, nor
// does a request of that shape see any conflict.
bool occupies_during(const Allocation& allocation, std::uint64_t live_from,
                     std::uint64_t live_until) {
  return allocation.occupies_storage() && live_from < live_until &&
         lifetimes_overlap(allocation.live_from, allocation.live_until, live_from, live_until);
}

// [address, address + size) with the end saturating at the largest 32-bit value, clipped to
// [base, limit); empty when nothing of it is left.
std::optional<OccupiedInterval> clip(std::uint32_t start, std::uint32_t end, std::uint32_t base,
                                     std::uint32_t limit) {
  const OccupiedInterval clipped{std::max(start, base), std::min(end, limit)};
  if (clipped.start < clipped.end) {
    return clipped;
  }
  return std::nullopt;
}

std::optional<OccupiedInterval> clip_allocation(const Allocation& allocation, std::uint32_t base,
                                                std::uint32_t limit) {
  const std::uint32_t end = checked_add(allocation.address, allocation.size).value_or(U32_MAX);
  return clip(allocation.address, end, base, limit);
}

// Sorts one list by (start, end) and joins intervals that overlap or touch.
void merge_list(std::vector<OccupiedInterval>& list) {
  std::ranges::sort(list);
  join_sorted_intervals(list);
}

// The occupancy of `tile` during [live_from, live_until), clipped to [base, limit), merged.
std::vector<OccupiedInterval> tile_occupancy(std::span<const Allocation> allocations, TileId tile,
                                             std::uint64_t live_from, std::uint64_t live_until,
                                             std::uint32_t base, std::uint32_t limit) {
  std::vector<OccupiedInterval> occupied;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile || !occupies_during(allocation, live_from, live_until)) {
      continue;
    }
    if (const auto interval = clip_allocation(allocation, base, limit)) {
      occupied.push_back(*interval);
    }
  }
  merge_list(occupied);
  return occupied;
}

// The lowest or highest `size`-byte block of [base, limit) whose start is a multiple of
// `alignment` (a power of two) and which lies in a gap of `merged`, a sorted list of disjoint,
// non-empty intervals.
std::optional<std::uint32_t> search_gaps(std::span<const OccupiedInterval> merged,
                                         std::uint32_t size, std::uint32_t base,
                                         std::uint32_t limit, std::uint32_t alignment,
                                         MemoryPlacement placement) {
  // Wide arithmetic: a candidate whose end passes 32 bits simply does not fit.
  const std::uint64_t mask = alignment - 1;
  const auto fits_low = [&](std::uint64_t cursor,
                            std::uint64_t gap_end) -> std::optional<std::uint32_t> {
    const std::uint64_t candidate = (cursor + mask) & ~mask;
    if (candidate + size <= std::min<std::uint64_t>(gap_end, limit)) {
      return static_cast<std::uint32_t>(candidate);
    }
    return std::nullopt;
  };
  const auto fits_high = [&](std::uint32_t cursor,
                             std::uint32_t gap_start) -> std::optional<std::uint32_t> {
    if (cursor < size) {
      return std::nullopt;
    }
    const std::uint32_t candidate = (cursor - size) & ~static_cast<std::uint32_t>(mask);
    if (candidate >= std::max(gap_start, base)) {
      return candidate;
    }
    return std::nullopt;
  };

  switch (placement) {
    case MemoryPlacement::Low: {
      std::uint32_t cursor = base;
      for (const OccupiedInterval& interval : merged) {
        if (cursor < interval.start) {
          if (const auto found = fits_low(cursor, interval.start)) {
            return found;
          }
        }
        cursor = std::max(cursor, interval.end);
      }
      return fits_low(cursor, limit);
    }
    case MemoryPlacement::High: {
      std::uint32_t cursor = limit;
      for (const OccupiedInterval& interval : std::views::reverse(merged)) {
        if (interval.end < cursor) {
          if (const auto found = fits_high(cursor, interval.end)) {
            return found;
          }
        }
        cursor = std::min(cursor, interval.start);
      }
      return fits_high(cursor, base);
    }
  }
  return std::nullopt;
}

// Inserts `interval` before the first interval of `occupied` whose start is at or above its own.
void insert_interval(std::vector<OccupiedInterval>& occupied, OccupiedInterval interval) {
  const auto starts_below = [&](const OccupiedInterval& other) {
    return other.start < interval.start;
  };
  const bool sorted = std::ranges::is_sorted(occupied, {}, &OccupiedInterval::start);
  const auto position = sorted ? std::ranges::partition_point(occupied, starts_below)
                               : std::ranges::find_if_not(occupied, starts_below);
  occupied.insert(position, interval);
}

// The merged view of a list that is sorted by start but may nest or overlap intervals: searching
// it instead of the raw list keeps a descending walk from stepping into an enclosing interval.
std::vector<OccupiedInterval> merged_view(std::span<const OccupiedInterval> occupied,
                                          std::uint32_t base, std::uint32_t limit) {
  std::vector<OccupiedInterval> view;
  view.reserve(occupied.size());
  for (const OccupiedInterval& interval : occupied) {
    if (const auto clipped = clip(interval.start, interval.end, base, limit)) {
      view.push_back(*clipped);
    }
  }
  merge_list(view);
  return view;
}

// One allocation of the tile that conflicts in time with a request of `allocate_region`.
struct Occupant {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::size_t order = 0;  // position in the tile's list: the first conflict in it wins
};

}  // namespace

Result<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment,
                                std::string_view overflow_message) {
  if (alignment == 0) {
    return std::unexpected(CompileError::memory("invalid allocation alignment"));
  }
  const std::uint32_t blocks = value / alignment + (value % alignment != 0 ? 1 : 0);
  if (const auto aligned = checked_mul(blocks, alignment)) {
    return *aligned;
  }
  return std::unexpected(CompileError::memory(std::string(overflow_message)));
}

Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, TileId tile, std::uint32_t size,
                             std::uint64_t live_from, std::uint64_t live_until,
                             std::uint32_t alignment, AllocationKind kind,
                             std::span<const MemoryArena> arenas, std::string_view label) {
  // The tile's allocations that share a phase with the request, by address. Probing an address
  // takes the first of them in list order that overlaps it, and jumping past that one never skips
  // a fitting address; a sweep over this ordering finds the same first conflict as a scan of the
  // whole list would, without rescanning it at every probe.
  std::vector<Occupant> occupants;
  if (const auto found = by_tile.find(tile); found != by_tile.end() && size != 0) {
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      const Allocation& other = found->second[i];
      if (occupies_during(other, live_from, live_until)) {
        occupants.push_back({other.address, std::uint64_t{other.address} + other.size, i});
      }
    }
  }
  std::ranges::sort(occupants, {}, [](const Occupant& o) { return std::pair(o.start, o.order); });
  const auto later_in_list = [](const Occupant& a, const Occupant& b) { return a.order > b.order; };

  for (const MemoryArena& arena : arenas) {
    auto aligned = align_u32(arena.base, alignment);
    VESK_TRY(aligned);
    std::uint32_t address = *aligned;
    // Occupants whose start lies below the probe's end, earliest in list order on top; those
    // ending at or below the probe address are dropped as the probe climbs.
    std::priority_queue<Occupant, std::vector<Occupant>, decltype(later_in_list)> overlapping(
        later_in_list);
    std::size_t next = 0;
    while (address < arena.limit) {
      const auto end = checked_add(address, size);
      if (!end) {
        return std::unexpected(CompileError::memory("address overflow"));
      }
      if (*end > arena.limit) {
        break;
      }
      for (; next < occupants.size() && occupants[next].start < *end; ++next) {
        overlapping.push(occupants[next]);
      }
      while (!overlapping.empty() && overlapping.top().end <= address) {
        overlapping.pop();
      }
      if (overlapping.empty()) {
        const Allocation allocation{tensor, tile, address, size, live_from, live_until, kind};
        by_tile[tile].push_back(allocation);
        allocations.push_back(allocation);
        return {};
      }
      const auto conflict_end = checked_cast<std::uint32_t>(overlapping.top().end);
      if (!conflict_end) {
        return std::unexpected(CompileError::memory("address overflow"));
      }
      aligned = align_u32(*conflict_end, alignment);
      VESK_TRY(aligned);
      address = *aligned;
    }
  }
  return std::unexpected(CompileError::memory(
      fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label)));
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, TileId tile,
                                       std::uint32_t size, std::uint64_t live_from,
                                       std::uint64_t live_until,
                                       const MemoryConstraint& constraint) {
  const auto [base, limit, alignment, placement] = constraint;
  if (size == 0 || live_from >= live_until || !is_power_of_two(alignment) || base >= limit ||
      limit - base < size) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const std::vector<OccupiedInterval> occupied =
      tile_occupancy(allocations, tile, live_from, live_until, base, limit);
  if (const auto found = search_gaps(occupied, size, base, limit, alignment, placement)) {
    return *found;
  }

  std::uint64_t gap_bytes = 0;
  std::uint32_t largest_gap = 0;
  std::uint32_t cursor = base;
  const auto count_gap = [&](std::uint32_t gap_end) {
    if (cursor < gap_end) {
      gap_bytes += gap_end - cursor;
      largest_gap = std::max(largest_gap, gap_end - cursor);
    }
  };
  for (const OccupiedInterval& interval : occupied) {
    count_gap(interval.start);
    cursor = std::max(cursor, interval.end);
  }
  count_gap(limit);
  const std::uint64_t window = limit - base;
  const std::uint64_t live = window > gap_bytes ? window - gap_bytes : 0;
  return std::unexpected(CompileError::memory(
      fmt::format("no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte "
                  "largest gap",
                  size, tile, base, limit, live, largest_gap)));
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 TileId tile, std::uint32_t size,
                                                 std::uint64_t live_from, std::uint64_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment,
                                                 MemoryPlacement placement) {
  if (arenas.empty()) {
    return std::unexpected(CompileError::memory("allocation requires an SRAM arena"));
  }
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  std::vector<OccupiedInterval> occupied =
      tile_occupancy(allocations, tile, live_from, live_until, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

TileOccupancy occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                         std::uint16_t tile_count, std::uint64_t live_from,
                                         std::uint64_t live_until, std::uint32_t base,
                                         std::uint32_t limit) {
  TileOccupancy occupied(tile_count);
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= tile_count || !occupies_during(allocation, live_from, live_until)) {
      continue;
    }
    if (const auto interval = clip_allocation(allocation, base, limit)) {
      occupied[allocation.tile].push_back(*interval);
    }
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

void merge_occupied_intervals(TileOccupancy& occupied) {
  for (std::vector<OccupiedInterval>& list : occupied) {
    merge_list(list);
  }
}

Result<std::uint32_t> allocate_from_occupied_arenas(std::vector<OccupiedInterval>& occupied,
                                                    std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment,
                                                    MemoryPlacement placement) {
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) ||
      !std::ranges::all_of(arenas, &MemoryArena::is_valid)) {
    return std::unexpected(CompileError::memory("invalid SRAM arena allocation"));
  }
  for (const MemoryArena& arena : arenas) {
    const std::vector<OccupiedInterval> view = merged_view(occupied, arena.base, arena.limit);
    const auto address = search_gaps(view, size, arena.base, arena.limit, alignment, placement);
    if (!address) {
      continue;
    }
    const auto end = checked_add(*address, size);
    if (!end) {
      return std::unexpected(CompileError::memory("SRAM arena allocation overflow"));
    }
    insert_interval(occupied, {*address, *end});
    return *address;
  }
  return std::unexpected(
      CompileError::memory(fmt::format("no arena can hold a {}-byte SRAM allocation", size)));
}

Result<std::uint32_t> allocate_from_occupied(std::vector<OccupiedInterval>& occupied,
                                             std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  const auto [base, limit, alignment, placement] = constraint;
  if (size == 0 || !is_power_of_two(alignment) || base >= limit) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const std::vector<OccupiedInterval> view = merged_view(occupied, base, limit);
  const auto address = search_gaps(view, size, base, limit, alignment, placement);
  if (!address) {
    return std::unexpected(
        CompileError::memory(fmt::format("no {}-byte region in SRAM arena", size)));
  }
  // The block lies within [base, limit), so its end fits in 32 bits.
  insert_interval(occupied, {*address, *address + size});
  return *address;
}

}  // namespace vesk::compiler
