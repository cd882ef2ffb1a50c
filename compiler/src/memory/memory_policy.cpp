/*
 * Builds tile-memory policies, each a resident and a transient list of arenas, and reports the
 * per-tile occupancy of a schedule's allocations within an address window. A TORV policy maps each
 * region of an order onto one of three fixed ranges around the interleaved block, then checks the
 * bounds, region uniqueness and arena validity. occupied_all keeps one cached occupancy in the
 * policy's shared slot. It reuses that cache while it matches the schedule and window, and folds
 * in only the allocations appended since the previous call, re-merging just the tiles they touch.
 */
#include "vesk/compiler/memory/memory_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "interval_list.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::vector<MemoryArena> torv_arenas(std::span<const TorvMemoryRegion> order,
                                     std::uint32_t ordinary_low_base, std::uint32_t data_limit) {
  std::vector<MemoryArena> arenas;
  arenas.reserve(order.size());
  for (const TorvMemoryRegion region : order) {
    arenas.push_back(arena(region, ordinary_low_base, data_limit));
  }
  return arenas;
}

bool is_current(const CachedAllocationOccupancy& cached, const Schedule& schedule,
                std::uint32_t base, std::uint32_t limit) {
  // A cache matches only the same schedule object, tile count and window; a count above the
  // schedule's allocations means the list shrank, so the cache is rebuilt.
  return cached.schedule == reinterpret_cast<std::uintptr_t>(&schedule) &&
         cached.tile_count == schedule.tile_count && cached.base == base && cached.limit == limit &&
         cached.allocation_count <= schedule.allocations.size();
}

// Folds the allocations appended since the last call into the per-tile lists. Only the tiles that
// receive an interval are merged again, each by one linear merge of its new intervals.
void fold_in(CachedAllocationOccupancy& cached, std::span<const Allocation> allocations) {
  // Ordering by tile first makes the sort group each tile's new intervals and order them by
  // (start, end).
  struct Placed {
    TileId tile = 0;
    OccupiedInterval interval;
    auto operator<=>(const Placed&) const = default;
  };
  std::vector<Placed> placed;
  for (const Allocation& allocation : allocations.subspan(cached.allocation_count)) {
    // Skips only what is dead over the whole program; a block with an inverted lifetime still
    // counts here, unlike in the lifetime-bound searches.
    if (allocation.live_until == 0 || allocation.live_from == OPEN_END ||
        allocation.tile >= cached.tile_count) {
      continue;
    }
    // The end saturates on overflow: address 0xFFFFFFF0 with size 0x20 ends at U32_MAX before
    // clipping to [base, limit).
    const std::uint32_t end = checked_add(allocation.address, allocation.size).value_or(U32_MAX);
    const OccupiedInterval clipped{std::max(allocation.address, cached.base),
                                   std::min(end, cached.limit)};
    if (clipped.start < clipped.end) {
      placed.push_back({allocation.tile, clipped});
    }
  }
  // Counted up to the list's end, skipped allocations included, so the next call starts after
  // them.
  cached.allocation_count = allocations.size();

  std::ranges::sort(placed);
  for (auto first = placed.begin(); first != placed.end();) {
    const auto last =
        std::find_if(first, placed.end(), [&](const Placed& p) { return p.tile != first->tile; });
    std::vector<OccupiedInterval>& list = cached.occupied[first->tile];
    const auto old_size = static_cast<std::ptrdiff_t>(list.size());
    for (auto it = first; it != last; ++it) {
      list.push_back(it->interval);
    }
    // The tile's list is already merged and the new run is sorted, so one merge and one join
    // suffice: {[0,16)} plus [16,32) and [40,48) becomes {[0,32), [40,48)}.
    std::inplace_merge(list.begin(), list.begin() + old_size, list.end());
    join_sorted_intervals(list);
    first = last;
  }
}

}  // namespace

MemoryArena arena(TorvMemoryRegion region, std::uint32_t ordinary_low_base,
                  std::uint32_t data_limit) {
  switch (region) {
    case TorvMemoryRegion::OrdinaryLow:
      return {ordinary_low_base, vesk_package::TORV_INTERLEAVED_MEMORY_BASE};
    case TorvMemoryRegion::Interleaved:
      return {vesk_package::TORV_INTERLEAVED_MEMORY_BASE,
              vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT};
    case TorvMemoryRegion::OrdinaryHigh:
      return {vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT, data_limit};
  }
  // Reached only for a value outside the three regions, and returns a default arena.
  return {};
}

bool unique_torv_regions(std::span<const TorvMemoryRegion> regions) {
  std::array<bool, 3> seen{};
  for (const TorvMemoryRegion region : regions) {
    const auto index = static_cast<std::size_t>(region);
    // Any value past the three regions or a repeated region fails, and an empty order fails too.
    if (index >= seen.size() || seen[index]) {
      return false;
    }
    seen[index] = true;
  }
  return !regions.empty();
}

MemoryPolicy MemoryPolicy::contiguous(std::uint32_t base, std::uint32_t limit) {
  MemoryPolicy policy;
  policy.resident = {{base, limit}};
  policy.transient = {{base, limit}};
  return policy;
}

Result<MemoryPolicy> MemoryPolicy::torv(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                        std::span<const TorvMemoryRegion> resident_order,
                                        std::span<const TorvMemoryRegion> transient_order) {
  // The low arena must start below the interleaved base and the high arena must be non-empty, with
  // data_limit at most TORV_MAX_DATA_LIMIT.
  if (ordinary_low_base >= vesk_package::TORV_INTERLEAVED_MEMORY_BASE ||
      data_limit <= vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT ||
      data_limit > TORV_MAX_DATA_LIMIT || !unique_torv_regions(resident_order) ||
      !unique_torv_regions(transient_order)) {
    return std::unexpected(CompileError::memory("invalid allocatable TORV SRAM bounds"));
  }
  MemoryPolicy policy;
  policy.resident = torv_arenas(resident_order, ordinary_low_base, data_limit);
  policy.transient = torv_arenas(transient_order, ordinary_low_base, data_limit);
  VESK_TRY(policy.validate());
  return policy;
}

Result<void> MemoryPolicy::validate() const {
  const auto valid = [](const std::vector<MemoryArena>& arenas) {
    // Each list must be non-empty and every arena in it valid.
    return !arenas.empty() && std::ranges::all_of(arenas, &MemoryArena::is_valid);
  };
  if (!valid(resident) || !valid(transient)) {
    return std::unexpected(CompileError::memory("invalid tile-memory policy"));
  }
  return {};
}

TileOccupancy MemoryPolicy::occupied_all(const Schedule& schedule, std::uint32_t base,
                                         std::uint32_t limit) const {
  const auto fresh = [&] {
    return CachedAllocationOccupancy{
        .schedule = reinterpret_cast<std::uintptr_t>(&schedule),
        .allocation_count = 0,
        .tile_count = schedule.tile_count,
        .base = base,
        .limit = limit,
        .occupied = TileOccupancy(schedule.tile_count),
    };
  };
  const std::shared_ptr<AllocationOccupancyCache::Slot>& slot = allocation_occupancy.slot;
  if (!slot) {
    // A moved-from policy has no slot: answer without caching.
    CachedAllocationOccupancy occupancy = fresh();
    fold_in(occupancy, schedule.allocations);
    return std::move(occupancy.occupied);
  }
  // The lock spans the staleness check, the fold and the copy returned, so concurrent callers
  // sharing the slot never see a half-folded cache.
  const std::scoped_lock guard(slot->lock);
  std::optional<CachedAllocationOccupancy>& cached = slot->occupancy;
  // A stale or absent cache is rebuilt from the first allocation.
  if (!cached || !is_current(*cached, schedule, base, limit)) {
    cached = fresh();
  }
  fold_in(*cached, schedule.allocations);
  // Returns a copy, so later folds leave the caller's lists unchanged.
  return cached->occupied;
}

}  // namespace vesk::compiler
