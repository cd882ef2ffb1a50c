#include "vesk/compiler/planning/arena_space.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::compiler::planning {
namespace {

TEST(ArenaHull, SpansFromTheLowestBaseToTheHighestLimit) {
  struct Case {
    std::vector<MemoryArena> arenas;
    std::optional<MemoryArena> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{0x100, 0x200}}, MemoryArena{0x100, 0x200}},
      // Neither the first arena nor the one with the lowest base holds the highest limit.
      {{{0x300, 0x400}, {0x100, 0x180}, {0x200, 0x500}}, MemoryArena{0x100, 0x500}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arena_hull(c.arenas), c.expected) << c.arenas.size();
  }
}

TEST(OrderRegions, SortsBySizeAndKeepsTheCollectionOrderOfEqualSizes) {
  const std::vector<Region> collected{
      {.tensor = 1, .size = 3}, {.tensor = 2, .size = 1}, {.tensor = 3, .size = 3},
      {.tensor = 4, .size = 2}, {.tensor = 5, .size = 1},
  };
  const auto tensors = [&](RegionOrder order) {
    std::vector<Region> regions = collected;
    order_regions(regions, order);
    std::vector<TensorId> out;
    for (const Region& region : regions) {
      out.push_back(region.tensor);
    }
    return out;
  };
  EXPECT_EQ(tensors(RegionOrder::SmallestFirst), (std::vector<TensorId>{2, 5, 4, 1, 3}));
  EXPECT_EQ(tensors(RegionOrder::LargestFirst), (std::vector<TensorId>{1, 3, 4, 2, 5}));
}

// Two views of tile 0 over the arena [0x100, 0x500): what the parent holds now, and what it ever
// holds. Transient regions avoid the first, resident regions the second.
//
//          0x100     0x200     0x300     0x400     0x500
//   now    |#########|         |         |         |
//   ever   |#########|         |#########|         |
//
// A (transient) takes 0x200. B (resident, Low) would fit at 0x200 in its own view, but A is
// taken there too, so it goes to 0x400. C (transient) then finds only 0x300, and D finds nothing.
TEST(FreeSpace, APlacedRegionIsTakenInEveryView) {
  const std::vector<MemoryArena> arenas{{0x100, 0x500}};
  FreeSpace space(/*alignment=*/32);
  const std::size_t now = space.add_view({{{0x100, 0x200}}});
  const std::size_t ever = space.add_view({{{0x100, 0x200}, {0x300, 0x400}}});
  const std::uint8_t transient = space.add_class(arenas, now);
  const std::uint8_t resident = space.add_class(arenas, ever);
  std::vector<Region> regions{
      {.tensor = 1, .size = 0x100, .space_class = transient},
      {.tensor = 2, .size = 0x100, .space_class = resident},
      {.tensor = 3, .size = 0x100, .space_class = transient},
      {.tensor = 4, .size = 0x100, .space_class = transient},
  };
  const PlacementError describe = [](const Region& region, const CompileError& error) {
    return CompileError::memory("tensor " + std::to_string(region.tensor) + ": " + error.message);
  };
  EXPECT_EQ(place_regions(regions, space, describe),
            std::unexpected(
                CompileError::memory("tensor 4: no arena can hold a 256-byte SRAM allocation")));
  EXPECT_EQ(regions[0].new_address, 0x200U);
  EXPECT_EQ(regions[1].new_address, 0x400U);
  EXPECT_EQ(regions[2].new_address, 0x300U);
  EXPECT_EQ(regions[3].new_address, 0U);

  // Without `describe`, the allocator's own error.
  Region again{.tensor = 5, .size = 0x20, .space_class = transient};
  EXPECT_EQ(place_regions(std::span(&again, 1), space),
            std::unexpected(CompileError::memory("no arena can hold a 32-byte SRAM allocation")));
}

TEST(FreeSpace, TakesTheArenasInOrderAndTheEndTheDirectionNames) {
  const std::vector<MemoryArena> arenas{{0x800, 0x840}, {0x100, 0x200}};
  FreeSpace space(/*alignment=*/32);
  const std::uint8_t both = space.add_class(arenas, space.add_view(TileOccupancy(2)));
  std::vector<Region> regions{
      {.tensor = 1, .tile = 1, .size = 0x40, .space_class = both},  // fills the first arena
      {.tensor = 2,
       .tile = 1,
       .size = 0x20,
       .space_class = both,
       .direction = MemoryPlacement::High},
      {.tensor = 3,
       .tile = 0,
       .size = 0x20,
       .space_class = both,
       .direction = MemoryPlacement::High},
  };
  ASSERT_TRUE(place_regions(regions, space));
  EXPECT_EQ(regions[0].new_address, 0x800U);
  EXPECT_EQ(regions[1].new_address, 0x1e0U);
  EXPECT_EQ(regions[2].new_address, 0x820U);
}

TEST(FreeSpace, RefusesAClassOrTileItDoesNotHave) {
  const std::vector<MemoryArena> arenas{{0x100, 0x200}};
  FreeSpace space(/*alignment=*/32);
  const std::uint8_t known = space.add_class(arenas, space.add_view(TileOccupancy(2)));
  const std::uint8_t viewless = space.add_class(arenas, /*view=*/1);
  struct Case {
    Region region;
    std::string message;
  };
  const Case cases[] = {
      {{.tensor = 1, .tile = 2, .size = 0x20, .space_class = known},
       "tensor 1 names free space class 0 on tile 2, which the space does not have"},
      {{.tensor = 2, .tile = 0, .size = 0x20, .space_class = viewless},
       "tensor 2 names free space class 1 on tile 0, which the space does not have"},
      {{.tensor = 3, .tile = 0, .size = 0x20, .space_class = 2},
       "tensor 3 names free space class 2 on tile 0, which the space does not have"},
  };
  for (Case c : cases) {
    EXPECT_EQ(space.place(c.region), std::unexpected(CompileError::memory(c.message)));
  }
}

TEST(RegionIndex, FindsByTensorWithTheChosenRegionOfARepeatedTensor) {
  const std::vector<Region> regions{
      {.tensor = 7, .new_address = 0x100},
      {.tensor = 8, .new_address = 0x200},
      {.tensor = 7, .new_address = 0x300},
  };
  const RegionIndex first(regions, RepeatedTensor::FirstRegion);
  const RegionIndex last(regions, RepeatedTensor::LastRegion);
  EXPECT_EQ(first.find(7), &regions[0]);
  EXPECT_EQ(last.find(7), &regions[2]);
  EXPECT_EQ(first.find(8), &regions[1]);
  EXPECT_EQ(first.find(9), nullptr);

  std::uint32_t moved = 0x40;
  std::uint32_t kept = 0x40;
  last.move(7, moved);
  last.move(9, kept);
  EXPECT_EQ(moved, 0x300U);
  EXPECT_EQ(kept, 0x40U);
}

// Old bytes of tile 0:  A [0x100, 0x200), B [0x100, 0x180) inside it, C [0x300, 0x400), and D at
// the top of the address space; tile 1: E [0x100, 0x200).
TEST(RegionIndex, FindsTheRegionWhoseOldBytesHoldARange) {
  const std::vector<Region> regions{
      {.tensor = 1, .tile = 0, .old_address = 0x100, .size = 0x100},
      {.tensor = 2, .tile = 0, .old_address = 0x100, .size = 0x80},
      {.tensor = 3, .tile = 0, .old_address = 0x300, .size = 0x100},
      {.tensor = 4, .tile = 0, .old_address = 0xffffff00, .size = 0x100},
      {.tensor = 5, .tile = 1, .old_address = 0x100, .size = 0x100},
  };
  const RegionIndex index(regions, RepeatedTensor::FirstRegion);
  struct Case {
    TileId tile;
    std::uint32_t address;
    std::uint32_t size;
    std::optional<TensorId> expected;
  };
  const Case cases[] = {
      {0, 0x100, 0x40, 1},        // both A and B hold it: A reaches further
      {0, 0x180, 0x80, 1},        // B ends before it
      {0, 0x1f0, 0x20, {}},       // runs past A's end
      {0, 0x200, 0x10, {}},       // the gap between A and C
      {0, 0x300, 0x100, 3},       // exactly C
      {0, 0x80, 0x10, {}},        // below every region
      {0, 0xffffff80, 0x100, 4},  // the end saturates at the top of the address space
      {1, 0x150, 0x10, 5},        // tile 1 sees only E
      {2, 0x150, 0x10, {}},       // no region on tile 2
  };
  for (const Case& c : cases) {
    const Region* found = index.holding(c.tile, c.address, c.size);
    EXPECT_EQ(found != nullptr ? std::optional(found->tensor) : std::nullopt, c.expected)
        << "tile " << c.tile << " at 0x" << std::hex << c.address;
  }
}

}  // namespace
}  // namespace vesk::compiler::planning
