/*
 * Tests for row-sharded FlashAttention composition: relocating a plan's buffers into SRAM arenas,
 * packing Q/K/V row shards into attention blocks, gathering attention outputs back into row
 * shards, and shifting a plan's tensor IDs. Each test builds a parent Schedule whose only content
 * is the home allocations of its source shards, calls the function under test, and then inspects
 * the phases, commands and allocations it appended. expect_sound then checks the result with
 * allocation validation, dataflow checking and lowering to tile programs. Error tests compare the
 * exact CompileError, and most also require the schedule to be left as it was.
 */
#include "vesk/compiler/attention/row_shard_attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::attention {
namespace {

using rowwise::RowShardPlacement;

// Builds a FlashAttentionConfig from its fields in declaration order; the query sequence length,
// the second field, is always left 0 here.
FlashAttentionConfig config(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden,
                            std::uint16_t heads, std::uint16_t query_block, std::uint16_t key_block,
                            std::uint16_t tiles, std::uint32_t base = 0xa0000,
                            std::uint32_t limit = 0xe8000) {
  // Brace order is batch, query sequence, sequence, hidden, heads, query block, key block, tiles,
  // data base, data limit.
  return {batch, 0, sequence, hidden, heads, query_block, key_block, tiles, base, limit};
}

// Describes the memory a shard already occupies as a home allocation live from phase 0 to
// OPEN_END, so nothing appended may reuse it. Two bytes per element: 10 rows × 32 columns gives
// 640 bytes.
Allocation home_of(const RowShardPlacement& shard) {
  // The rows are widened to 32 bits before the multiply, so the product stays unsigned instead of
  // being computed as int.
  return {shard.tensor,
          shard.tile,
          shard.address,
          static_cast<std::uint32_t>(std::uint32_t{shard.rows} * shard.columns * 2),
          0,
          OPEN_END,
          AllocationKind::home()};
}

// The schedule has no phases, so whatever the function under test appends starts at phase 0.
Schedule schedule_of(std::span<const RowShardPlacement> shards, std::uint16_t tile_count) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const RowShardPlacement& shard : shards) {
    schedule.allocations.push_back(home_of(shard));
  }
  return schedule;
}

// Runs all three checks even after one fails, so a broken schedule reports every problem at once.
// Lowering targets the kelda topology.
void expect_sound(const Schedule& schedule) {
  const auto valid = schedule.validate_allocations();
  // check_dataflow is called a second time only to build the failure message.
  EXPECT_TRUE(schedule.check_dataflow()) << schedule.check_dataflow().error().display();
  EXPECT_TRUE(valid) << valid.error().display();
  const auto programs = schedule.lower_tile_programs(exchange::Topology::kelda());
  EXPECT_TRUE(programs) << programs.error().display();
}

// Throws if the phase index is out of range or if the phase there is not a ComputePhase, for
// example an exchange phase.
const ComputePhase& compute_at(const Schedule& schedule, std::size_t phase) {
  return std::get<ComputePhase>(schedule.phases.at(phase));
}

// 16 rows of width 32 (one head of 32 columns) on shards of 10 and 6 rows, on tiles 0 and 1.
const std::vector<RowShardPlacement> SPLIT = {{0, 0, 10, 32, 0, 0x90000},
                                              {1, 10, 6, 32, 1, 0x90000}};

// Relocation sorts buffers by size, 576, 512, 512, 320, 256, 256, and buffers of equal size keep
// the order in which they were collected: K before V, query before output.
TEST(AttentionRelocation, PlacesLargestFirstAndKeepsCollectionOrderForEqualSizes) {
  // One task and one block on tile 0, head dimension 16: query 256, accumulator 576, weights 320,
  // output 256, K and V 512 bytes each, scores 256.
  auto plan = plan_flash_attention(config(1, 8, 16, 1, 8, 8, 1));
  ASSERT_TRUE(plan) << plan.error().display();
  Schedule parent;
  parent.tile_count = 1;
  const std::vector<MemoryArena> arenas{{0xa0000, 0xb0000}};
  // Each address below is the previous one plus that buffer's size, e.g. 0xa0240 + 512 = 0xa0440.
  ASSERT_TRUE(relocate_appended_attention(parent, *plan, arenas));
  // 0xa0000 accumulator | 0xa0240 K | 0xa0440 V | 0xa0640 weights | 0xa0780 query | 0xa0880 output
  const AttentionTaskPlacement& task = plan->tasks.front();
  EXPECT_EQ(task.accumulator_address, 0xa0000U);
  EXPECT_EQ(plan->key_values.front().key_address, 0xa0240U);
  EXPECT_EQ(plan->key_values.front().value_address, 0xa0440U);
  EXPECT_EQ(task.weights_address, 0xa0640U);
  EXPECT_EQ(task.query_address, 0xa0780U);
  EXPECT_EQ(task.output_address, 0xa0880U);
  // Scores are not placed in the arena; they keep their own address.
  EXPECT_EQ(task.scores_address, 0x80000U);
  EXPECT_TRUE(plan->schedule.peak_sram.empty());
  // A plan on more tiles than the parent has is refused before anything moves.
  auto wider = plan_flash_attention(config(1, 8, 16, 1, 8, 8, 2));
  ASSERT_TRUE(wider) << wider.error().display();
  // Moving one K/V block to tile 1 makes the plan reach past the parent's single tile.
  wider->key_values.front().tile = 1;
  const FlashAttentionPlan unmoved = *wider;
  EXPECT_EQ(relocate_appended_attention(parent, *wider, arenas).error(),
            CompileError::graph("attention tile 1 is outside the schedule's 1 tiles"));
  // On failure the plan must compare equal to its copy taken before the call.
  EXPECT_EQ(*wider, unmoved);
  // The plan's own schedule allocations are rewritten to the same relocated addresses as its task
  // fields.
  for (const Allocation& allocation : plan->schedule.allocations) {
    if (allocation.tensor == task.output && allocation.kind.is_home()) {
      EXPECT_EQ(allocation.address, 0xa0880U);
    }
  }
}

// Scores must not land on parent data that is live for the whole program in the same region.
TEST(AttentionRelocation, ScoresAvoidLiveParentDataInTheInterleavedRegion) {
  const std::vector<RowShardPlacement> shards{{0, 0, 8, 16, 0, 0xa0000}};
  Schedule schedule = schedule_of(shards, 1);
  // Fields are tensor, tile, address, size, live_from, live_until, kind: 0x100 live bytes at
  // 0x80000 on tile 0.
  schedule.allocations.push_back({7, 0, 0x80000, 0x100, 0, OPEN_END, AllocationKind::home()});
  const auto plan = append_flash_attention_from_a16_qkv(
      schedule, shards, shards, shards, config(1, 8, 16, 1, 8, 8, 1, 0xa0000, 0xb0000));
  ASSERT_TRUE(plan) << plan.error().display();
  // Scores are placed directly after the live block: 0x80000 + 0x100.
  EXPECT_EQ(plan->tasks.front().scores_address, 0x80100U);
  expect_sound(schedule);
}

// The shard occupies 8 × 64 × 2 = 1024 bytes at the start of the first arena, so nothing may be
// placed there.
TEST(AttentionRelocation, UsesBothArenasBesideALiveShard) {
  // The shard lives at the start of the first arena for the whole program.
  const std::vector<RowShardPlacement> shards{{0, 0, 8, 64, 0, 0x6c000}};
  Schedule schedule = schedule_of(shards, 16);
  const std::vector<MemoryArena> arenas{{0x6c000, 0x80000}, {0x80000, 0x88000}};
  const auto plan = append_flash_attention_from_a16_qkv_in_arenas(
      schedule, shards, shards, shards, config(1, 8, 64, 1, 8, 8, 16, 0x6c000, 0x88000), arenas);
  ASSERT_TRUE(plan) << plan.error().display();
  // The query may go anywhere past the shard, including the second arena; only the lower bound is
  // checked.
  EXPECT_GE(plan->tasks.front().query_address, 0x6c000U + 8 * 64 * 2);
  expect_sound(schedule);
}

// A parent phase is added first, so every appended phase is shifted by one.
TEST(AttentionComposition, ReservesThePlanHomesFromTheFirstPackPhase) {
  const std::vector<RowShardPlacement> shards{{0, 0, 8, 16, 0, 0xa0000}};
  Schedule schedule = schedule_of(shards, 1);
  schedule.phases.emplace_back(ComputePhase{});
  const auto plan = append_flash_attention_from_a16_qkv(
      schedule, shards, shards, shards, config(1, 8, 16, 1, 8, 8, 1, 0xa8000, 0xb0000));
  ASSERT_TRUE(plan) << plan.error().display();
  // 1 parent phase, 6 pack phases, then the plan's 3 phases.
  ASSERT_EQ(schedule.phases.size(), 10U);
  const AttentionTaskPlacement& task = plan->tasks.front();
  for (const Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_home()) {
      continue;
    }
    // Inputs are reserved from the first pack phase to the end so that no pack step can overwrite
    // them.
    if (allocation.tensor == task.query || allocation.tensor == plan->key_values[0].value_tensor) {
      EXPECT_EQ(allocation.live_from, 1U);
      EXPECT_EQ(allocation.live_until, 10U);
    }
    // The output is live only during the last plan phase, 9..10.
    if (allocation.tensor == task.output) {
      EXPECT_EQ(allocation.live_from, 9U);
      EXPECT_EQ(allocation.live_until, 10U);
    }
  }
  // The returned plan keeps its own phase numbers, shifted to phase 1 only.
  EXPECT_EQ(plan->schedule.allocations.front().live_from, 1U);
  // Phase 2 is the compute half of the first pack, so the query is packed first.
  EXPECT_EQ(compute_at(schedule, 2).commands.front().specialization.operation,
            "attention_pack_query_f16");
  expect_sound(schedule);
}

// One task on tile 0 takes rows 0..16: the shard on tile 0 is read in place, and the 6-row shard
// on tile 1 is sent there first.
TEST(AttentionPack, CopiesEachOverlappingShardAndStagesOnlyRemoteOnes) {
  auto plan = plan_flash_attention(config(1, 16, 32, 1, 16, 16, 2));
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->tasks.size(), 1U);
  Schedule schedule = schedule_of(SPLIT, 2);
  TensorId next = 100;
  ASSERT_TRUE(append_attention_pack_phase(schedule, next, SPLIT, *plan, AttentionPackKind::Query));
  // One new tensor ID per source shard: the aliases 100 and 101.
  EXPECT_EQ(next, 102U);
  const auto& exchange = std::get<ExchangePhase>(schedule.phases.at(0));
  // Only the shard on tile 1 travels: 32 columns × 6 rows × 2 bytes.
  EXPECT_EQ(exchange.transfers, (std::vector<Transfer>{{1, 0, 101, 384}}));
  const ComputePhase& compute = compute_at(schedule, 1);
  EXPECT_EQ(compute.op, 1U);
  ASSERT_EQ(compute.commands.size(), 2U);
  // The first shard's 10 rows land at destination offset 0 with head dimension 16.
  EXPECT_EQ(compute.commands[0].arguments, (std::vector<std::uint32_t>{10, 0, 0, 10, 16}));
  EXPECT_EQ(compute.commands[1].arguments,
            (std::vector<std::uint32_t>{6, 0, 0 + 10 * 1024, 6, 16}));
  EXPECT_EQ(compute.commands[1].specialization.role, "head-0-rows-10..16");
  EXPECT_EQ(compute.commands[1].specialization.shape,
            (std::vector<std::uint64_t>{6, 0, 6, 16, 32}));
  EXPECT_EQ(compute.commands[1].metadata.at("destination_row_start"), "10");
  // The local shard's command reads its alias for both inputs.
  EXPECT_EQ(compute.commands[0].inputs, (std::vector<TensorId>{100, 100}));
  // The first two allocations are the shard homes from schedule_of; everything after them was
  // appended by the pack.
  const std::vector<Allocation> added(schedule.allocations.begin() + 2, schedule.allocations.end());
  // Aliases stay live through both pack phases (0..2). Staging on tile 0 is needed only from the
  // exchange to the compute phase (0..1) and sits at 0x50000.
  EXPECT_EQ(added, (std::vector<Allocation>{
                       {100, 0, 0x90000, 640, 0, 2, AllocationKind::home_alias(0)},
                       {101, 1, 0x90000, 384, 0, 2, AllocationKind::home_alias(1)},
                       {101, 0, 0x50000, 384, 0, 1, AllocationKind::exchange_staging(0)},
                   }));
}

// The shard is stored panel by panel in 16-column panels, so a head's slice starts at whole panels
// and carries a column offset within the first one.
TEST(AttentionPack, HeadSlicesStartAtTheirPanel) {
  // Head 1 of two 24-column heads: columns 24..47 are panel 1 from offset 8, 32 columns wide.
  auto plan = plan_flash_attention(config(1, 16, 48, 2, 16, 16, 4));
  ASSERT_TRUE(plan) << plan.error().display();
  const std::vector<RowShardPlacement> shards{{3, 0, 16, 48, 0, 0x90000}};
  Schedule schedule = schedule_of(shards, 4);
  TensorId next = 10;
  ASSERT_TRUE(append_attention_pack_phase(schedule, next, shards, *plan, AttentionPackKind::Key));
  const Allocation& alias = schedule.allocations[3];  // head 0 alias, its staging, head 1 alias
  EXPECT_EQ(alias.kind, AllocationKind::home_alias(0));
  // Skips panel 0: 16 rows × 16 columns × 2 bytes = 512 = 16 × 32.
  EXPECT_EQ(alias.address, 0x90000U + 16 * 32);
  // Panels 1 and 2 (columns 16..47) hold the 24 columns of head 1: 32 columns × 16 rows × 2 bytes.
  EXPECT_EQ(alias.size, 32U * 16 * 2);
  const ComputePhase& compute = compute_at(schedule, 1);
  // Offset 8 is where column 24 sits inside panel 1.
  EXPECT_EQ(compute.commands[1].arguments[1], 8U);
  EXPECT_EQ(compute.commands[1].specialization.operation, "attention_pack_key_f16");
}

TEST(AttentionPack, RejectsWhatTheKernelOrTheWindowCannotTake) {
  // Key rows 0..64 in shards of 12 rows on tile 2; blocks 0 and 2 (rows 0..16 and 32..48) both
  // belong to tile 0 and need two 512-column slices of 12 rows each: 4 × 12288 bytes.
  std::vector<RowShardPlacement> twelves;
  // Shards start at rows 0, 12, 24, 36, 48 and 60; the last one holds only 64 − 60 = 4 rows.
  for (std::uint16_t start = 0; start < 64; start += 12) {
    // Fields are tile 2, row start, rows, 512 columns, tensor = row start, address.
    twelves.push_back(
        {2, start, static_cast<std::uint16_t>(std::min(12, 64 - start)), 512, start, 0x90000});
  }
  struct Case {
    FlashAttentionConfig config;
    std::vector<RowShardPlacement> shards;
    AttentionPackKind kind;
    std::uint16_t first_query_row = 0;  // moves the first task's rows
    CompileError error;
  };
  // In order: a 600 × 16 × 2 = 19200-byte shard, a block-local offset of 1024 that does not fit in
  // 10 bits, window exhaustion, a tile outside the schedule, a short value source, and duplicated
  // rows.
  const Case cases[] = {
      {config(1, 600, 16, 1, 0, 16, 8),
       {{1, 0, 600, 16, 0, 0x90000}},
       AttentionPackKind::Query,
       0,
       CompileError::graph("attention source shard is 19200 bytes, larger than one exchange "
                           "transfer")},
      {config(1, 16, 16, 1, 16, 16, 2),
       {{1, 0, 1100, 16, 0, 0x90000}},
       AttentionPackKind::Query,
       1024,
       CompileError::graph("attention pack block-local row offset exceeds 10-bit ABI")},
      {config(1, 64, 512, 1, 32, 16, 3), twelves, AttentionPackKind::Key, 0,
       CompileError::memory("attention packing exhausts tile 0 exchange window")},
      {config(1, 16, 16, 1, 16, 16, 2),
       {{5, 0, 16, 16, 0, 0x90000}},
       AttentionPackKind::Query,
       0,
       CompileError::graph("attention tile 5 is outside the schedule's 2 tiles")},
      {config(1, 16, 16, 1, 16, 16, 2),
       {{1, 0, 10, 16, 0, 0x90000}},
       AttentionPackKind::Value,
       0,
       CompileError::graph("attention rows 0..16 have only 10 source rows")},
      // Two shards of the same rows: 24 rows copied, 16 of them distinct.
      {config(1, 16, 16, 1, 16, 16, 2),
       {{1, 0, 8, 16, 0, 0x90000}, {1, 0, 8, 16, 1, 0x98000}, {1, 8, 8, 16, 2, 0xa0000}},
       AttentionPackKind::Query,
       0,
       CompileError::graph("attention rows 0..16 have only 16 source rows")},
  };
  // Each case gets a fresh plan, a schedule with no shards and the same starting tensor ID.
  for (const Case& c : cases) {
    auto plan = plan_flash_attention(c.config);
    ASSERT_TRUE(plan) << plan.error().display();
    // Overriding the first task's row start reaches the 10-bit offset limit without a 1024-row
    // plan.
    plan->tasks.front().query_row_start = c.first_query_row;
    Schedule schedule = schedule_of({}, c.config.tile_count);
    TensorId next = 100;
    const auto packed = append_attention_pack_phase(schedule, next, c.shards, *plan, c.kind);
    ASSERT_FALSE(packed) << c.error.message;
    EXPECT_EQ(packed.error(), c.error);
  }
}

// Every case keeps the parent schedule as it was, except the doubled-rows case, which is found
// only after packing has begun.
TEST(AttentionComposition, RejectsBadInputBeforeChangingTheSchedule) {
  const std::vector<RowShardPlacement> shards{{0, 0, 8, 16, 0, 0xa0000}};
  const std::vector<RowShardPlacement> far{{9, 0, 8, 16, 0, 0xa0000}};
  const std::vector<RowShardPlacement> short_rows{{0, 0, 4, 16, 0, 0xa0000}};
  const std::vector<RowShardPlacement> wide{{0, 0, 8, 32, 0, 0xa0000}};
  // Two shards of rows 0..4: the right total, but rows 4..8 are missing.
  const std::vector<RowShardPlacement> doubled{{0, 0, 4, 16, 0, 0xa0000},
                                               {1, 0, 4, 16, 1, 0xa0800}};
  const FlashAttentionConfig good = config(1, 8, 16, 1, 8, 8, 8);
  const std::vector<MemoryArena> data{{0xb0000, 0xc0000}};
  const std::vector<MemoryArena> window{{0x40000, 0x60000}};
  struct Case {
    std::vector<RowShardPlacement> query, key, value;
    FlashAttentionConfig config;
    std::vector<MemoryArena> arenas;
    bool live_window_data = false;
    CompileError error;
    // Only the last case sets this to false.
    bool unchanged = true;
  };
  const Case cases[] = {
      {{},
       shards,
       shards,
       good,
       data,
       false,
       CompileError::graph(
           "row-sharded FlashAttention composition requires matching non-empty Q/K/V shards")},
      {shards,
       shards,
       {},
       good,
       data,
       false,
       CompileError::graph(
           "row-sharded FlashAttention composition requires matching non-empty Q/K/V shards")},
      {short_rows, shards, shards, good, data, false,
       CompileError::graph("row-sharded query layout does not match the attention configuration")},
      {shards, shards, wide, good, data, false,
       CompileError::graph("row-sharded K/V layouts do not match the attention configuration")},
      {far, shards, shards, good, data, false,
       CompileError::graph("attention tile 9 is outside the schedule's 8 tiles")},
      {shards, shards, shards, config(1, 8, 16, 1, 8, 8, 16), data, false,
       CompileError::graph("composed schedules have different tile counts")},
      {shards, shards, shards, good, window, false,
       CompileError::graph("attention arenas must not overlap the exchange window")},
      {shards, shards, shards, good, data, true,
       CompileError::memory(
           "attention staging would overwrite live data in the exchange window on tile 2")},
      {shards,
       shards,
       shards,
       good,
       {},
       false,
       CompileError::memory("attention relocation requires an SRAM arena")},
      {doubled, shards, shards, good, data, false,
       CompileError::graph("attention rows 0..8 have only 4 source rows"), false},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_of(shards, 8);
    // A second live parent tensor on tile 1 gives relocation something to avoid, and gives the
    // unchanged-schedule check more state to compare.
    schedule.allocations.push_back({1, 1, 0xa0800, 0x80, 0, OPEN_END, AllocationKind::home()});
    if (c.live_window_data) {
      // 0x20 bytes from 0x57ff0 run past 0x58000, so this data overlaps the exchange window during
      // phase 0.
      schedule.allocations.push_back({2, 2, 0x57ff0, 0x20, 0, 1, AllocationKind::home()});
    }
    // The copy lets each rejection be compared with the untouched schedule.
    const Schedule before = schedule;
    const auto plan = append_flash_attention_from_a16_qkv_in_arenas(schedule, c.query, c.key,
                                                                    c.value, c.config, c.arenas);
    ASSERT_FALSE(plan) << c.error.message;
    EXPECT_EQ(plan.error(), c.error);
    if (c.unchanged) {
      EXPECT_EQ(schedule, before) << c.error.message;
    }
  }
}

// Five batches of one 64-row query block each give five output shards. Two heads of 256 columns
// need two gather passes, each an exchange phase and a compute phase.
TEST(AttentionGather, KeepsOutputsLiveUntilTheirLastPass) {
  // Two heads of 256 columns: one head slice of a 64-row shard fills the window, so head 1
  // travels in a second pass. The shards on tiles 1 and 3 land where head-1 outputs lived.
  auto plan = plan_flash_attention({.batch_size = 5,
                                    .query_sequence_length = 64,
                                    .sequence_length = 64,
                                    .hidden_size = 512,
                                    .attention_heads = 2,
                                    .query_block_rows = 64,
                                    .key_block_rows = 0,
                                    .tile_count = 16,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000});
  ASSERT_TRUE(plan) << plan.error().display();
  Schedule schedule = plan->schedule;
  const std::uint64_t plan_phases = schedule.phases.size();
  // The destination shards are placed in the arena 0xc0000..0xe8000.
  const auto shards = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
  ASSERT_TRUE(shards) << shards.error().display();
  ASSERT_EQ(shards->size(), 5U);
  EXPECT_EQ(schedule.phases.size(), plan_phases + 4);
  for (const AttentionTaskPlacement& task : plan->tasks) {
    const auto output = std::ranges::find_if(schedule.allocations, [&](const Allocation& a) {
      return a.tensor == task.output && a.kind.is_home();
    });
    ASSERT_NE(output, schedule.allocations.end());
    // Every task output, head 0 included, stays live to the end of the last pass, because a later
    // pass can place shards where earlier outputs lay.
    EXPECT_EQ(output->live_until, plan_phases + 4);
  }
  // Each head slice is one 32768-byte transfer, which lowering refuses; the SRAM plan is what
  // this test is about.
  const auto valid = schedule.validate_allocations();
  EXPECT_TRUE(schedule.check_dataflow()) << schedule.check_dataflow().error().display();
  EXPECT_TRUE(valid) << valid.error().display();
}

// Two batches of 12 query rows in 6-row blocks give four tasks per head; four heads of 16 columns
// make up the 64 hidden columns.
TEST(AttentionGather, PacksHeadsIntoPassesInBatchAndQueryBlockOrder) {
  const std::vector<RowShardPlacement> shards{{0, 0, 12, 64, 0, 0x90000},
                                              {1, 12, 12, 64, 1, 0x90000}};
  Schedule schedule = schedule_of(shards, 16);
  const auto plan = append_flash_attention_from_a16_qkv(schedule, shards, shards, shards,
                                                        config(2, 12, 64, 4, 6, 12, 16));
  ASSERT_TRUE(plan) << plan.error().display();
  const std::uint64_t phases = schedule.phases.size();
  const auto output = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
  ASSERT_TRUE(output) << output.error().display();
  // (batch, query block): (0, 0..6), (0, 6..12), (1, 0..6), (1, 6..12) on tiles 0..3.
  ASSERT_EQ(output->size(), 4U);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*output)[i].tile, i);
    // Row starts run across batches: batch 1 begins at row 12.
    EXPECT_EQ((*output)[i].row_start, 6 * i);
    EXPECT_EQ((*output)[i].rows, 6);
    EXPECT_EQ((*output)[i].columns, 64);
  }
  ASSERT_EQ(schedule.phases.size(), phases + 2);  // all four heads fit one pass
  const ComputePhase& unpack = compute_at(schedule, phases + 1);
  // One unpack command per destination shard and head: 4 × 4.
  ASSERT_EQ(unpack.commands.size(), 16U);
  // Command 5 is shard 1, head 1: 6 rows at column start 16.
  EXPECT_EQ(unpack.commands[5].arguments, (std::vector<std::uint32_t>{6, 16}));
  EXPECT_EQ(unpack.commands[5].specialization.role, "head-1-rows-6");
  for (const Allocation& allocation : schedule.allocations) {
    // All staging, from the pack and the gather alike, stays below 0x58000.
    if (allocation.kind.is_staging()) {
      EXPECT_LE(allocation.address + allocation.size, 0x58000U);
    }
  }
  expect_sound(schedule);
}

TEST(AttentionGather, SplitsHeadsOverPassesThatFillTheWindow) {
  // 16 heads of 72 columns over two query blocks of 24 rows: a head slice is 24 × 72 × 2 = 3456
  // bytes, so a pass holds 0x8000 / 3456 = 9 heads, and the gather takes heads 0..8, then 9..15.
  const std::vector<RowShardPlacement> shards{{0, 0, 24, 1152, 0, 0x90000},
                                              {1, 24, 24, 1152, 1, 0x90000}};
  Schedule schedule = schedule_of(shards, 1472);
  const auto plan = append_flash_attention_from_a16_qkv(schedule, shards, shards, shards,
                                                        config(1, 48, 1152, 16, 24, 0, 1472));
  ASSERT_TRUE(plan) << plan.error().display();
  const std::size_t phases = schedule.phases.size();
  const auto output = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
  ASSERT_TRUE(output) << output.error().display();
  ASSERT_EQ(schedule.phases.size(), phases + 4);
  // Task (head h, block q) runs on tile 2h + q; head 0 of each block is on its destination tile.
  EXPECT_EQ(std::get<ExchangePhase>(schedule.phases[phases]).transfers.size(), 2U * 9 - 2);
  EXPECT_EQ(compute_at(schedule, phases + 1).commands.size(), 2U * 9);
  EXPECT_EQ(std::get<ExchangePhase>(schedule.phases[phases + 2]).transfers.size(), 2U * 7);
  const ComputePhase& second = compute_at(schedule, phases + 3);
  ASSERT_EQ(second.commands.size(), 2U * 7);
  EXPECT_EQ(second.commands.front().specialization.role, "head-9-rows-0");
  // The second pass starts at head 9, whose columns begin at 9 × 72 = 648.
  EXPECT_EQ(second.commands.front().arguments, (std::vector<std::uint32_t>{24, 9 * 72}));
  // The last head of a pass is staged right below 0x50000 + 9 × 3456.
  std::uint32_t staging_end = 0;
  for (const Allocation& allocation : schedule.allocations) {
    // Staging from phases before the gather is excluded, so only the gather's passes are measured.
    if (allocation.kind.is_staging() && allocation.live_from >= phases) {
      staging_end = std::max(staging_end, allocation.address + allocation.size);
    }
  }
  // Each pass's staging is packed contiguously from 0x50000, one 3456-byte slice per head.
  EXPECT_EQ(staging_end, 0x50000U + 9 * 3456);
  expect_sound(schedule);
}

TEST(AttentionGather, RejectsWhatCannotBeGathered) {
  // Two heads over two 8-row query blocks give four tasks.
  auto good = plan_flash_attention(config(1, 16, 32, 2, 8, 16, 8));
  ASSERT_TRUE(good) << good.error().display();
  FlashAttentionPlan empty;
  FlashAttentionPlan missing_head = *good;
  missing_head.tasks.pop_back();
  FlashAttentionPlan crowded = *good;
  // Putting every task on tile 0 leaves too few distinct destination tiles when the schedule has
  // one tile.
  for (AttentionTaskPlacement& task : crowded.tasks) {
    task.tile = 0;
  }
  FlashAttentionPlan wide;
  // One head slice of 64 rows × 512 columns × 2 bytes is 65536 bytes.
  wide.head_dimension = 512;
  wide.tasks.push_back({.query_rows = 64, .output = 5});
  const std::vector<MemoryArena> data{{0xc0000, 0xe8000}};
  struct Case {
    const FlashAttentionPlan* plan;
    std::vector<MemoryArena> arenas;
    std::uint16_t tile_count;
    bool live_window_data;
    CompileError error;
  };
  const std::string bad_input = "attention output gather requires tasks and an aligned SRAM arena";
  // Cases: no tasks, no arena, a misaligned arena start, an arena inside the window, tasks past a
  // 2-tile schedule, live window data, a missing head, crowded tasks and an oversized head slice.
  const Case cases[] = {
      {&empty, data, 8, false, CompileError::graph(bad_input)},
      {&*good, {}, 8, false, CompileError::graph(bad_input)},
      {&*good, {{0xc0004, 0xe8000}}, 8, false, CompileError::graph(bad_input)},
      {&*good,
       {{0x50000, 0x58000}},
       8,
       false,
       CompileError::graph("attention arenas must not overlap the exchange window")},
      {&*good, data, 2, false,
       CompileError::graph("attention tile 2 is outside the schedule's 2 tiles")},
      {&*good, data, 8, true,
       CompileError::memory(
           "attention staging would overwrite live data in the exchange window on tile 2")},
      {&missing_head, data, 8, false,
       CompileError::graph("attention output has incomplete head coverage")},
      {&crowded, data, 1, false,
       CompileError::graph("attention output needs more row-shard destination tiles")},
      {&wide, data, 1, false,
       CompileError::graph(
           "one attention head row shard is 65536 bytes, larger than the exchange window")},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = c.tile_count;
    if (c.live_window_data) {
      // Window data on tile 2 that is live for the whole program blocks the staging the gather
      // needs there.
      schedule.allocations.push_back({2, 2, 0x50000, 0x20, 0, OPEN_END, AllocationKind::home()});
    }
    const auto output =
        append_flash_attention_to_a16_row_shards_in_arenas(schedule, *c.plan, c.arenas);
    ASSERT_FALSE(output) << c.error.message;
    EXPECT_EQ(output.error(), c.error);
  }
}

// Remapping adds a constant to every tensor ID in the tasks, the K/V blocks, the allocations and
// the kernel commands.
TEST(AttentionRemap, ShiftsEveryTensorAndReportsOverflow) {
  auto plan = plan_flash_attention(config(1, 8, 16, 1, 8, 8, 2));
  ASSERT_TRUE(plan) << plan.error().display();
  FlashAttentionPlan shifted = *plan;
  // The copy is remapped so that it can be compared with the original plan.
  ASSERT_TRUE(remap_attention_tensors(shifted, 10));
  EXPECT_EQ(shifted.tasks.front().query, plan->tasks.front().query + 10);
  EXPECT_EQ(shifted.key_values.front().value_tensor, plan->key_values.front().value_tensor + 10);
  for (std::size_t i = 0; i < plan->schedule.allocations.size(); ++i) {
    EXPECT_EQ(shifted.schedule.allocations[i].tensor, plan->schedule.allocations[i].tensor + 10);
  }
  const KernelCommand& command = compute_at(shifted.schedule, 1).commands.front();
  const KernelCommand& original = compute_at(plan->schedule, 1).commands.front();
  EXPECT_EQ(command.output, original.output + 10);
  EXPECT_EQ(command.inputs[1], original.inputs[1] + 10);
  // Adding the largest TensorId to IDs that are already shifted cannot be represented, so an error
  // is returned instead of a wrapped value.
  EXPECT_EQ(remap_attention_tensors(shifted, ~TensorId{0}).error(),
            CompileError::graph("attention tensor ID overflow"));
}

}  // namespace
}  // namespace vesk::compiler::attention
