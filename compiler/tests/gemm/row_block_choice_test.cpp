/*
 * Checks how candidate row block targets (rows per shard) are listed, how each target is costed,
 * and how one target is chosen for a sharded GEMM. The candidate functions list targets,
 * gemm_row_block_cost_components scores one target, and the choose_ functions return one
 * candidate, capped by a row limit or checked against the inner dimension in their variants. Zero
 * or impossible inputs give an empty list or nullopt, never an error.
 */
#include "vesk/compiler/gemm/row_block_choice.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace vesk::compiler {
namespace {

const GemmDataType F16 = GemmDataType::f16();

TEST(GemmRowBlockCandidates, KeepTheSmallestTargetOfEveryFeasibleShardCount) {
  // Row limit min(16592 / 128, 32768 / 128) = 129; 122 shards of 1458 rows would be 11 high, so
  // 12 is absent.
  std::vector<std::uint16_t> expected;
  // Targets 13 through 43 each need a different shard count. Above that, only the smallest target
  // per count stays. For example, 44 needs ceil(1458 / 44) = 34 shards, the same as 43, so only 43
  // is kept. Both 46 and 47 need 32 shards, so only 46 is kept.
  for (std::uint16_t target = 13; target <= 43; ++target) {
    expected.push_back(target);
  }
  for (const std::uint16_t target : {45, 46, 48, 49, 51, 53, 54, 57, 59,  61,  64,
                                     67, 70, 73, 77, 81, 86, 92, 98, 105, 113, 122}) {
    expected.push_back(target);
  }
  EXPECT_EQ(gemm_row_block_candidates_for(1458, 64, 3456, 64, 1472, F16), expected);
  // The 64 rows split into 5, 4, 3, 2 and 1 shards.
  EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, 1472),
            (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
  // Thirteen rows form one shard, so there is a single candidate.
  EXPECT_EQ(gemm_row_block_candidates(13, 32, 64, 64, 1472), std::vector<std::uint16_t>{13});
}

TEST(GemmRowBlockCandidates, ImpossibleShapesHaveNone) {
  struct Case {
    std::uint16_t rows, inner_block, columns, block, tiles;
  };
  const std::array cases = {
      Case{11, 32, 64, 64, 1472},  // every shard below 12 rows
      Case{0, 32, 64, 64, 1472},
      Case{64, 0, 64, 64, 1472},
      Case{64, 32, 0, 64, 1472},
      Case{64, 32, 64, 0, 1472},
      Case{64, 32, 64, 64, 0},
      Case{65, 32, 65, 64, 1472},
      // One left row of 16592 / 4 + 1 FP32 elements exceeds a transfer: no target fits.
      Case{64, 4160, 64, 64, 1472},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(
        gemm_row_block_candidates(c.rows, c.inner_block, c.columns, c.block, c.tiles).empty())
        << c.rows << " " << c.inner_block << " " << c.columns << " " << c.block << " " << c.tiles;
  }
  // With no candidates, the choice is nullopt.
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, 1472), std::nullopt);
}

TEST(GemmRowBlockCost, CountsWavesRowHeightAndInnerWork) {
  // The second field counts waves. 1458 / 54 = 27 shards times 3456 / 64 = 54 column blocks gives
  // 1458 blocks, which fits one wave of 1472 tiles. Target 27 makes 2916 blocks and two waves. The
  // first field matches target × waves: 54 × 1, 27 × 2, 19 × 3.
  EXPECT_EQ(gemm_row_block_cost_components(1458, 54, 0, 3456, 64, 1472),
            (GemmRowBlockCost{54, 1, 14}));
  EXPECT_EQ(gemm_row_block_cost_components(1458, 27, 0, 3456, 64, 1472),
            (GemmRowBlockCost{54, 2, 28}));
  EXPECT_EQ(gemm_row_block_cost_components(2304, 19, 0, 2304, 64, 1472),
            (GemmRowBlockCost{57, 3, 24}));
  // 1458 blocks × 10 units × 4 / (1472 × 5) = 7.92..., rounded up to 8.
  EXPECT_EQ(gemm_row_block_cost_components(1458, 54, 10, 3456, 64, 1472),
            (GemmRowBlockCost{62, 1, 14}));
  // A zero in rows, target, block or tiles gives nullopt rather than a division by zero.
  for (const auto& [rows, target, block, tiles] : {std::array<std::uint16_t, 4>{0, 54, 64, 1472},
                                                   {1458, 0, 64, 1472},
                                                   {1458, 54, 0, 1472},
                                                   {1458, 54, 64, 0}}) {
    EXPECT_EQ(gemm_row_block_cost_components(rows, target, 0, 3456, block, tiles), std::nullopt);
  }
}

TEST(GemmRowBlockChoice, PicksTheCheapestCandidateWithinTheRowLimit) {
  // 54 wins over 27, whose cost ties on the first field but needs two waves.
  EXPECT_EQ(choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, F16), 54);
  // A cap of 35 rows removes 54 and leaves 27.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, F16, 35), 27);
  // A cap of 12 is below the smallest candidate, 13.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, F16, 12), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block(64, 32, 64, 64, 1472), 13);
  EXPECT_EQ(choose_gemm_row_block(2304, 32, 2304, 64, 1472), 19);
}

TEST(GemmRowBlockChoice, DeeperInnerDimensionsFavourTallerShards) {
  const GemmDataType weights = GemmDataType::f16_f8_weights(0);
  // Going from an inner dimension of 1152 to 4352 moves the choice from 13 to 19 rows.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, weights), 13);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, 1472, weights), 19);
  // An inner block that does not divide the inner dimension; zero divides only zero.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 80, 1152, 64, 1472, weights), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 64, 0, 1152, 64, 1472, weights), std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape_max_rows(729, 0, 0, 1152, 64, 1472, weights, 65535),
            std::nullopt);  // a zero inner block has no candidates
}

}  // namespace
}  // namespace vesk::compiler
