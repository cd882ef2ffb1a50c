// Checks of the memory policies and of every allocator entry point.
#include <array>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"

namespace vesk::compiler::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_err;
using checks::expect_ok;

// The same three distinct regions are given for both region lists. Each resident arena must be
// non-empty, and each one is compared against all earlier ones, so every pair is checked once.
VESK_CHECK(torv_policy_maps_named_regions_without_overlap) {
  constexpr std::uint32_t ordinary_low_base = 0x68000;
  constexpr std::uint32_t data_limit = 0xe8000;
  const std::array regions = {TorvMemoryRegion::OrdinaryHigh, TorvMemoryRegion::OrdinaryLow,
                              TorvMemoryRegion::Interleaved};
  const MemoryPolicy policy =
      expect_ok(MemoryPolicy::torv(ordinary_low_base, data_limit, regions, regions), "torv");

  expect_eq(policy.resident.size(), std::size_t{3}, "resident arena count");
  for (std::size_t i = 0; i < policy.resident.size(); ++i) {
    const MemoryArena& arena = policy.resident[i];
    expect(arena.base < arena.limit, "every arena to be non-empty");
    for (std::size_t j = 0; j < i; ++j) {
      const MemoryArena& earlier = policy.resident[j];
      // Arenas are treated as half-open ranges, so two arenas whose ends touch (limit equal to
      // base) count as disjoint.
      expect(arena.limit <= earlier.base || earlier.limit <= arena.base,
             "resident arenas to be pairwise disjoint");
    }
  }

  // Naming a region twice in the first list must be refused rather than mapped twice.
  const std::array repeated = {TorvMemoryRegion::OrdinaryHigh, TorvMemoryRegion::OrdinaryHigh};
  expect_err(MemoryPolicy::torv(ordinary_low_base, data_limit, repeated, regions),
             "torv with a repeated region");
}

// The window 0x50000..0x54000 holds 16 KiB with 32-byte alignment. Every request is 256 bytes, so
// the four results differ only in tile and lifetime.
VESK_CHECK(constrained_allocator_obeys_bounds_and_reuses_dead_storage) {
  const MemoryConstraint constraint{
      .base = 0x50000, .limit = 0x54000, .alignment = 32, .placement = MemoryPlacement::High};
  // With no allocations, this first block, for tile 0 and lifetime 0..1, fixes the address the
  // later searches are compared with.
  const std::uint32_t first = expect_ok(find_free_region({}, 0, 256, 0, 1, constraint), "first");
  const std::vector<Allocation> allocations = {{.tensor = 0,
                                                .tile = 0,
                                                .address = first,
                                                .size = 256,
                                                .live_from = 0,
                                                .live_until = 1,
                                                .kind = AllocationKind::home()}};
  // Same tile and an overlapping lifetime as the recorded block, so this search must land
  // somewhere else.
  const std::uint32_t concurrent =
      expect_ok(find_free_region(allocations, 0, 256, 0, 1, constraint), "concurrent");
  // Lifetime 1..2 starts where the recorded block's 0..1 ends, so its bytes are free again and the
  // search must return exactly `first`.
  const std::uint32_t reused =
      expect_ok(find_free_region(allocations, 0, 256, 1, 2, constraint), "reused");
  // Tile 1 has nothing recorded, so the search sees an empty tile and picks the same address as
  // the first search.
  const std::uint32_t other_tile =
      expect_ok(find_free_region(allocations, 1, 256, 0, 1, constraint), "other tile");

  for (const std::uint32_t address : {first, concurrent, reused, other_tile}) {
    expect(address % 32 == 0, "32-byte aligned addresses");
    // Testing address + 256 against the limit keeps the whole block inside the window, not just
    // its start.
    expect(address >= 0x50000 && address + 256 <= 0x54000, "addresses inside the window");
  }
  expect(concurrent + 256 <= first || first + 256 <= concurrent,
         "concurrent blocks not to overlap");
  expect_eq(reused, first, "storage reused after the first block's lifetime");
  expect_eq(other_tile, first, "the same address on another tile");
}

// The 64-byte window 0x50000..0x50040 is filled by one staging block on tile 7, live 3..5. A
// 32-byte request on tile 7 for 4..6 overlaps it in phase 4, so no aligned slot remains and the
// search must fail.
VESK_CHECK(constrained_allocator_reports_exhaustion) {
  const MemoryConstraint constraint{
      .base = 0x50000, .limit = 0x50040, .alignment = 32, .placement = MemoryPlacement::Low};
  const std::vector<Allocation> allocations = {{.tensor = 0,
                                                .tile = 7,
                                                .address = 0x50000,
                                                .size = 0x40,
                                                .live_from = 3,
                                                .live_until = 5,
                                                .kind = AllocationKind::exchange_staging(3)}};
  expect_err(find_free_region(allocations, 7, 32, 4, 6, constraint),
             "a search in a window that is full");
}

// The first arena is 0x100 = 256 bytes and the second 0x400 = 1024 bytes. A 512-byte block fits
// only in the second, so it must start at 0x60000 rather than span the gap between arenas. The
// second call's lifetime 2..4 begins where the first's 0..2 ends, so it reuses the same address.
VESK_CHECK(segmented_allocator_never_spans_holes_and_reuses_lifetimes) {
  const std::vector<MemoryArena> arenas = {{0x58000, 0x58100}, {0x60000, 0x60400}};
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  expect_ok(allocate_region(allocations, by_tile, 0, 3, 512, 0, 2, 32, AllocationKind::home(),
                            arenas, "large tensor"),
            "large tensor");
  expect_ok(allocate_region(allocations, by_tile, 1, 3, 512, 2, 4, 32, AllocationKind::home(),
                            arenas, "later tensor"),
            "later tensor");

  expect_eq(allocations.size(), std::size_t{2}, "allocation count");
  for (const Allocation& allocation : allocations) {
    bool inside = false;
    for (const MemoryArena& arena : arenas) {
      // Widening to 64 bits keeps address + size from wrapping near the top of the 32-bit space.
      inside = inside || (allocation.address >= arena.base &&
                          std::uint64_t{allocation.address} + allocation.size <= arena.limit);
    }
    expect(inside, "every allocation inside one arena");
  }
  expect_eq(allocations[0].address, 0x60000U, "first address");
  expect_eq(allocations[1].address, allocations[0].address, "reused address");
}

// The first arena, 0x1000..0x1040, is already fully occupied. A 32-byte request with Low placement
// must therefore spill to the second arena's base, 0x2000, instead of straddling the two arenas.
VESK_CHECK(occupied_allocator_spills_without_crossing_arena_boundaries) {
  const std::vector<MemoryArena> arenas = {{0x1000, 0x1040}, {0x2000, 0x2080}};
  std::vector<OccupiedInterval> occupied = {{0x1000, 0x1040}};
  const std::uint32_t address = expect_ok(
      allocate_from_occupied_arenas(occupied, 32, arenas, 16, MemoryPlacement::Low), "spill");

  expect(address % 16 == 0, "a 16-byte aligned address");
  expect_eq(address, 0x2000U, "the second arena's base");
  expect(address + 32 <= 0x2080, "the block inside the second arena");
  // `occupied` is passed mutable and is checked again after the call; its intervals must stay
  // sorted and non-overlapping.
  for (std::size_t i = 1; i < occupied.size(); ++i) {
    expect(occupied[i - 1].end <= occupied[i].start, "occupied intervals ordered, disjoint");
  }
}

VESK_CHECK(resident_allocation_does_not_reuse_expired_transient_storage) {
  const std::vector<MemoryArena> arenas = {{0x1000, 0x1100}};
  const std::vector<Allocation> expired = {{.tensor = 1,
                                            .tile = 0,
                                            .address = 0x1000,
                                            .size = 64,
                                            .live_from = 0,
                                            .live_until = 1,
                                            .kind = AllocationKind::home()}};
  const std::uint32_t transient =
      expect_ok(find_free_region_in_arenas(expired, 0, 64, 1, 2, arenas, 16, MemoryPlacement::Low),
                "transient");
  const std::uint32_t resident = expect_ok(
      find_free_region_in_arenas(expired, 0, 64, 0, OPEN_END, arenas, 16, MemoryPlacement::Low),
      "resident");

  expect_eq(transient, 0x1000U, "transient block at the arena base");
  expect(resident != transient, "the resident block to avoid the block live in phase 0");
}

}  // namespace vesk::compiler::tests
