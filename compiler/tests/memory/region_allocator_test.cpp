#include "vesk/compiler/memory/region_allocator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::compiler {
namespace {

Allocation block(TileId tile, std::uint32_t address, std::uint32_t size, std::uint64_t live_from,
                 std::uint64_t live_until, TensorId tensor = 0) {
  return {tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

CompileError memory(std::string message) {
  return CompileError::memory(std::move(message));
}

using Intervals = std::vector<OccupiedInterval>;

TEST(AlignU32, RoundsUpAndReportsBadAlignmentAndOverflow) {
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
    Result<std::uint32_t> expected;
  };
  const Case cases[] = {
      {0, 16, 0},
      {1, 16, 16},
      {16, 16, 16},
      {17, 3, 18},  // any non-zero alignment rounds up by division
      {0xFFFFFFF0, 16, 0xFFFFFFF0},
      {0xFFFFFFF1, 16, std::unexpected(memory("address overflow"))},
      {5, 0, std::unexpected(memory("invalid allocation alignment"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_u32(c.value, c.alignment), c.expected) << c.value << " / " << c.alignment;
  }
  EXPECT_EQ(align_u32(0xFFFFFFFF, 2, "GEMM data address overflow"),
            std::unexpected(memory("GEMM data address overflow")));
}

TEST(LifetimesOverlap, HalfOpenIntervals) {
  EXPECT_FALSE(lifetimes_overlap(3, 5, 5, 9));
  EXPECT_FALSE(lifetimes_overlap(5, 9, 3, 5));
  EXPECT_TRUE(lifetimes_overlap(3, 5, 4, 9));
  EXPECT_TRUE(lifetimes_overlap(0, OPEN_END, 1'000'000, 1'000'001));
  // The plain formula, kept for its callers, does not special-case an inverted lifetime.
  EXPECT_TRUE(lifetimes_overlap(5, 3, 0, 10));
}

class AllocateRegion : public ::testing::Test {
 protected:
  Result<void> place(TensorId tensor, TileId tile, std::uint32_t size, std::uint64_t live_from,
                     std::uint64_t live_until, std::uint32_t alignment,
                     const std::vector<MemoryArena>& arenas, std::string_view label = "t") {
    return allocate_region(allocations, by_tile, tensor, tile, size, live_from, live_until,
                           alignment, AllocationKind::home(), arenas, label);
  }

  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
};

TEST_F(AllocateRegion, ReusesStorageOnceALifetimeEnds) {
  const std::vector<MemoryArena> arenas = {{0x1000, 0x2000}};
  ASSERT_TRUE(place(0, 4, 0x100, 0, 2, 16, arenas));
  ASSERT_TRUE(place(1, 4, 0x100, 2, 4, 16, arenas));
  ASSERT_TRUE(place(2, 4, 0x100, 1, 3, 16, arenas));
  ASSERT_EQ(allocations.size(), 3U);
  EXPECT_EQ(allocations[0].address, 0x1000U);
  EXPECT_EQ(allocations[1].address, 0x1000U);
  EXPECT_EQ(allocations[2].address, 0x1100U);
  EXPECT_EQ(by_tile.at(4), allocations);
  EXPECT_EQ(allocations[2], (Allocation{2, 4, 0x1100, 0x100, 1, 3, AllocationKind::home()}));
}

TEST_F(AllocateRegion, SkipsAnArenaTooSmallForTheBlock) {
  ASSERT_TRUE(place(0, 0, 0x200, 0, 1, 32, {{0x1000, 0x1100}, {0x2000, 0x3000}}));
  EXPECT_EQ(allocations.at(0).address, 0x2000U);
}

TEST_F(AllocateRegion, ClimbsPastConflictsToTheLowestAlignedGap) {
  // Tile 1 over phases [0, 4), alignment 48 (rounding by division):
  //   0x00        0x30   0x40    0x50      0x90
  //   |  A [0,4)  |      | B     |   C     |        A, B, C live; D dead in [0, 4)
  //   |  D [4,8) ........................ |
  // 0x30 overlaps B, 0x60 overlaps C, so a 0x20-byte block lands at align(0x90) = 0x90.
  const std::vector<MemoryArena> arenas = {{0x0, 0x1000}};
  ASSERT_TRUE(place(0, 1, 0x30, 0, 4, 16, arenas));
  ASSERT_TRUE(place(1, 1, 0x10, 0, 4, 16, {{0x40, 0x1000}}));
  ASSERT_TRUE(place(2, 1, 0x40, 0, 4, 16, {{0x50, 0x1000}}));
  ASSERT_TRUE(place(3, 1, 0x90, 4, 8, 16, arenas));
  ASSERT_TRUE(place(4, 1, 0x20, 0, 4, 48, arenas));
  EXPECT_EQ(allocations.back().address, 0x90U);
}

TEST_F(AllocateRegion, EmptyLifetimesAndZeroSizesConflictWithNothing) {
  const std::vector<MemoryArena> arenas = {{0x100, 0x200}};
  ASSERT_TRUE(place(0, 0, 0x100, 0, OPEN_END, 16, arenas));  // fills the arena for good
  ASSERT_TRUE(place(1, 0, 0x40, 5, 5, 16, arenas));
  ASSERT_TRUE(place(2, 0, 0x40, 6, 3, 16, arenas));  // inverted
  ASSERT_TRUE(place(3, 0, 0, 0, 9, 16, arenas));
  EXPECT_EQ(allocations[1].address, 0x100U);
  EXPECT_EQ(allocations[2].address, 0x100U);
  EXPECT_EQ(allocations[3].address, 0x100U);
  // Nor do such blocks stand in the way of a later one.
  allocations.clear();
  by_tile.clear();
  ASSERT_TRUE(place(0, 0, 0x40, 6, 3, 16, arenas));
  ASSERT_TRUE(place(1, 0, 0, 0, 9, 16, arenas));
  ASSERT_TRUE(place(2, 0, 0x100, 0, 9, 16, arenas));
  EXPECT_EQ(allocations[2].address, 0x100U);
}

TEST_F(AllocateRegion, ErrorsRecordNothing) {
  ASSERT_TRUE(place(0, 3, 0x90, 0, 1, 0x80, {{0xFFFFFF00, 0xFFFFFFFF}}));
  const std::vector<Allocation> before = allocations;
  struct Case {
    std::uint32_t size;
    std::uint32_t alignment;
    std::vector<MemoryArena> arenas;
    CompileError expected;
  };
  const Case cases[] = {
      {512, 32, {{0x1000, 0x1100}}, memory("tile 3 has no arena for 512 bytes allocating big")},
      {512, 32, {}, memory("tile 3 has no arena for 512 bytes allocating big")},
      {16, 0, {{0x1000, 0x1100}}, memory("invalid allocation alignment")},
      // The first probe's end passes 32 bits.
      {0x200, 16, {{0xFFFFFF00, 0xFFFFFFFF}}, memory("address overflow")},
      // The probe past the block at 0xFFFFFF00 rounds 0xFFFFFF90 up beyond 32 bits.
      {0x10, 0x80, {{0xFFFFFF00, 0xFFFFFFFF}}, memory("address overflow")},
      // Arena bases are rounded up too.
      {0x10, 0x100, {{0xFFFFFF01, 0xFFFFFFFF}}, memory("address overflow")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place(1, 3, c.size, 0, 1, c.alignment, c.arenas, "big"), std::unexpected(c.expected))
        << c.expected.message;
    EXPECT_EQ(allocations, before);
    EXPECT_EQ(by_tile.at(3), before);
  }
}

TEST(FindFreeRegion, LowAndHighAroundOneLiveBlock) {
  //   0x0        0x100      0x200                 0x400
  //   |  free    | live     |  free (512 bytes)   |
  const std::vector<Allocation> allocations = {block(0, 0x100, 0x100, 0, 1)};
  const auto search = [&](std::uint32_t size, MemoryPlacement placement) {
    return find_free_region(allocations, 0, size, 0, 1, {0x0, 0x400, 16, placement});
  };
  EXPECT_EQ(search(0x100, MemoryPlacement::Low), 0x0U);
  EXPECT_EQ(search(0x100, MemoryPlacement::High), 0x300U);
  EXPECT_EQ(search(0x300, MemoryPlacement::Low),
            std::unexpected(memory(
                "no 768-byte region for tile 0 in 0x0..0x400: 256 live bytes, 512-byte largest "
                "gap")));
}

TEST(FindFreeRegion, SeesOnlyBlocksOfTheTileLiveInTheRequest) {
  // Request on tile 2 over [4, 6) in [0x1000, 0x1100). Only the first two blocks count:
  //   0x1000   0x1010    0x1030         0x1060                   0x1100
  //   | live   | free    | live ([5,9)) |  free (0xa0 bytes)      |
  const std::vector<Allocation> allocations = {
      block(2, 0x1000, 0x10, 0, 5), block(2, 0x1030, 0x30, 5, 9),
      block(2, 0x1060, 0x40, 0, 4),  // ended at phase 4
      block(2, 0x1060, 0x40, 6, 8),  // starts at phase 6
      block(3, 0x1060, 0x40, 4, 6),  // another tile
      block(2, 0x1060, 0, 4, 6),     // zero size
      block(2, 0x1060, 0x40, 6, 2),  // inverted lifetime, overlapping by the plain formula
  };
  const auto search = [&](std::uint32_t size, std::uint32_t alignment, MemoryPlacement placement) {
    return find_free_region(allocations, 2, size, 4, 6, {0x1000, 0x1100, alignment, placement});
  };
  EXPECT_EQ(search(0x20, 16, MemoryPlacement::Low), 0x1010U);
  EXPECT_EQ(search(0x30, 16, MemoryPlacement::Low), 0x1060U);
  EXPECT_EQ(search(0x30, 64, MemoryPlacement::Low), 0x1080U);
  EXPECT_EQ(search(0x20, 16, MemoryPlacement::High), 0x10e0U);
  EXPECT_EQ(search(0x30, 64, MemoryPlacement::High), 0x10c0U);
  EXPECT_EQ(search(0xa0, 16, MemoryPlacement::High), 0x1060U);
  EXPECT_EQ(search(0xa1, 1, MemoryPlacement::High),
            std::unexpected(memory("no 161-byte region for tile 2 in 0x1000..0x1100: 64 live "
                                   "bytes, 160-byte largest gap")));
}

TEST(FindFreeRegion, BlocksEndingBeyondThirtyTwoBitsSaturate) {
  // The block at 0xffffff80 would end past 2^32; it occupies up to the top of the window.
  //   0xffffff00          0xffffff80            0xffffffff
  //   |  free (128 bytes) | live (127 bytes)    |
  const std::vector<Allocation> allocations = {block(0, 0xFFFFFF80, 0x1000, 0, 1)};
  const MemoryConstraint low{0xFFFFFF00, 0xFFFFFFFF, 32, MemoryPlacement::Low};
  const MemoryConstraint high{0xFFFFFF00, 0xFFFFFFFF, 32, MemoryPlacement::High};
  EXPECT_EQ(find_free_region(allocations, 0, 0x80, 0, 1, low), 0xFFFFFF00U);
  EXPECT_EQ(find_free_region(allocations, 0, 0x60, 0, 1, high), 0xFFFFFF20U);
  EXPECT_EQ(find_free_region(allocations, 0, 0x81, 0, 1, low),
            std::unexpected(memory("no 129-byte region for tile 0 in 0xffffff00..0xffffffff: "
                                   "127 live bytes, 128-byte largest gap")));
  // Without the block, a window-sized request fits exactly and nothing wraps.
  EXPECT_EQ(find_free_region({}, 0, 0xFF, 0, 1, low), 0xFFFFFF00U);
  EXPECT_EQ(find_free_region({}, 0, 0xFF, 0, 1, high), 0xFFFFFF00U);
}

TEST(FindFreeRegion, RejectsInvalidConstraints) {
  struct Case {
    std::uint32_t size;
    std::uint64_t live_from;
    std::uint64_t live_until;
    MemoryConstraint constraint;
  };
  const Case cases[] = {
      {0, 0, 1, {0x0, 0x100, 16, MemoryPlacement::Low}},     // size 0
      {16, 3, 3, {0x0, 0x100, 16, MemoryPlacement::Low}},    // empty lifetime
      {16, 4, 3, {0x0, 0x100, 16, MemoryPlacement::Low}},    // inverted lifetime
      {16, 0, 1, {0x0, 0x100, 3, MemoryPlacement::Low}},     // alignment 3
      {16, 0, 1, {0x0, 0x100, 0, MemoryPlacement::High}},    // alignment 0
      {16, 0, 1, {0x100, 0x100, 16, MemoryPlacement::Low}},  // base == limit
      {16, 0, 1, {0x200, 0x100, 16, MemoryPlacement::Low}},  // base > limit
      {0x101, 0, 1, {0x0, 0x100, 1, MemoryPlacement::Low}},  // window smaller than the size
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint),
              std::unexpected(memory("invalid allocation constraint")))
        << c.size << " [" << c.live_from << ", " << c.live_until << ")";
  }
}

TEST(FindFreeRegionInArenas, SearchesTheArenasOverTheirHull) {
  //   arena 1: 0x1000 .. 0x1100        arena 2: 0x2000 .. 0x2100
  //   |  free  | live from 0x1080 ..................... 0x2080 |  free  |
  const std::vector<MemoryArena> arenas = {{0x1000, 0x1100}, {0x2000, 0x2100}};
  const std::vector<Allocation> allocations = {block(0, 0x1080, 0x1000, 0, 2)};
  const auto search = [&](std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until,
                          MemoryPlacement placement) {
    return find_free_region_in_arenas(allocations, 0, size, live_from, live_until, arenas, 16,
                                      placement);
  };
  EXPECT_EQ(search(0x80, 0, 1, MemoryPlacement::Low), 0x1000U);
  EXPECT_EQ(search(0x80, 0, 1, MemoryPlacement::High), 0x1000U);
  EXPECT_EQ(search(0x81, 0, 1, MemoryPlacement::Low),
            std::unexpected(memory("no arena can hold a 129-byte SRAM allocation")));
  EXPECT_EQ(search(0x100, 2, 3, MemoryPlacement::High), 0x1000U);  // the block is dead
  EXPECT_EQ(search(0x100, 1, 1, MemoryPlacement::High), 0x1000U);  // so is an empty request
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 16, 0, 1, {}, 16, MemoryPlacement::Low),
            std::unexpected(memory("allocation requires an SRAM arena")));
  EXPECT_EQ(search(0, 0, 1, MemoryPlacement::Low),
            std::unexpected(memory("invalid SRAM arena allocation")));
}

TEST(OccupiedIntervalsByTile, MergedClippedOccupancyPerTile) {
  // Window [0x100, 0x400), lifetime [2, 4), three tiles.
  const std::vector<Allocation> allocations = {
      block(0, 0x080, 0x100, 0, 3),         // clipped to [0x100, 0x180)
      block(0, 0x180, 0x080, 3, 4),         // touches the previous one: merged
      block(0, 0x300, 0x200, 2, OPEN_END),  // clipped to [0x300, 0x400)
      block(0, 0x280, 0x040, 0, 2),         // dead by phase 2
      block(0, 0x200, 0x000, 2, 4),         // zero size
      block(0, 0x200, 0x040, 9, 1),         // inverted lifetime
      block(1, 0x240, 0x020, 1, 3),
      block(1, 0x200, 0x080, 3, 5),  // encloses the previous one
      block(1, 0x000, 0x100, 2, 4),  // entirely below the window
      block(3, 0x200, 0x040, 2, 4),  // tile beyond the count: ignored
  };
  const TileOccupancy expected = {
      {{0x100, 0x200}, {0x300, 0x400}},
      {{0x200, 0x280}},
      {},
  };
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 3, 2, 4, 0x100, 0x400), expected);
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 3, 4, 2, 0x100, 0x400), TileOccupancy(3));
}

TEST(MergeOccupiedIntervals, SortsAndJoinsOverlappingAndTouchingIntervals) {
  TileOccupancy occupied = {
      {{16, 32}, {0, 16}},                   // touching
      {{40, 50}, {0, 100}, {10, 20}},        // nested, unsorted
      {{0, 8}, {9, 12}, {9, 10}, {12, 12}},  // a gap, a duplicate start, an empty interval
      {},
  };
  const TileOccupancy expected = {
      {{0, 32}},
      {{0, 100}},
      {{0, 8}, {9, 12}},
      {},
  };
  merge_occupied_intervals(occupied);
  EXPECT_EQ(occupied, expected);
}

TEST(AllocateFromOccupiedArenas, PrefersTheFirstArenaWithRoomForBothPlacements) {
  const std::vector<MemoryArena> arenas = {{0x1000, 0x1100}, {0x2000, 0x2100}};
  Intervals occupied = {{0x2000, 0x2010}};
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x40, arenas, 16, MemoryPlacement::High),
            0x10c0U);
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0xc0, arenas, 16, MemoryPlacement::Low),
            0x1000U);
  // Arena 1 is now full; the next block spills into arena 2 after its occupied head.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x20, arenas, 32, MemoryPlacement::Low),
            0x2020U);
  EXPECT_EQ(occupied,
            (Intervals{{0x1000, 0x10c0}, {0x10c0, 0x1100}, {0x2000, 0x2010}, {0x2020, 0x2040}}));
}

TEST(AllocateFromOccupiedArenas, NeverSpansTwoArenas) {
  // Two adjacent arenas; the free bytes [0x1020, 0x1060) straddle their boundary.
  //   0x1000     0x1020         0x1040         0x1060     0x1080
  //   | occupied |  free (arena 1) | free (arena 2) | occupied |
  const std::vector<MemoryArena> arenas = {{0x1000, 0x1040}, {0x1040, 0x1080}};
  Intervals occupied = {{0x1000, 0x1020}, {0x1060, 0x1080}};
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x40, arenas, 16, MemoryPlacement::Low),
            std::unexpected(memory("no arena can hold a 64-byte SRAM allocation")));
  EXPECT_EQ(occupied, (Intervals{{0x1000, 0x1020}, {0x1060, 0x1080}}));
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x20, arenas, 16, MemoryPlacement::High),
            0x1020U);
  // One interval spanning the boundary is clipped into each arena separately.
  Intervals spanning = {{0x1010, 0x1070}};
  EXPECT_EQ(allocate_from_occupied_arenas(spanning, 0x10, arenas, 16, MemoryPlacement::High),
            0x1000U);
  EXPECT_EQ(allocate_from_occupied_arenas(spanning, 0x10, arenas, 16, MemoryPlacement::High),
            0x1070U);
}

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequests) {
  const std::vector<MemoryArena> good = {{0x1000, 0x1100}};
  struct Case {
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  const Case cases[] = {
      {0, good, 16},
      {16, {}, 16},
      {16, good, 0},
      {16, good, 24},
      {16, {{0x1000, 0x1100}, {0x2000, 0x2000}}, 16},
  };
  for (const Case& c : cases) {
    Intervals occupied = {{0x1000, 0x1010}};
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment,
                                            MemoryPlacement::Low),
              std::unexpected(memory("invalid SRAM arena allocation")));
    EXPECT_EQ(occupied, (Intervals{{0x1000, 0x1010}}));
  }
}

TEST(AllocateFromOccupied, HighPlacementNeverLandsInsideAnEnclosingInterval) {
  // A nested interval once let the descending walk compare against (0x10, 0x20) only, giving
  // 0xb0, inside (0x0, 0x100).
  //   0x0   0x10  0x20              0x100                     0x200
  //   |     |nest |  occupied       |  free (0x100 bytes)     |
  Intervals occupied = {{0x0, 0x100}, {0x10, 0x20}};
  const MemoryConstraint arena{0x0, 0x200, 16, MemoryPlacement::High};
  EXPECT_EQ(allocate_from_occupied(occupied, 0x150, arena),
            std::unexpected(memory("no 336-byte region in SRAM arena")));
  EXPECT_EQ(occupied, (Intervals{{0x0, 0x100}, {0x10, 0x20}}));
  EXPECT_EQ(allocate_from_occupied(occupied, 0x100, arena), 0x100U);
  EXPECT_EQ(occupied, (Intervals{{0x0, 0x100}, {0x10, 0x20}, {0x100, 0x200}}));
}

TEST(AllocateFromOccupied, LowAndHighOverOverlappingIntervals) {
  // Window [0x100, 0x300):
  //   0x100  0x120                   0x1a0          0x260      0x280     0x300
  //   | free | occupied (overlapping) | free (0xc0)  | occupied | free    |
  const Intervals occupied = {{0x120, 0x160}, {0x140, 0x1a0}, {0x260, 0x280}};
  struct Case {
    std::uint32_t size;
    std::uint32_t alignment;
    MemoryPlacement placement;
    Result<std::uint32_t> expected;
  };
  const Case cases[] = {
      {0x20, 16, MemoryPlacement::Low, 0x100},
      {0x21, 16, MemoryPlacement::Low, 0x1a0},
      {0x21, 64, MemoryPlacement::Low, 0x1c0},
      {0xa0, 64, MemoryPlacement::Low, 0x1c0},
      {0x61, 128, MemoryPlacement::Low, 0x280},
      {0x80, 16, MemoryPlacement::High, 0x280},
      {0x81, 16, MemoryPlacement::High, 0x1d0},
      {0xc0, 32, MemoryPlacement::High, 0x1a0},  // exactly fills the middle gap
      {0xc0, 64, MemoryPlacement::High,          // which no longer holds it once aligned
       std::unexpected(memory("no 192-byte region in SRAM arena"))},
      {0x20, 16, MemoryPlacement::High, 0x2e0},
  };
  for (const Case& c : cases) {
    Intervals list = occupied;
    EXPECT_EQ(allocate_from_occupied(list, c.size, {0x100, 0x300, c.alignment, c.placement}),
              c.expected)
        << c.size << " aligned " << c.alignment;
  }
}

TEST(AllocateFromOccupied, InsertsBeforeTheFirstIntervalStartingAtOrAboveTheBlock) {
  Intervals occupied = {{0x0, 0x10}, {0x20, 0x30}};
  EXPECT_EQ(allocate_from_occupied(occupied, 0x10, {0x0, 0x40, 16, MemoryPlacement::Low}), 0x10U);
  EXPECT_EQ(occupied, (Intervals{{0x0, 0x10}, {0x10, 0x20}, {0x20, 0x30}}));
}

TEST(AllocateFromOccupied, ErrorsAtTheEdgesOfTheAddressSpace) {
  Intervals occupied;
  EXPECT_EQ(
      allocate_from_occupied(occupied, 0xFF, {0xFFFFFF00, 0xFFFFFFFF, 1, MemoryPlacement::Low}),
      0xFFFFFF00U);
  occupied.clear();
  EXPECT_EQ(
      allocate_from_occupied(occupied, 0x100, {0xFFFFFF00, 0xFFFFFFFF, 1, MemoryPlacement::Low}),
      std::unexpected(memory("no 256-byte region in SRAM arena")));
  EXPECT_EQ(
      allocate_from_occupied(occupied, 0x40, {0xFFFFFF00, 0xFFFFFFFF, 0x40, MemoryPlacement::High}),
      0xFFFFFF80U);
  // A window below the size underflows nothing.
  EXPECT_EQ(allocate_from_occupied(occupied, 0x40, {0x0, 0x20, 16, MemoryPlacement::High}),
            std::unexpected(memory("no 64-byte region in SRAM arena")));
  for (const MemoryConstraint& bad : {MemoryConstraint{0x0, 0x100, 0, MemoryPlacement::Low},
                                      MemoryConstraint{0x0, 0x100, 12, MemoryPlacement::High},
                                      MemoryConstraint{0x100, 0x100, 16, MemoryPlacement::Low}}) {
    EXPECT_EQ(allocate_from_occupied(occupied, 0x10, bad),
              std::unexpected(memory("invalid allocation constraint")));
  }
  EXPECT_EQ(allocate_from_occupied(occupied, 0, {0x0, 0x100, 16, MemoryPlacement::Low}),
            std::unexpected(memory("invalid allocation constraint")));
}

}  // namespace
}  // namespace vesk::compiler
