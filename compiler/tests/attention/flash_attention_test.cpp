/*
 * Checks the flash-attention planner: its helper formulas with worked numbers, the shape of
 * several plans, and where remote key/value blocks are staged. It also checks that every planned
 * schedule validates and lowers, and the exact error for each input the planner must refuse. Plans
 * are built through a config helper, and compute phases are picked out of a schedule to inspect
 * their kernel commands.
 */
#include "vesk/compiler/attention/flash_attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::attention {
namespace {

// Builds a config in field order; base and limit default to the range 0xa0000..0xe8000 that most
// cases use.
FlashAttentionConfig config(std::uint16_t batch, std::uint16_t query_length, std::uint16_t sequence,
                            std::uint16_t hidden, std::uint16_t heads, std::uint16_t query_block,
                            std::uint16_t key_block, std::uint16_t tiles,
                            std::uint32_t base = 0xa0000, std::uint32_t limit = 0xe8000) {
  return {batch, query_length, sequence, hidden, heads, query_block, key_block, tiles, base, limit};
}

// Keeps only compute phases, in schedule order, so the indices used below count compute phases
// rather than all phases.
const std::vector<const ComputePhase*> compute_phases(const Schedule& schedule) {
  std::vector<const ComputePhase*> phases;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      phases.push_back(compute);
    }
  }
  return phases;
}

TEST(FlashAttentionHelpers, FollowTheirFormulas) {
  // balanced_partition gives {first row, rows} of one part: part 0 of 729 rows over 57 parts
  // starts at 0 with 13 rows.
  EXPECT_EQ(balanced_partition(729, 57, 0), (std::array<std::uint32_t, 2>{0, 13}));
  // 729 = 57·12 + 45: the first 45 parts hold 13 rows.
  EXPECT_EQ(balanced_partition(729, 57, 45), (std::array<std::uint32_t, 2>{585, 12}));
  EXPECT_EQ(balanced_partition(729, 57, 57), std::nullopt);
  EXPECT_EQ(balanced_partition(5, 0, 0), std::nullopt);
  // 92 key rows are counted as 96, times head dimension 80 and 2 bytes per element.
  EXPECT_EQ(key_value_block_bytes(92, 80), 96U * 80 * 2);
  EXPECT_EQ(attention_scratch_bytes(12, 16, 80), 12U * 80 * 2);
  // 48 rows in one block of 48: 48 padded rows + 16 per block and per exchange batch.
  EXPECT_EQ(key_block_schedule_cost(48, 48, 80), (std::array<std::uint64_t, 3>{80, 1, 48}));
  EXPECT_EQ(key_block_schedule_cost(48, 0, 80), std::nullopt);
  // 16·1040·2 bytes per pair half: larger than the window.
  EXPECT_EQ(key_block_schedule_cost(48, 16, 1040), std::nullopt);
  // The result is 4 here. Raising the second argument past the third, or zeroing the last, leaves
  // no valid choice.
  EXPECT_EQ(select_query_block_rows(128, 12, 1472, 6), 4);
  EXPECT_EQ(select_query_block_rows(128, 1473, 1472, 6), std::nullopt);
  EXPECT_EQ(select_query_block_rows(128, 12, 1472, 0), std::nullopt);

  // allocate rounds the cursor 0xa0001 up to alignment 8, giving 0xa0008, and then moves the
  // cursor past the 16 bytes to 0xa0018.
  std::uint32_t cursor = 0xa0001;
  EXPECT_EQ(allocate(cursor, 16, 8), 0xa0008U);
  EXPECT_EQ(cursor, 0xa0018U);
  // 0xfffffff0 + 0x20 would pass 2^32, so the call fails and leaves the cursor unchanged.
  cursor = 0xfffffff0;
  EXPECT_EQ(allocate(cursor, 0x20, 8).error().message, "attention allocation overflow");
  EXPECT_EQ(cursor, 0xfffffff0U);
  // The largest TensorId has no successor, so fresh_tensor reports overflow.
  TensorId next = ~TensorId{0};
  EXPECT_EQ(fresh_tensor(next).error().message, "attention tensor ID overflow");
}

TEST(FlashAttention, LongSequencePlansTwelveKeyBatches) {
  // Query block 0 lets the plan pick 12 rows. 1152 hidden over 16 heads gives head dimension 72,
  // padded to 80.
  const auto plan = plan_flash_attention(config(1, 0, 1024, 1152, 16, 0, 92, 1472));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->head_dimension, 72);
  EXPECT_EQ(plan->padded_head_dimension, 80);
  EXPECT_EQ(plan->query_block_rows, 12);
  // 1376 tasks = 16 heads × 86 blocks, since 1024 rows in blocks of 12 need 86.
  EXPECT_EQ(plan->tasks.size(), 1376U);
  EXPECT_EQ(plan->key_block_columns, 96);
  // 96 key columns × 80 × 2 bytes = 15360.
  EXPECT_EQ(plan->key_values.front().matrix_size, 15360U);
  // 25 phases is twice the batch count plus one, like 21 for ten batches and 3 for one block
  // below.
  EXPECT_EQ(plan->schedule.phases.size(), 25U);
  EXPECT_EQ(plan->tasks.back().tile, 1375);
}

TEST(FlashAttention, SingleTaskHeadsSpreadTheirBlocksOverAllTiles) {
  // Twelve query rows in one 12-row block give each head a single task, and 13-row key blocks
  // split 729 rows into 57.
  const auto plan = plan_flash_attention(config(1, 12, 729, 1152, 16, 12, 13, 1472));
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->tasks.size(), 16U);
  EXPECT_EQ(plan->key_block_columns, 16);
  ASSERT_EQ(plan->key_values.size(), 16U * 57);
  for (std::size_t i = 0; i < plan->key_values.size(); ++i) {
    // Block k of head h sits on tile h·57 + k.
    EXPECT_EQ(plan->key_values[i].tile, i);
  }
  // As in the helper test, the first 45 of the 57 blocks hold 13 rows and the rest hold 12.
  EXPECT_EQ(plan->key_values[44].key_rows, 13);
  EXPECT_EQ(plan->key_values[45].key_rows, 12);
  // Six blocks per exchange: 10 key batches.
  EXPECT_EQ(plan->schedule.phases.size(), 21U);

  // Block 7 of head 0 is the second of batch 1 (blocks 6..11): remote, staged at one pair's
  // offset from the window base, K before V.
  const AttentionKeyValuePlacement& block = plan->key_values[7];
  // Only the staging allocations of this block's K and V tensors are collected; its home copies
  // are not counted.
  std::vector<Allocation> staged;
  for (const Allocation& allocation : plan->schedule.allocations) {
    if (allocation.kind.is_staging() &&
        (allocation.tensor == block.key_tensor || allocation.tensor == block.value_tensor)) {
      staged.push_back(allocation);
    }
  }
  ASSERT_EQ(staged.size(), 2U);
  // One K/V pair takes two matrices, so the second pair of the batch starts one pair above the
  // window base at 0x50000.
  const std::uint32_t pair = 2 * block.matrix_size;
  EXPECT_EQ(staged[0].address, 0x50000U + pair);
  EXPECT_EQ(staged[1].address, 0x50000U + pair + block.matrix_size);
  EXPECT_EQ(staged[0].kind, AllocationKind::exchange_staging(2));
  // Staged for exchange phase 2 and live only from phase 2 to 3.
  EXPECT_EQ(staged[0].live_from, 2U);
  EXPECT_EQ(staged[0].live_until, 3U);
}

TEST(FlashAttention, OneKeyBlockIsASingleMergeInThreePhases) {
  // Key block 0 with 48 rows leaves one key block, and hidden 64 over 2 heads gives head dimension
  // 32.
  const auto plan = plan_flash_attention(config(1, 0, 48, 64, 2, 100, 0, 8));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->query_block_rows, 48);  // the configured 100 is limited to the query length
  ASSERT_EQ(plan->schedule.phases.size(), 3U);
  const auto phases = compute_phases(plan->schedule);
  ASSERT_EQ(phases.size(), 2U);
  EXPECT_EQ(phases[0]->op, 1U);
  EXPECT_EQ(phases[1]->op, 2U);
  // Four commands for each of the 2 heads; the fourth is the single-block merge.
  ASSERT_EQ(phases[0]->commands.size(), 4U * 2);
  EXPECT_EQ(phases[0]->commands[3].specialization.operation,
            "attention_merge_large_query_single_block_f16");
  const KernelCommand& finalize = phases[1]->commands.front();
  EXPECT_EQ(finalize.specialization.operation, "attention_f32_to_f16");
  // The one argument is 48 rows × 32 head columns, halved: 768.
  EXPECT_EQ(finalize.arguments, std::vector<std::uint32_t>{48 * 32 / 2});
  EXPECT_EQ(finalize.specialization.role, "batch-0-head-0-queries-0-48");
}

TEST(FlashAttention, EveryPlannedScheduleValidatesAndLowers) {
  const FlashAttentionConfig configs[] = {
      config(1, 0, 1024, 1152, 16, 0, 92, 1472),
      config(1, 12, 729, 1152, 16, 12, 13, 1472),
      config(1, 729, 729, 1152, 16, 48, 48, 1472),
      config(2, 0, 24, 64, 4, 8, 8, 64),
      config(5, 64, 64, 512, 2, 64, 0, 16),
      // The configured range spans the score scratch, but the used part stays below it.
      config(1, 0, 8, 64, 1, 8, 8, 16, 0x6c000, 0x88000),
  };
  // Nine more configs follow, three hidden sizes by three batch sizes at sequence 128, then one
  // 8-batch run with both block sizes 0.
  std::vector<FlashAttentionConfig> all(std::begin(configs), std::end(configs));
  for (const std::uint16_t hidden : {768, 1024, 1152}) {
    for (const std::uint16_t batch : {1, 2, 5}) {
      all.push_back(config(batch, 0, 128, hidden, 16, 16, 0, 1472));
    }
  }
  all.push_back(config(8, 0, 256, 1024, 16, 0, 0, 1472));
  for (const FlashAttentionConfig& c : all) {
    const auto plan = plan_flash_attention(c);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan, plan_flash_attention(c));
    const auto valid = plan->schedule.validate_allocations();
    // check_dataflow runs a second time only to print its error when the first call fails.
    EXPECT_TRUE(plan->schedule.check_dataflow())
        << plan->schedule.check_dataflow().error().display();
    EXPECT_TRUE(valid) << valid.error().display();
    const auto programs = plan->schedule.lower_tile_programs(exchange::Topology::kelda());
    EXPECT_TRUE(programs) << programs.error().display();
  }
}

TEST(FlashAttention, RejectsWhatCannotBePlanned) {
  const std::string invalid =
      "flash attention requires non-zero dimensions, integral heads, and aligned memory";
  // Each case pairs a config with its expected error. The cases are zero batch, 3 query rows, 3
  // heads that do not divide 64, an empty base..limit range, base 0xa0004, and odd head dimension
  // 9. They go on with 3 tiles for 4 heads, 32 tasks on 16 tiles, a 1040-wide key row, 97-row key
  // blocks, and four memory failures.
  const struct {
    FlashAttentionConfig config;
    CompileError error;
  } cases[] = {
      {config(0, 0, 64, 64, 4, 0, 0, 64), CompileError::graph(invalid)},
      {config(1, 3, 64, 64, 4, 0, 0, 64), CompileError::graph(invalid)},
      {config(1, 0, 64, 64, 3, 0, 0, 64), CompileError::graph(invalid)},
      {config(1, 0, 64, 64, 4, 0, 0, 64, 0xa0000, 0xa0000), CompileError::graph(invalid)},
      {config(1, 0, 64, 64, 4, 0, 0, 64, 0xa0004), CompileError::graph(invalid)},
      {config(1, 0, 64, 18, 2, 0, 0, 64),
       CompileError::graph("FP16 attention finalization requires an even head dimension")},
      {config(1, 0, 64, 64, 4, 0, 0, 3),
       CompileError::graph("attention needs at least 4 tiles, one for each batch/head")},
      {config(1, 0, 64, 64, 4, 8, 0, 16),
       CompileError::graph("attention needs 32 query tasks but only 16 tiles are available; "
                           "increase query_block_rows")},
      {config(1, 0, 64, 1040, 1, 0, 0, 16),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      {config(1, 0, 128, 1152, 16, 16, 97, 1472),
       CompileError::graph("attention key blocks may contain at most 96 rows for head "
                           "dimension 72")},
      {config(1, 0, 128, 512, 1, 128, 0, 16),
       CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
      {config(1, 0, 64, 64, 1, 0, 0, 16, 0xa0000, 0xa0100),
       CompileError::memory("attention data exhausts tile 0: 0xa4a40 exceeds 0xa0100")},
      {config(1, 0, 64, 64, 1, 0, 0, 16, 0x7ff00, 0x90000),
       CompileError::memory("attention data overlaps the score scratch on tile 0")},
      // Found by fuzzing: data placed in the exchange window met the K/V blocks staged there.
      {config(1, 0, 48, 256, 2, 16, 8, 32, 0x4d320, 0xe4c8b),
       CompileError::memory("attention data overlaps the exchange window on tile 0")},
  };
  // Comparing whole errors checks both the kind, graph or memory, and the exact message.
  for (const auto& c : cases) {
    const auto plan = plan_flash_attention(c.config);
    ASSERT_FALSE(plan) << c.error.message;
    EXPECT_EQ(plan.error(), c.error);
  }
}

}  // namespace
}  // namespace vesk::compiler::attention
