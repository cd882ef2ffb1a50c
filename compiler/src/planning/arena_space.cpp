/*
 * Places regions into per-tile free space, and finds regions by tensor or by old address. A
 * FreeSpace holds occupancy views, which are per-tile lists of occupied intervals, and classes,
 * each a set of arenas tied to one view. Add views before the classes that name them, and both
 * before placing. Placing allocates in the class's own view, then copies the taken interval into
 * every other view, so every class avoids it afterwards. RegionIndex keeps regions sorted by tile
 * and old address, each position carrying the furthest end so far, so one binary search finds a
 * covering region.
 */
#include "vesk/compiler/planning/arena_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <tuple>
#include <utility>

#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::planning {
namespace {

// Inserts before any interval with an equal start, so the list stays sorted by start.
void insert_by_start(std::vector<OccupiedInterval>& list, OccupiedInterval interval) {
  const auto at = std::ranges::lower_bound(list, interval.start, {}, &OccupiedInterval::start);
  list.insert(at, interval);
}

}  // namespace

// Spans from the lowest base to the highest limit, with gaps between arenas included: [0x100,
// 0x200) and [0x400, 0x500) give [0x100, 0x500). An empty span gives an empty result.
std::optional<MemoryArena> arena_hull(std::span<const MemoryArena> arenas) {
  std::optional<MemoryArena> hull;
  for (const MemoryArena& arena : arenas) {
    if (!hull) {
      hull = arena;
    }
    hull->base = std::min(hull->base, arena.base);
    hull->limit = std::max(hull->limit, arena.limit);
  }
  return hull;
}

void order_regions(std::span<Region> regions, RegionOrder order) {
  switch (order) {
    case RegionOrder::SmallestFirst:
      // Stable sorts keep regions of equal size in their input order.
      std::ranges::stable_sort(regions, std::ranges::less{}, &Region::size);
      return;
    case RegionOrder::LargestFirst:
      std::ranges::stable_sort(regions, std::ranges::greater{}, &Region::size);
      return;
  }
}

std::size_t FreeSpace::add_view(TileOccupancy occupied) {
  views_.push_back(std::move(occupied));
  return views_.size() - 1;
}

std::uint8_t FreeSpace::add_class(std::span<const MemoryArena> arenas, std::size_t view) {
  // The returned index is narrowed to 8 bits, so the assert keeps it at most 254.
  assert(classes_.size() < UINT8_MAX);
  classes_.push_back({arenas, view});
  return static_cast<std::uint8_t>(classes_.size() - 1);
}

Result<void> FreeSpace::place(Region& region) {
  // The tile is checked against every view, not only the class's own, because the taken interval
  // is copied into all of them.
  const bool known =
      region.space_class < classes_.size() && classes_[region.space_class].view < views_.size() &&
      std::ranges::all_of(views_,
                          [&](const TileOccupancy& view) { return region.tile < view.size(); });
  if (!known) {
    return std::unexpected(CompileError::memory(
        fmt::format("tensor {} names free space class {} on tile {}, which the space does not have",
                    region.tensor, region.space_class, region.tile)));
  }
  const Class& space_class = classes_[region.space_class];
  const auto address =
      allocate_from_occupied_arenas(views_[space_class.view][region.tile], region.size,
                                    space_class.arenas, alignment_, region.direction);
  VESK_TRY(address);
  // The allocator has taken the bytes in the class's own view, and checked that their end fits
  // in 32 bits.
  const OccupiedInterval taken{*address, *address + region.size};
  // The other views record the bytes here, so later placements through their classes do not reuse
  // them.
  for (std::size_t view = 0; view < views_.size(); ++view) {
    if (view != space_class.view) {
      insert_by_start(views_[view][region.tile], taken);
    }
  }
  region.new_address = *address;
  return {};
}

// Places regions in span order and stops at the first failure, leaving earlier regions placed in
// `space`. When `describe` is given, it rewrites the error with the region's context.
Result<void> place_regions(std::span<Region> regions, FreeSpace& space, PlacementError describe) {
  for (Region& region : regions) {
    if (auto placed = space.place(region); !placed) {
      return std::unexpected(describe != nullptr ? describe(region, placed.error())
                                                 : placed.error());
    }
  }
  return {};
}

RegionIndex::RegionIndex(std::span<const Region> regions, RepeatedTensor repeated)
    : regions_(regions) {
  by_tensor_.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // A tensor named by several regions maps to its first region under FirstRegion, since emplace
    // keeps the existing entry, and to its last under LastRegion.
    switch (repeated) {
      case RepeatedTensor::FirstRegion:
        by_tensor_.emplace(regions[i].tensor, i);
        break;
      case RepeatedTensor::LastRegion:
        by_tensor_.insert_or_assign(regions[i].tensor, i);
        break;
    }
  }
  by_old_address_.resize(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    by_old_address_[i] = i;
  }
  // The index breaks ties at the same tile and address, so the order is fully determined.
  std::ranges::sort(by_old_address_, [&](std::size_t a, std::size_t b) {
    return std::tuple(regions[a].tile, regions[a].old_address, a) <
           std::tuple(regions[b].tile, regions[b].old_address, b);
  });
  furthest_.resize(by_old_address_.size());
  // furthest_[i] is the region with the largest old end among sorted positions up to i on the same
  // tile, restarting at each tile; ties keep the earlier one. Sorted A[0,100), B[10,20), C[30,200)
  // on one tile give A, A, C.
  for (std::size_t i = 0; i < by_old_address_.size(); ++i) {
    furthest_[i] = by_old_address_[i];
    if (i > 0 && regions[by_old_address_[i - 1]].tile == regions[by_old_address_[i]].tile &&
        old_end(furthest_[i - 1]) >= old_end(by_old_address_[i])) {
      furthest_[i] = furthest_[i - 1];
    }
  }
}

const Region* RegionIndex::find(TensorId tensor) const {
  const auto found = by_tensor_.find(tensor);
  return found != by_tensor_.end() ? &regions_[found->second] : nullptr;
}

void RegionIndex::move(TensorId tensor, std::uint32_t& address) const {
  if (const Region* region = find(tensor)) {
    address = region->new_address;
  }
}

// Returns a region on `tile` that starts at or before `address` and whose old end reaches address
// + size. Only the furthest-reaching such region is checked; if any of them covers the range, that
// one does. With A, B, C above, address 15 and size 5 land on B's position and return A.
const Region* RegionIndex::holding(TileId tile, std::uint32_t address, std::uint32_t size) const {
  const auto after = std::ranges::upper_bound(
      by_old_address_, std::pair(tile, address), {},
      [&](std::size_t i) { return std::pair(regions_[i].tile, regions_[i].old_address); });
  if (after == by_old_address_.begin()) {
    return nullptr;
  }
  const std::size_t position = static_cast<std::size_t>(after - by_old_address_.begin()) - 1;
  const std::size_t best = furthest_[position];
  const std::uint64_t end = std::uint64_t{address} + size;
  const std::uint64_t saturated = std::min<std::uint64_t>(end, UINT32_MAX);
  // A position on an earlier tile means nothing on `tile` starts at or before `address`.
  if (regions_[best].tile != tile || old_end(best) < saturated) {
    return nullptr;
  }
  return &regions_[best];
}

// Widened to 64 bits so address plus size cannot wrap.
std::uint64_t RegionIndex::old_end(std::size_t i) const {
  return std::uint64_t{regions_[i].old_address} + regions_[i].size;
}

}  // namespace vesk::compiler::planning
