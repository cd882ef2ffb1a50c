/*
 * Tests two planners on hand-made row shards. The first is the row-sharded residual add, which
 * pairs each destination shard with a source shard covering its rows, stages remote sources into
 * the destination tile's exchange window, and adds in place. The second is the fused residual-add
 * LayerNorm, which instead requires colocated pairs of equal shape. Each test builds shards, gives
 * them a schedule through schedule_holding, and appends. It then checks transfers, staging
 * allocations and kernel commands, and whether the schedule validates and lowers. Refused calls
 * must leave the schedule equal to its state before the call.
 */
#include "vesk/compiler/rowwise/residual_add.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>

#include "row_test_support.hpp"

namespace vesk::compiler::rowwise {
namespace {

// The layer norm configurations carry epsilon as the raw bit pattern of the FP32 value 1e-6.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6f);

TEST(RowShardedAdd, PairsByRowsStagesRemoteSourcesAndAddsInPlace) {
  // Sources listed in another order than the destinations; the one for rows 4..8 is remote.
  const std::vector<RowShardPlacement> destination = {{0, 0, 4, 16, 0, 0x90000},
                                                      {1, 4, 4, 16, 1, 0x90000}};
  // Fields are tile, row_start, rows, columns, tensor, address. Rows 4..8 come as tensor 3 from
  // tile 2 to destination tensor 1 on tile 1. Tensor 2 shares tile 0 with destination 0 and sits
  // at 0x90080, just past that destination's 128 bytes.
  const std::vector<RowShardPlacement> source = {{2, 4, 4, 16, 3, 0x90000},
                                                 {0, 0, 4, 16, 2, 0x90080}};
  std::vector<RowShardPlacement> all = destination;
  all.insert(all.end(), source.begin(), source.end());
  Schedule schedule = schedule_holding(3, all);
  // The prior phases push the new exchange to index 2 and the add to index 3.
  schedule.phases = {ExchangePhase{}, ComputePhase{1, {}}};

  const auto output = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_TRUE(output) << output.error().display();
  // The add works in place, so the returned shards are the destinations themselves.
  EXPECT_EQ(*output, destination);
  // One transfer, from tile 2 to tile 1, of tensor 3's 4 × 16 × 2 = 128 bytes; the colocated pair
  // moves nothing.
  EXPECT_EQ(exchange_at(schedule, 2).transfers, (std::vector<Transfer>{{2, 1, 3, 128}}));
  // The copy sits at the window base on tile 1, from exchange phase 2 to the add's phase 3.
  EXPECT_EQ(schedule.allocations.back(),
            (Allocation{3, 1, 0x50000, 128, 2, 3, AllocationKind::exchange_staging(2)}));
  // Only that staging allocation is added, because the add writes into the destination's existing
  // storage.
  EXPECT_EQ(schedule.allocations.size(), all.size() + 1);
  const ComputePhase& compute = compute_at(schedule, 3);
  EXPECT_EQ(compute.op, 3U);
  ASSERT_EQ(compute.commands.size(), 2U);
  const KernelCommand& add = compute.commands[1];
  EXPECT_EQ(add.tile, 1);
  EXPECT_EQ(add.output, 1U);
  EXPECT_EQ(add.inputs, (std::vector<TensorId>{1, 3}));
  // The first argument counts 4-byte units: 128 / 4 = 32. It is followed by 32 / 6 = 5 and 32 % 6
  // = 2. The huge case below splits the same way.
  EXPECT_EQ(add.arguments, (std::vector<std::uint32_t>{32, 5, 2}));
  EXPECT_EQ(add.specialization,
            (SpecializationKey{"add_f16", {4, 16}, 6, "row-sharded-residual", 4}));
  EXPECT_EQ(add.metadata, (std::map<std::string, std::string>{{"label", "row-sharded residual add"},
                                                              {"row_start", "4"},
                                                              {"rows", "4"},
                                                              {"columns", "16"}}));
  expect_sound_and_lowered(schedule);
}

TEST(RowShardedAdd, StacksSeveralRemoteSourcesOfOneTileInItsWindow) {
  // Two destination shards on tile 0, both fed from tile 1: 20-byte copies at 0x50000 and at the
  // next 32-byte boundary.
  const std::vector<RowShardPlacement> destination = {{0, 0, 1, 10, 0, 0x90000},
                                                      {0, 1, 1, 10, 1, 0x90020}};
  // Each 1 × 10 shard is 20 bytes; the destinations are on tile 0 and the sources on tile 1.
  const std::vector<RowShardPlacement> source = {{1, 0, 1, 10, 2, 0x90000},
                                                 {1, 1, 1, 10, 3, 0x90020}};
  std::vector<RowShardPlacement> all = destination;
  all.insert(all.end(), source.begin(), source.end());
  Schedule schedule = schedule_holding(2, all);
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source));
  // The allocations past the first four are the ones the add appended.
  const std::vector<Allocation> staging(schedule.allocations.begin() + 4,
                                        schedule.allocations.end());
  // 20 bytes round up to 32, so the second copy starts at 0x50020. Both copies live in phases 0 to
  // 1, since no phase preceded them.
  EXPECT_EQ(staging, (std::vector<Allocation>{
                         {2, 0, 0x50000, 20, 0, 1, AllocationKind::exchange_staging(0)},
                         {3, 0, 0x50020, 20, 0, 1, AllocationKind::exchange_staging(0)}}));
  expect_sound_and_lowered(schedule);
}

TEST(RowShardedAdd, DestinationsOfOneTileSharingARemoteSourceReadOneStagedCopy) {
  // Both destinations on tile 0 cover rows 0..4, so both pair with the first such source; sending
  // tensor 2 to tile 0 twice in one phase would be refused.
  const std::vector<RowShardPlacement> destination = {{0, 0, 4, 16, 0, 0x90000},
                                                      {0, 0, 4, 16, 1, 0x90080}};
  // Tensor 3 repeats tensor 2's rows and is never read.
  const std::vector<RowShardPlacement> source = {{1, 0, 4, 16, 2, 0x90000},
                                                 {1, 0, 4, 16, 3, 0x90080}};
  std::vector<RowShardPlacement> all = destination;
  all.insert(all.end(), source.begin(), source.end());
  Schedule schedule = schedule_holding(2, all);
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source));
  // One transfer serves both adds, and both commands read the single staged copy of tensor 2.
  EXPECT_EQ(exchange_at(schedule, 0).transfers, (std::vector<Transfer>{{1, 0, 2, 128}}));
  EXPECT_EQ(
      std::vector<Allocation>(schedule.allocations.begin() + 4, schedule.allocations.end()),
      (std::vector<Allocation>{{2, 0, 0x50000, 128, 0, 1, AllocationKind::exchange_staging(0)}}));
  const ComputePhase& compute = compute_at(schedule, 1);
  ASSERT_EQ(compute.commands.size(), 2U);
  EXPECT_EQ(compute.commands[0].inputs, (std::vector<TensorId>{0, 2}));
  EXPECT_EQ(compute.commands[1].inputs, (std::vector<TensorId>{1, 2}));
  expect_sound_and_lowered(schedule);
}

TEST(RowShardedAdd, StagingPlannersRefuseLiveDataInTheExchangeWindow) {
  // Tensor 9 stays live in the window on tile 0, where the add and the layer norm would stage.
  const std::vector<RowShardPlacement> destination = {{0, 0, 4, 16, 0, 0x90000}};
  const std::vector<RowShardPlacement> source = {{1, 0, 4, 16, 1, 0x90000}};
  Schedule schedule = schedule_holding(2, std::vector{destination[0], source[0]});
  // Tensor 9 occupies the window base on tile 0 with no end, so any staging there would collide
  // with it.
  schedule.allocations.push_back({9, 0, 0x50000, 64, 0, OPEN_END, AllocationKind::home()});
  // A snapshot, so the test can show that both refusals leave the schedule exactly as it was.
  const Schedule before = schedule;
  EXPECT_EQ(append_add_f16_row_shards_in_place(schedule, destination, source).error(),
            CompileError::memory(
                "residual add staging would overwrite live data in the exchange window on tile 0"));
  // The layer norm over the source shard is refused for the same window on tile 0, with its own
  // message.
  const AppendAffineLayerNormConfig config{0xa0000, 0xb0000, std::bit_cast<std::uint32_t>(1e-6f)};
  EXPECT_EQ(append_affine_layer_norm_f16(schedule, source, config).error(),
            CompileError::memory(
                "layer norm staging would overwrite live data in the exchange window on tile 0"));
  EXPECT_EQ(schedule, before);
}

TEST(RowShardedAdd, RemoteSourcesMustFitTheWindowColocatedOnesNeverMove) {
  const CompileError too_large =
      CompileError::graph("row-sharded add source exceeds the exchange window");
  // 8 rows of 2048 columns are exactly the 0x8000 bytes of the window.
  // Such a copy is more than one transfer moves, so the schedule is sound but does not lower.
  const std::vector<RowShardPlacement> window_sized = {{0, 0, 8, 2048, 0, 0x90000}};
  const std::vector<RowShardPlacement> remote = {{1, 0, 8, 2048, 1, 0x90000}};
  Schedule schedule = schedule_holding(2, window_sized);
  EXPECT_TRUE(append_add_f16_row_shards_in_place(schedule, window_sized, remote));
  // The schedule still validates: a copy that exactly fills the window overlaps nothing.
  EXPECT_TRUE(schedule.validate_allocations());

  // Nine rows make 9 × 2048 × 2 = 36864 bytes, past the 0x8000 window.
  const std::vector<RowShardPlacement> larger = {{0, 0, 9, 2048, 0, 0x90000}};
  const std::vector<RowShardPlacement> larger_remote = {{1, 0, 9, 2048, 1, 0x90000}};
  const std::vector<RowShardPlacement> larger_local = {{0, 0, 9, 2048, 1, 0xa0000}};
  EXPECT_EQ(append_add_f16_row_shards_in_place(schedule, larger, larger_remote).error(), too_large);
  // The same 9 rows on tile 0 are added without staging, so the window limit does not apply.
  EXPECT_TRUE(append_add_f16_row_shards_in_place(schedule, larger, larger_local));
  // Two successful appends of an exchange and a compute phase each; the refused call between them
  // added none.
  EXPECT_EQ(schedule.phases.size(), 4U);

  // A colocated shard whose bytes pass 32 bits is still added where it lies; its units do fit.
  const std::vector<RowShardPlacement> huge = {{0, 0, 65535, 65534, 0, 0x90000}};
  const std::vector<RowShardPlacement> huge_local = {{0, 0, 65535, 65534, 1, 0x90000}};
  const std::vector<RowShardPlacement> huge_remote = {{1, 0, 65535, 65534, 1, 0x90000}};
  // Two tiles and no held shards.
  Schedule unbounded = schedule_holding(2, std::vector<RowShardPlacement>{});
  ASSERT_TRUE(append_add_f16_row_shards_in_place(unbounded, huge, huge_local));
  // 2147385345 / 6 = 357897557, remainder 3.
  EXPECT_EQ(compute_at(unbounded, 1).commands.at(0).arguments,
            (std::vector<std::uint32_t>{2147385345, 357897557, 3}));
  EXPECT_EQ(append_add_f16_row_shards_in_place(unbounded, huge, huge_remote).error(), too_large);

  // Two remote sources of 0x4010 bytes each: the second would end beyond the window.
  const std::vector<RowShardPlacement> halves = {{0, 0, 1, 8200, 0, 0x90000},
                                                 {0, 1, 1, 8200, 1, 0x94020}};
  // Each 1 × 8200 shard is 16400 = 0x4010 bytes. The first copy ends at 0x4010; the second starts
  // at the next 32-byte boundary, 0x4020, and would end at 0x8030, past 0x8000.
  const std::vector<RowShardPlacement> remote_halves = {{1, 0, 1, 8200, 2, 0x90000},
                                                        {1, 1, 1, 8200, 3, 0x94020}};
  Schedule stacked = schedule_holding(2, halves);
  EXPECT_EQ(append_add_f16_row_shards_in_place(stacked, halves, remote_halves).error(), too_large);
  // Refusing the second copy also appends no phase for the first.
  EXPECT_TRUE(stacked.phases.empty());
}

TEST(RowShardedAdd, ARemoteSourceBeyondOneTransferIsPlannedAndLeftToLoweringToRefuse) {
  // 8 rows of 1040 columns: 16640 bytes, within the window but above the 16592 bytes that one
  // exchange transfer moves.
  const std::vector<RowShardPlacement> destination = {{0, 0, 8, 1040, 0, 0x90000}};
  const std::vector<RowShardPlacement> source = {{1, 0, 8, 1040, 1, 0x90000}};
  std::vector<RowShardPlacement> all = destination;
  all.insert(all.end(), source.begin(), source.end());
  Schedule schedule = schedule_holding(2, all);
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source));
  EXPECT_TRUE(schedule.validate_allocations());
  EXPECT_TRUE(schedule.check_dataflow()) << schedule.check_dataflow().error().display();
  // Planning, allocation checks and dataflow all accept the copy. Only lowering to tile programs
  // enforces the per-transfer limit, and it fails with an Exchange error.
  const auto programs = schedule.lower_tile_programs(exchange::Topology::kelda());
  ASSERT_FALSE(programs);
  EXPECT_EQ(programs.error().kind, CompileError::Kind::Exchange) << programs.error().display();
}

TEST(RowShardedAdd, RejectsInputsItCannotPair) {
  // A 4 × 16 shard at rows 0..4 on tile 0; each case alters a copy of it.
  const RowShardPlacement shard{0, 0, 4, 16, 0, 0x90000};
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    CompileError error;
  };
  const CompileError unmatched =
      CompileError::graph("row-sharded add requires matching non-empty inputs");
  const CompileError columns =
      CompileError::graph("row-sharded add inputs have incompatible columns");
  // A source for rows 4..8 cannot pair with destination rows 0..4. 18 columns differ from 16. 15
  // columns match but are still refused as incompatible. Tiles 5 and 2 are past the 2-tile
  // schedule.
  const std::array cases = {
      Case{"empty", {}, {}, unmatched},
      Case{"lengths differ", {shard}, {shard, shard}, unmatched},
      Case{"no source for the rows",
           {shard},
           {changed(shard, [](auto& s) { s.row_start = 4; })},
           CompileError::graph("row-sharded add source is missing")},
      Case{"other columns", {shard}, {changed(shard, [](auto& s) { s.columns = 18; })}, columns},
      Case{"odd columns",
           {changed(shard, [](auto& s) { s.columns = 15; })},
           {changed(shard, [](auto& s) { s.columns = 15; })},
           columns},
      Case{"destination tile outside",
           {changed(shard, [](auto& s) { s.tile = 5; })},
           {shard},
           CompileError::graph(
               "row-sharded add destination tile 5 is outside the schedule's 2 tiles")},
      Case{"source tile outside",
           {shard},
           {changed(shard, [](auto& s) { s.tile = 2; })},
           CompileError::graph("row-sharded add source tile 2 is outside the schedule's 2 tiles")},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_holding(2, std::vector{shard});
    EXPECT_EQ(append_add_f16_row_shards_in_place(schedule, c.destination, c.source).error(),
              c.error)
        << c.name;
    // A refused call leaves the schedule equal to a freshly built one.
    EXPECT_EQ(schedule, schedule_holding(2, std::vector{shard})) << c.name;
  }
}

TEST(FusedResidualLayerNorm, AddsColocatedShardsInsideTheNormalisation) {
  // Right shards listed in another order; both pairs are colocated.
  const std::vector<RowShardPlacement> residual = {{0, 0, 8, 64, 0, 0xa0000},
                                                   {1, 8, 8, 64, 1, 0xa0000}};
  // Right shards pair by tile and rows: tensor 2 with residual 0 on tile 0, and tensor 3 with
  // residual 1 on tile 1. So the add operands need no transfer.
  const std::vector<RowShardPlacement> right = {{1, 8, 8, 64, 3, 0xa1000},
                                                {0, 0, 8, 64, 2, 0xa1000}};
  std::vector<RowShardPlacement> all = residual;
  all.insert(all.end(), right.begin(), right.end());
  Schedule schedule = schedule_holding(2, all);
  // The affine storage comes from a contiguous region with the same bounds as the config.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0xb0000, 0xe8000);
  const auto appended = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, residual, right, {0xb0000, 0xe8000, EPSILON}, policy);
  ASSERT_TRUE(appended) << appended.error().display();
  ASSERT_EQ(appended->output.size(), 2U);
  EXPECT_EQ(exchange_at(schedule, 0).transfers.size(), 2U);  // the affine rows only
  const ComputePhase& compute = compute_at(schedule, 1);
  ASSERT_EQ(compute.commands.size(), 2U);
  const TensorId affine = appended->affine[0].tensor;
  // The inputs are the residual shard, its matching right shard, and affine[0]'s tensor, which
  // both commands share.
  EXPECT_EQ(compute.commands[0].inputs, (std::vector<TensorId>{0, 2, affine}));
  EXPECT_EQ(compute.commands[1].inputs, (std::vector<TensorId>{1, 3, affine}));
  EXPECT_EQ(compute.commands[1].specialization,
            (SpecializationKey{"add_layer_norm_affine_f16", {8, 64}, 6, "add-and-normalize", 8}));
  EXPECT_EQ(compute.commands[1].metadata.at("label"), "fused residual add and LayerNorm");
  expect_sound_and_lowered(schedule);
}

TEST(FusedResidualLayerNorm, PairsEachResidualShardWithARightShardOfItsWidth) {
  // Right shard 2 has the residual shards' tile and rows but half their width; the kernel reads
  // a right operand of the residual's shape, so both residual shards take right shard 3.
  const std::vector<RowShardPlacement> residual = {{0, 0, 8, 64, 0, 0xa0000},
                                                   {0, 0, 8, 64, 1, 0xa0400}};
  // Right tensor 2 is 32 columns wide, so it is passed over. The third input below, tensor 4, is
  // the next id after the four held shards.
  const std::vector<RowShardPlacement> right = {{0, 0, 8, 32, 2, 0xa0800},
                                                {0, 0, 8, 64, 3, 0xa1000}};
  std::vector<RowShardPlacement> all = residual;
  all.insert(all.end(), right.begin(), right.end());
  Schedule schedule = schedule_holding(1, all);
  const auto appended = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, residual, right, {0xb0000, 0xe8000, EPSILON},
      MemoryPolicy::contiguous(0xb0000, 0xe8000));
  ASSERT_TRUE(appended) << appended.error().display();
  const ComputePhase& compute = compute_at(schedule, 1);
  ASSERT_EQ(compute.commands.size(), 2U);
  EXPECT_EQ(compute.commands[0].inputs, (std::vector<TensorId>{0, 3, 4}));
  EXPECT_EQ(compute.commands[1].inputs, (std::vector<TensorId>{1, 3, 4}));
  expect_sound_and_lowered(schedule);
}

TEST(FusedResidualLayerNorm, RejectsOperandsThatAreNotColocatedShardForShard) {
  const RowShardPlacement residual{0, 0, 8, 64, 0, 0xa0000};
  // This right shard matches the residual on tile, rows and columns; each entry of rights breaks
  // one of these.
  const RowShardPlacement colocated{0, 0, 8, 64, 1, 0xa1000};
  const auto right_with = [&](auto change) { return std::vector{changed(colocated, change)}; };
  const CompileError error =
      CompileError::graph("fused residual LayerNorm requires matching colocated row shards");
  // Empty, another tile, half the rows, half the columns: each gives the same colocation error.
  const std::array rights = {
      std::vector<RowShardPlacement>{},
      right_with([](auto& s) { s.tile = 1; }),
      right_with([](auto& s) { s.rows = 4; }),
      right_with([](auto& s) { s.columns = 32; }),
  };
  // Tile 2 is past the 2-tile schedule, which is reported with its own message rather than the
  // colocation error.
  const std::vector<RowShardPlacement> outside = {{2, 0, 8, 64, 1, 0xa1000}};
  Schedule schedule = schedule_holding(2, std::vector{residual});
  EXPECT_EQ(append_add_affine_layer_norm_f16_with_memory_policy(
                schedule, std::vector{residual}, outside, {0xb0000, 0xe8000, EPSILON},
                MemoryPolicy::contiguous(0xb0000, 0xe8000))
                .error(),
            CompileError::graph("residual right shard tile 2 is outside the schedule's 2 tiles"));
  for (const auto& right : rights) {
    Schedule schedule = schedule_holding(2, std::vector{residual});
    EXPECT_EQ(append_add_affine_layer_norm_f16_with_memory_policy(
                  schedule, std::vector{residual}, right, {0xb0000, 0xe8000, EPSILON},
                  MemoryPolicy::contiguous(0xb0000, 0xe8000))
                  .error(),
              error);
    // A refused call leaves the schedule as it was built.
    EXPECT_EQ(schedule, schedule_holding(2, std::vector{residual}));
  }
}

}  // namespace
}  // namespace vesk::compiler::rowwise
