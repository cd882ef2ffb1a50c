/*
 * Tests the Kelda tile numbering and the fabric geometry helpers. The numbering maps 1472 logical
 * tiles onto the physical tiles as a permutation and stays bounded for any 16-bit input.
 * Topology::physical refuses tiles at or beyond the topology's count with a tile error. The
 * geometry tests pin route displacement, direction and time_to_mux on known pairs, over every
 * ordered pair of distinct tiles, and on extreme 32-bit inputs.
 */
#include "vesk/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "vesk/exchange/detail/fabric_geometry.hpp"

namespace vesk::exchange {
namespace {

TEST(KeldaNumbering, MapsTheDocumentedExamples) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  // Pairs run up the rows of block 0 (physical 0, 2, 64, ...), down block 1 (1409, 1411, ...),
  // and the fourth block starts the next group of four columns (92 -> 4).
  constexpr Case cases[] = {{0, 0},     {1, 2},  {2, 64}, {45, 1410}, {46, 1409},
                            {47, 1411}, {91, 3}, {92, 4}, {1470, 61}, {1471, 63}};
  for (const Case& c : cases) {
    EXPECT_EQ(kelda_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
  }
}

TEST(KeldaNumbering, IsAPermutationOfTheBoard) {
  const Topology kelda = Topology::kelda();
  ASSERT_EQ(kelda.tile_count(), 1472u);
  // Sorting the table and finding 0 through 1471 in order proves that each physical tile appears
  // exactly once.
  std::vector<std::uint16_t> sorted = kelda.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t i = 0; i < 1472; ++i) {
    ASSERT_EQ(sorted[i], i);
  }
}

TEST(KeldaNumbering, AnyLogicalNumberGivesANumber) {
  // Beyond the board the numbering is meaningless but must stay defined and within 16 bits.
  for (std::uint32_t logical = 1472; logical <= 0xFFFF; ++logical) {
    // Every logical number past the board still maps below 4300.
    EXPECT_LT(kelda_logical_to_physical(static_cast<std::uint16_t>(logical)), 4300u);
  }
}

TEST(Topology, PhysicalRejectsTilesBeyondTheCount) {
  const Topology kelda = Topology::kelda();
  EXPECT_EQ(kelda.physical(1471), 63);
  const ExchangeResult<std::uint16_t> beyond = kelda.physical(1472);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error(), ExchangeError::tile(1472));
  EXPECT_EQ(beyond.error().display(), "logical tile 1472 is out of range");
  EXPECT_EQ(kelda.physical(0xFFFF).error(), ExchangeError::tile(0xFFFF));
  // A default Topology has no tiles, so even tile 0 is out of range.
  EXPECT_EQ(Topology{}.physical(0).error(), ExchangeError::tile(0));
}

TEST(FabricGeometry, NeighbouringLogicalTiles) {
  // Logical 0 and 1 are physical 0 and 2.
  EXPECT_EQ(detail::route_displacement(0, 2), 2);
  EXPECT_EQ(detail::direction(0, 2), 1u);
  EXPECT_EQ(detail::time_to_mux(0, 2), -28);
  // The latest arrival on the board: from the far corner back to tile 0.
  EXPECT_EQ(detail::route_displacement(1440, 0), -47);
  EXPECT_EQ(detail::direction(1440, 0), 2u);
  // 112 is also the largest time_to_mux that the exhaustive test below finds, so this pair reaches
  // the upper bound.
  EXPECT_EQ(detail::time_to_mux(1440, 0), 112);
}

TEST(FabricGeometry, StaysWithinItsBoundsOverEveryPairOfTheBoard) {
  // The point-to-point timeline needs -78 <= time_to_mux <= 112 for every pair of distinct tiles.
  std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
  std::int32_t highest = std::numeric_limits<std::int32_t>::min();
  // Covers all 1472 × 1471 ordered pairs of distinct tiles, about 2.2 million calls. Same-tile
  // pairs are skipped, so their values are not bounded here.
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      if (source == destination) {
        continue;
      }
      const std::int32_t time = detail::time_to_mux(source, destination);
      lowest = std::min(lowest, time);
      highest = std::max(highest, time);
      const std::uint32_t direction = detail::direction(source, destination);
      ASSERT_TRUE(direction == 1 || direction == 2) << source << " -> " << destination;
    }
  }
  // Equality pins both ends, so a geometry change that shrinks or widens the range fails here as
  // well.
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

TEST(FabricGeometry, AcceptsAnyThirtyTwoBitInput) {
  // Inputs at and past the board's edge, around the signed boundary and at the unsigned maximum
  // must still give times within ±1000 and a direction of 1 or 2.
  constexpr std::uint32_t extremes[] = {0, 1, 1471, 1472, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (const std::uint32_t source : extremes) {
    for (const std::uint32_t destination : extremes) {
      const std::int32_t time = detail::time_to_mux(source, destination);
      EXPECT_GT(time, -1000);
      EXPECT_LT(time, 1000);
      const std::uint32_t direction = detail::direction(source, destination);
      EXPECT_TRUE(direction == 1 || direction == 2);
    }
  }
}

}  // namespace
}  // namespace vesk::exchange
