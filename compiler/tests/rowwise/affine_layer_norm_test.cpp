/*
 * Checks FP16 affine layer norm planning: plan_affine_layer_norm_f16 builds a whole plan from a
 * configuration, and the append functions add the same steps to an existing schedule. Each plan
 * has an exchange phase that sends the affine rows from one owner tile to the tiles that need
 * them, followed by a compute phase with one command per row shard. Errors cover bad
 * configuration, too few tiles, ranges, the exchange window and epsilon. A rejected append leaves
 * the schedule unchanged, except that a failed output allocation is checked only by adding no
 * phase.
 */
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "row_test_support.hpp"

namespace vesk::compiler::rowwise {
namespace {

// The bit pattern of 1e-6f, passed in the epsilon_bits field.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6f);

// 729 rows in blocks of 12 give 60 full shards and one of 9. Each row is 1152 × 2 = 2304 bytes.
AffineLayerNormConfig encoder_norm() {
  return {.rows = 729,
          .columns = 1152,
          .row_block_dimension = 12,
          .tile_count = 1472,
          .data_base = 0xa0000,
          .data_limit = 0xe8000,
          .epsilon_bits = EPSILON};
}

TEST(PlanAffineLayerNorm, PlacesTheAffineRowsOnTheLightestTileAndOutputsAboveTheInputs) {
  const auto plan = plan_affine_layer_norm_f16(encoder_norm());
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->input.size(), 61U);
  // The last shard is on tile 60, starts at row 720, holds 9 rows and is tensor 60 at the range
  // base.
  EXPECT_EQ(plan->input[60], (RowShardPlacement{60, 720, 9, 1152, 60, 0xa0000}));

  // Tile 60 holds the 9-row shard, the fewest resident bytes; the rows sit at its range's top.
  const std::uint32_t row_bytes = 1152 * 2;
  // Two affine rows, tensors 61 and 62, are stacked at the range's top: 0xe8000 - 4608 and 0xe8000
  // - 2304.
  EXPECT_EQ(plan->affine,
            (std::vector<RowShardPlacement>{{60, 0, 1, 1152, 61, 0xe8000 - 2 * row_bytes},
                                            {60, 1, 1, 1152, 62, 0xe8000 - row_bytes}}));
  ASSERT_EQ(plan->schedule.phases.size(), 2U);
  const ExchangePhase& exchange = exchange_at(plan->schedule, 0);
  // 120 = 2 rows × the 60 tiles other than the owner, each transfer sending one 2304-byte row from
  // tile 60.
  EXPECT_EQ(exchange.transfers.size(), 120U);
  for (const Transfer& transfer : exchange.transfers) {
    EXPECT_EQ(transfer.source_tile, 60);
    EXPECT_EQ(transfer.bytes, row_bytes);
  }
  const ComputePhase& compute = compute_at(plan->schedule, 1);
  EXPECT_EQ(compute.op, 1U);
  ASSERT_EQ(compute.commands.size(), 61U);
  for (std::size_t s = 0; s < 61; ++s) {
    const RowShardPlacement& input = plan->input[s];
    const RowShardPlacement& output = plan->output[s];
    // Each output sits directly above its input. For shard 60 that is 0xa0000 + 9 × 2304 =
    // 0xa5100.
    EXPECT_EQ(output.address, input.address + std::uint32_t{input.rows} * 1152 * 2);
    // Output tensors are numbered from 63, after the two affine tensors.
    EXPECT_EQ(output.tensor, 63 + s);
    const KernelCommand& command = compute.commands[s];
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{input.tensor, 61}));
    // 1e-6 × 2^30 = 1073.7.
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{input.rows, 1152, 1074}));
    EXPECT_EQ(command.specialization,
              (SpecializationKey{"layer_norm_affine_f16", {input.rows, 1152}, 6, "normalize", 8}));
  }
  EXPECT_EQ(compute.commands[60].metadata,
            (std::map<std::string, std::string>{{"label", "affine LayerNorm"},
                                                {"row_start", "720"},
                                                {"rows", "9"},
                                                {"columns", "1152"}}));
  // Planning the same configuration twice gives an equal plan.
  EXPECT_EQ(plan_affine_layer_norm_f16(encoder_norm()), plan);
}

TEST(PlanAffineLayerNorm, RejectsConfigurationsTilesAndRangesThatCannotHoldTheShards) {
  const CompileError invalid = CompileError::graph(
      "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and "
      "aligned SRAM");
  struct Case {
    const char* name;
    AffineLayerNormConfig config;
    CompileError error;
  };
  const auto with = [](auto change) { return changed(encoder_norm(), change); };
  // Shard 0 is 12 × 2304 = 0x6c00 bytes. With limit 0xa6bff it ends one byte past the range, and
  // from base 0x4a000 it ends at 0x50c00, inside the window.
  const std::array cases = {
      Case{"no rows", with([](auto& c) { c.rows = 0; }), invalid},
      Case{"columns of 8", with([](auto& c) { c.columns = 8; }), invalid},
      Case{"no row block", with([](auto& c) { c.row_block_dimension = 0; }), invalid},
      Case{"no tiles", with([](auto& c) { c.tile_count = 0; }), invalid},
      Case{"misaligned base", with([](auto& c) { c.data_base = 0xa0004; }), invalid},
      Case{"empty range", with([](auto& c) { c.data_limit = c.data_base; }), invalid},
      Case{"one tile short", with([](auto& c) { c.tile_count = 60; }),
           CompileError::graph("FP16 affine layer norm needs 61 tiles for its row shards but only "
                               "60 are available")},
      Case{"shard larger than the range", with([](auto& c) { c.data_limit = 0xa6bff; }),
           CompileError::memory("FP16 affine layer norm shard 0 exceeds 0xa6bff")},
      // Found by fuzzing: shards over the exchange window met the staged affine rows.
      Case{"shard reaching into the exchange window", with([](auto& c) { c.data_base = 0x4a000; }),
           CompileError::memory("FP16 affine layer norm shard 0 meets the exchange window "
                                "[0x50000, 0x58000)")},
      Case{"shard inside the exchange window", with([](auto& c) { c.data_base = 0x57000; }),
           CompileError::memory("FP16 affine layer norm shard 0 meets the exchange window "
                                "[0x50000, 0x58000)")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_affine_layer_norm_f16(c.config).error(), c.error) << c.name;
  }
  // Shards that end where the window starts, or start where it ends, plan and validate.
  for (const std::uint32_t base : {0x49400U, 0x58000U}) {
    const auto plan = plan_affine_layer_norm_f16(with([&](auto& c) { c.data_base = base; }));
    ASSERT_TRUE(plan) << std::hex << base;
    EXPECT_TRUE(plan->schedule.validate_allocations()) << std::hex << base;
    EXPECT_TRUE(plan->schedule.check_dataflow())
        << plan->schedule.check_dataflow().error().display();
  }
  // As many shards as tiles is enough.
  EXPECT_TRUE(plan_affine_layer_norm_f16(with([](auto& c) { c.tile_count = 61; })));
}

// An epsilon is accepted only if epsilon × 2^30, rounded, is at least 1 and below 2^20. 2^-10
// gives exactly 2^20 and is refused, while 2^-11 gives 2^19 and is accepted. Zero, negative, NaN
// and infinity are all refused.
TEST(AppendAffineLayerNorm, AcceptsOnlyEpsilonsThatRoundToOneToBelowTwoToTheTwentyUnits) {
  // One shard on tile 0: 4 rows of 16 columns, tensor 1 at 0x90000.
  const std::vector<RowShardPlacement> input = {{0, 0, 4, 16, 1, 0x90000}};
  const CompileError incompatible = CompileError::graph(
      "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  struct Case {
    float epsilon;
    bool accepted;
  };
  const std::array cases = {
      Case{0.0F, false},
      Case{-1e-6F, false},
      Case{std::numeric_limits<float>::quiet_NaN(), false},
      Case{std::numeric_limits<float>::infinity(), false},
      Case{std::ldexp(1.0F, -10), false},
      Case{std::ldexp(1.0F, -32), false},  // 0.25 units rounds to 0
      Case{std::ldexp(1.0F, -31), true},   // 0.5 units rounds away from zero, to 1
      Case{std::ldexp(1.0F, -11), true},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_holding(1, input);
    const auto appended = append_affine_layer_norm_f16(
        schedule, input, {0xa0000, 0xb0000, std::bit_cast<std::uint32_t>(c.epsilon)});
    EXPECT_EQ(appended.has_value(), c.accepted) << c.epsilon;
    if (c.accepted) {
      expect_sound_and_lowered(schedule);
    } else {
      EXPECT_EQ(appended.error(), incompatible) << c.epsilon;
      EXPECT_EQ(schedule, schedule_holding(1, input)) << "a rejected input changes nothing";
    }
  }
}

TEST(AppendAffineLayerNorm, RejectsShardsAndRangesItCannotNormalise) {
  const CompileError incompatible = CompileError::graph(
      "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  const RowShardPlacement shard{0, 0, 4, 16, 1, 0x90000};
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config;
  };
  const AppendAffineLayerNormConfig config{0xa0000, 0xb0000, EPSILON};
  // Shards need a shared column count divisible by 16 and aligned addresses, and the base must be
  // aligned as well. Every breach gives the same incompatible error.
  const std::array cases = {
      Case{"no shards", {}, config},
      Case{"columns of 24", {changed(shard, [](auto& s) { s.columns = 24; })}, config},
      Case{"mixed columns", {shard, changed(shard, [](auto& s) { s.columns = 32; })}, config},
      Case{"misaligned shard", {changed(shard, [](auto& s) { s.address = 0x90004; })}, config},
      Case{"misaligned base", {shard}, {0xa0004, 0xb0000, EPSILON}},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_holding(2, std::vector{shard});
    EXPECT_EQ(append_affine_layer_norm_f16(schedule, c.input, c.config).error(), incompatible)
        << c.name;
    EXPECT_EQ(schedule, schedule_holding(2, std::vector{shard})) << c.name;
  }
  // Like every row-wise planner, the step names a shard tile outside the schedule.
  Schedule schedule = schedule_holding(2, std::vector{shard});
  // A tile outside the schedule gets its own graph error rather than the incompatible text, and
  // the schedule stays as it was.
  EXPECT_EQ(append_affine_layer_norm_f16(
                schedule, std::vector{shard, changed(shard, [](auto& s) { s.tile = 2; })}, config)
                .error(),
            CompileError::graph("layer norm input shard tile 2 is outside the schedule's 2 tiles"));
  EXPECT_EQ(schedule, schedule_holding(2, std::vector{shard}));
  // The single range is also the policy's arena, so the policy rejects an empty one first.
  EXPECT_EQ(append_affine_layer_norm_f16(schedule, std::vector{shard}, {0xa0000, 0xa0000, EPSILON})
                .error(),
            CompileError::memory("invalid tile-memory policy"));
  // A contiguous policy with no resident arena fails in the same way as an empty range.
  MemoryPolicy no_resident = MemoryPolicy::contiguous(0xa0000, 0xb0000);
  no_resident.resident.clear();
  EXPECT_EQ(append_affine_layer_norm_f16_with_memory_policy(schedule, std::vector{shard}, config,
                                                            no_resident)
                .error(),
            CompileError::memory("invalid tile-memory policy"));
}

TEST(AppendAffineLayerNorm, ShardsSharingATileReadOneStagedCopyOfTheAffineRows) {
  // Tile 0 holds more bytes in the resident range, so tile 1 owns the rows; tile 0's two shards
  // read one received copy.
  const std::vector<RowShardPlacement> input = {
      {0, 0, 4, 64, 1, 0xa0000}, {1, 4, 4, 64, 2, 0xa0000}, {0, 8, 4, 64, 3, 0xa0200}};
  Schedule schedule = schedule_holding(2, input);
  schedule.phases = {ExchangePhase{}, ComputePhase{1, {}}};
  // The affine rows go to the top of the arena [0xa0000, 0xd0000), not of the configured range.
  // Each row is 64 × 2 = 128 bytes, so affine[0] lands at 0xd0000 - 256.
  const auto appended = append_affine_layer_norm_f16_in_arenas(
      schedule, input, {0xa0000, 0xc0000, EPSILON}, std::vector<MemoryArena>{{0xa0000, 0xd0000}});
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(appended->affine[0], (RowShardPlacement{1, 0, 1, 64, 4, 0xd0000 - 256}));
  const ExchangePhase& exchange = exchange_at(schedule, 2);
  // Tile 0 holds 2 × 512 bytes against tile 1's 512, so tile 1 owns the rows. Tile 0 receives one
  // transfer per affine row, not one per shard.
  EXPECT_EQ(exchange.transfers, (std::vector<Transfer>{{1, 0, 4, 128}, {1, 0, 5, 128}}));
  // The two staged copies follow the five allocations already held. They sit 128 bytes apart from
  // the window base and are live from the exchange phase up to phase 3.
  const std::vector<Allocation> staging(schedule.allocations.begin() + 5,
                                        schedule.allocations.begin() + 7);
  EXPECT_EQ(staging, (std::vector<Allocation>{
                         {4, 0, 0x50000, 128, 2, 3, AllocationKind::exchange_staging(2)},
                         {5, 0, 0x50080, 128, 2, 3, AllocationKind::exchange_staging(2)}}));
  // Outputs are placed from the compute phase on, in the transient range, above the inputs.
  EXPECT_EQ(appended->output[0].address, 0xa0400U);
  EXPECT_EQ(appended->output[1].address, 0xa0200U);
  EXPECT_EQ(appended->output[2].address, 0xa0600U);
  EXPECT_EQ(compute_at(schedule, 3).op, 3U);
  expect_sound_and_lowered(schedule);
}

TEST(AppendAffineLayerNorm, ShardsOnTheOwnerTileLeaveTheExchangePhaseEmpty) {
  const std::vector<RowShardPlacement> input = {{3, 0, 4, 16, 1, 0x90000},
                                                {3, 4, 4, 16, 2, 0x90080}};
  Schedule schedule = schedule_holding(4, input);
  const auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xb0000, EPSILON});
  ASSERT_TRUE(appended) << appended.error().display();
  ASSERT_EQ(schedule.phases.size(), 2U);
  // Both shards sit on tile 3, which owns the rows, so nothing is sent, yet both phases are still
  // added.
  EXPECT_TRUE(exchange_at(schedule, 0).transfers.empty());
  EXPECT_EQ(compute_at(schedule, 1).commands.size(), 2U);
  expect_sound_and_lowered(schedule);
}

// Found by fuzzing: received affine rows of more than 8192 columns ran past the exchange window
// into the data above it. Rows that fill it exactly, or that no other tile receives, still plan.
TEST(AppendAffineLayerNorm, ReceivesOnlyAffineRowsThatFitTheExchangeWindow) {
  const AppendAffineLayerNormConfig config{0xa0000, 0xe8000, EPSILON};
  const auto shards = [](std::uint16_t columns, TileId second_tile) {
    return std::vector<RowShardPlacement>{{0, 0, 1, columns, 1, 0x58000},
                                          {second_tile, 1, 1, columns, 2, 0x60000}};
  };
  Schedule schedule = schedule_holding(2, shards(8208, 1));
  // Two rows of 8208 × 2 bytes total 32832, more than the window's 0x8000 = 32768. At 8192 columns
  // they fill it exactly.
  EXPECT_EQ(
      append_affine_layer_norm_f16(schedule, shards(8208, 1), config).error(),
      CompileError::graph("FP16 affine layer norm rows of 32832 bytes exceed the exchange window"));
  EXPECT_EQ(schedule, schedule_holding(2, shards(8208, 1)));
  // With second_tile 0 both shards share the owner tile, so oversized rows are never received and
  // the plan still succeeds.
  for (const auto& input : {shards(8192, 1), shards(8208, 0)}) {
    Schedule fits = schedule_holding(2, input);
    const auto appended = append_affine_layer_norm_f16(fits, input, config);
    ASSERT_TRUE(appended) << appended.error().display();
    expect_sound_and_lowered(fits);
  }
}

TEST(AppendAffineLayerNorm, AFailedOutputAllocationAddsNoPhase) {
  const std::vector<RowShardPlacement> input = {{0, 0, 4, 16, 1, 0x90000}};
  Schedule schedule = schedule_holding(1, input);
  // The 64 bytes of affine rows fill the range, so no output fits.
  const auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xa0040, EPSILON});
  // Each output needs 4 rows × 16 columns × 2 bytes = 128 bytes.
  EXPECT_EQ(appended.error(), CompileError::memory("no arena can hold a 128-byte SRAM allocation"));
  // The allocation fails before any phase is appended.
  EXPECT_TRUE(schedule.phases.empty());
}

}  // namespace
}  // namespace vesk::compiler::rowwise
