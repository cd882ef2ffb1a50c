// The row-wise planners on the output of a planned GEMM rather than on hand-made blocks: the
// blocks and their storage come from the GEMM's own schedule.
#include <gtest/gtest.h>

#include "row_test_support.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"

namespace vesk::compiler::rowwise {
namespace {

// 45 × 64 times 64 × 128 in FP16: an output grid of 3 × 2 blocks of 15 rows and 64 columns.
BlockedGemmPlan gemm_plan() {
  const auto plan = plan_blocked_gemm({.rows = 45,
                                       .inner_dimension = 64,
                                       .columns = 128,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 64,
                                       .row_block_dimension = 15,
                                       .tile_count = 16,
                                       .data_base = 0xa0000,
                                       .data_limit = 0xe8000,
                                       .data_type = GemmDataType::f16(),
                                       .retain_profile_metadata = false});
  EXPECT_TRUE(plan) << plan.error().display();
  return plan ? *plan : BlockedGemmPlan{};
}

TEST(GemmOutput, GeluThenReblockingIntoRowShardsLowersBehindTheGemm) {
  BlockedGemmPlan plan = gemm_plan();
  ASSERT_EQ(plan.output.size(), 6U);
  Schedule& schedule = plan.schedule;
  const std::size_t gemm_phases = schedule.phases.size();
  const std::vector<MemoryArena> arenas = {{0xa0000, 0xe8000}};

  const auto activated = append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, plan.output, arenas);
  ASSERT_TRUE(activated) << activated.error().display();
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::span<const BlockPlacement>(plan.output)));

  // 45 rows in shards of at most 12: four shards, 12, 11, 11 and 11 rows.
  const auto shards =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, *activated, 128, 12, arenas);
  ASSERT_TRUE(shards) << shards.error().display();
  ASSERT_EQ(shards->size(), 4U);
  EXPECT_EQ((*shards)[0].rows, 12);
  EXPECT_EQ((*shards)[3].row_start, 34);
  EXPECT_EQ(compute_at(schedule, gemm_phases).commands.size(), 6U);
  EXPECT_EQ(schedule.phases.size(), gemm_phases + 3);
  expect_sound_and_lowered(schedule);
}

}  // namespace
}  // namespace vesk::compiler::rowwise
