/*
 * Tests the C16-to-A16 row reblocking planner and the blocked GeLU planner. Each test builds
 * source blocks by hand, gives them a schedule through schedule_holding, appends to that schedule,
 * and then checks the shards, phases, kernel commands and allocations that were added. c16_grid
 * lays out the block grids, and commands_on pulls one tile's commands back out for inspection.
 * Successful cases end with expect_sound_and_lowered. Rejection cases compare the returned
 * CompileError, and the GeLU ones also check that no phase was appended.
 */
#include "vesk/compiler/rowwise/c16_reblocking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "row_test_support.hpp"

namespace vesk::compiler::rowwise {
namespace {

// Blocks of `block_rows` × `block_columns` covering rows × columns, row-major (the last row of
// blocks may be shorter), block n held by tensor n on tile `tile_of(n)`, each at 0xa0000.
template <class TileOf>
std::vector<BlockPlacement> c16_grid(std::uint16_t rows, std::uint16_t columns,
                                     std::uint16_t block_rows, std::uint16_t block_columns,
                                     TileOf tile_of) {
  std::vector<BlockPlacement> blocks;
  // Row offsets advance by block_rows while block_row counts block rows, and columns work the same
  // way. So 729 rows in 92-row blocks give block rows starting at 0, 92, …, 644.
  for (std::uint16_t row = 0, block_row = 0; row < rows; row += block_rows, ++block_row) {
    for (std::uint16_t column = 0, block_column = 0; column < columns;
         column += block_columns, ++block_column) {
      // Each pass of the inner loop appends one block, so the size before the push is the index n
      // that names the block's tensor and picks its tile and address.
      const auto n = static_cast<std::uint16_t>(blocks.size());
      // Addresses step by 0x1000 per block, so block 3 sits at 0xa3000. Only rows are clipped at
      // the grid edge: the last of 729 rows in 92-row blocks holds 729 − 644 = 85 rows, while
      // columns always stay block_columns.
      blocks.push_back({.tensor = n,
                        .tile = tile_of(n),
                        .address = 0xa0000 + 0x1000U * n,
                        .block_row = block_row,
                        .block_column = block_column,
                        .row_start = row,
                        .rows = std::min<std::uint16_t>(block_rows, rows - row),
                        .column_start = column,
                        .columns = block_columns});
    }
  }
  return blocks;
}

// One arena, [0xb0000, 0xe8000), for shard outputs. It lies clear of the exchange window [0x50000,
// 0x58000) where copies are staged; an arena reaching into that window is rejected below.
const std::vector<MemoryArena> ARENAS = {{0xb0000, 0xe8000}};

// Collects every kernel command placed on `tile` across all compute phases, in phase order and
// then command order. The pointers refer into schedule.phases and stay valid only while those
// phases are left unchanged.
std::vector<const KernelCommand*> commands_on(const Schedule& schedule, TileId tile) {
  std::vector<const KernelCommand*> found;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        if (command.tile == tile) {
          found.push_back(&command);
        }
      }
    }
  }
  return found;
}

TEST(C16Reblocking, SplitsRowsIntoBalancedShardsAndCopiesRowsAcrossBlockBoundaries) {
  // 729 × 64 in blocks of 92 rows on tiles 64 to 71, gathered into shards of at most 12 rows.
  const auto blocks = c16_grid(729, 64, 92, 64, [](std::uint16_t n) { return TileId(64 + n); });
  // 72 tiles: shards take tiles 0 to 60 and the source blocks sit on 64 to 71.
  Schedule schedule = schedule_holding(72, blocks);
  const auto shards =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 64, 12, ARENAS);
  ASSERT_TRUE(shards) << shards.error().display();
  // At most 12 rows per shard needs ceil(729 / 12) = 61 shards. Since 61 × 12 = 732 is 3 rows too
  // many, the last 3 shards are one row shorter: 58 × 12 + 3 × 11 = 729.
  ASSERT_EQ(shards->size(), 61U);
  for (std::uint16_t i = 0; i < 61; ++i) {
    // 58 shards of 12 rows, then 3 of 11.
    const std::uint16_t row_start = i < 58 ? 12 * i : 696 + 11 * (i - 58);
    EXPECT_EQ((*shards)[i].tile, i);
    EXPECT_EQ((*shards)[i].row_start, row_start);
    EXPECT_EQ((*shards)[i].rows, i < 58 ? 12 : 11);
    // Shard tensors are numbered after the 8 source tensors 0 to 7.
    EXPECT_EQ((*shards)[i].tensor, 8U + i);
  }
  ASSERT_EQ(schedule.phases.size(), 2U);  // every shard's copies fit one window

  // Shard 7 (rows 84..96) takes rows 84..92 of block 0, then rows 92..96 of block 1.
  const RowShardPlacement& shard = (*shards)[7];
  const auto commands = commands_on(schedule, 7);
  ASSERT_EQ(commands.size(), 2U);
  // The first argument packs the source block's 92 rows with the shard's 12 rows at bit 10. The
  // second holds the fragment's row offset inside the shard at bit 10: 0 here, 8 for the second
  // fragment. The third packs the rows copied (8, then 4) with the four 16-column panels of 64
  // columns at bit 16. Fields at 10-bit spacing match the rejection of values of 1024 and above.
  EXPECT_EQ(commands[0]->arguments,
            (std::vector<std::uint32_t>{92 | (12 << 10), 0, 8 | (4 << 16)}));
  EXPECT_EQ(commands[1]->arguments,
            (std::vector<std::uint32_t>{92 | (12 << 10), 8 << 10, 4 | (4 << 16)}));
  // The key's dimensions are the source block rows, shard rows and panel count: the same 92, 12
  // and 4 packed into the arguments.
  EXPECT_EQ(commands[1]->specialization,
            (SpecializationKey{
                "reblock_f16_c16_to_a16", {92, 12, 4}, 1, "C16 to A16 row reblocking", 8}));
  // row_start and copy_rows describe the fragment (output rows 92..96), not the shard's own start
  // at 84.
  EXPECT_EQ(commands[1]->metadata,
            (std::map<std::string, std::string>{{"label", "reblock GEMM output rows"},
                                                {"row_start", "92"},
                                                {"column_start", "0"},
                                                {"copy_rows", "4"}}));
  // The first fragment: three whole panels of block 0 and 8 rows of the last, staged at the
  // window base; the second follows at the next 32-byte boundary.
  const TensorId source_alias = commands[0]->inputs[0];
  // In C16 layout each row of a 16-column FP16 panel takes 32 bytes. So the span from row 84 of
  // panel 0 to the end of row 91 of panel 3 is 3 × 92 × 32 + 8 × 32 = 9088 bytes.
  const std::uint32_t bytes = 3 * 92 * 32 + 8 * 32;
  const auto allocations_of = [&](TensorId tensor) {
    std::vector<Allocation> found;
    std::ranges::copy_if(schedule.allocations, std::back_inserter(found),
                         [&](const Allocation& a) { return a.tensor == tensor; });
    return found;
  };
  // The source alias starts at row 84 inside block 0's storage on tile 64 (0xa0000 + 84 × 32) and
  // lives through phases 0 to 2. Its staged copy occupies tile 7's window from the base during
  // phases 0 to 1.
  EXPECT_EQ(allocations_of(source_alias),
            (std::vector<Allocation>{
                {source_alias, 64, 0xa0000 + 84 * 32, bytes, 0, 2, AllocationKind::home_alias(0)},
                {source_alias, 7, 0x50000, bytes, 0, 1, AllocationKind::exchange_staging(0)}}));
  // 9088 is already a multiple of 32 (284 × 32), so the second fragment is staged exactly where
  // the first ends.
  EXPECT_EQ(allocations_of(commands[1]->inputs[0])[1].address, 0x50000 + bytes);
  // Each command writes through an alias of the shard tensor at the shard's address. It spans 12
  // rows × 64 columns × 2 bytes = 1536 bytes and is live in phases 1 to 2.
  EXPECT_EQ(allocations_of(commands[0]->output),
            (std::vector<Allocation>{{commands[0]->output, 7, shard.address, 12 * 64 * 2, 1, 2,
                                      AllocationKind::home_alias(shard.tensor)}}));
  // Every shard has a tile of its own, so shard 7's home is the arena base 0xb0000 on tile 7, open
  // from the compute phase onward.
  EXPECT_EQ(allocations_of(shard.tensor),
            (std::vector<Allocation>{
                {shard.tensor, 7, 0xb0000, 12 * 64 * 2, 1, OPEN_END, AllocationKind::home()}}));
  expect_sound_and_lowered(schedule);
}

TEST(C16Reblocking, LocalBlocksNeedNoTransfers) {
  // Each row of two 64-column blocks already sits on the tile of its shard.
  const auto blocks = c16_grid(24, 128, 12, 64, [](std::uint16_t n) { return TileId(n / 2); });
  Schedule schedule = schedule_holding(2, blocks);
  // With one compute phase already present, the planner appends at indices 1 and 2, which shows
  // that op follows the new phase's index.
  schedule.phases = {ComputePhase{0, {}}};
  const auto shards =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 128, 12, ARENAS);
  ASSERT_TRUE(shards) << shards.error().display();
  ASSERT_EQ(schedule.phases.size(), 3U);
  // The exchange phase is still appended, but it has nothing to move.
  EXPECT_TRUE(exchange_at(schedule, 1).transfers.empty());
  const ComputePhase& compute = compute_at(schedule, 2);
  EXPECT_EQ(compute.op, 2U);
  // One command per source block: two blocks for each of the two shards.
  ASSERT_EQ(compute.commands.size(), 4U);
  // The second block of a row lands in the destination panels of columns 64..128.
  const KernelCommand& second = compute.commands[1];
  const Allocation& output =
      *std::ranges::find(schedule.allocations, second.output, &Allocation::tensor);
  // The first block fills 4 panels of 12 rows × 32 bytes = 1536 bytes of shard 0. So columns
  // 64..128 start 64 × 12 × 2 bytes past the shard's address.
  EXPECT_EQ(output.address, (*shards)[0].address + 64 * 12 * 2);
  expect_sound_and_lowered(schedule);
}

TEST(C16Reblocking, ShardsWhoseCopiesOverflowTheWindowTakeSeveralPasses) {
  // One 16-row shard of 2048 columns on tile 0, from 32 blocks of 2048 bytes; block 5 is local.
  // A pass stages 16 remote blocks (0x8000 bytes); the local block travels with its neighbours.
  const auto blocks =
      c16_grid(16, 2048, 16, 64, [](std::uint16_t n) { return TileId(n == 5 ? 0 : n + 1); });
  Schedule schedule = schedule_holding(33, blocks);
  const auto shards =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 2048, 16, ARENAS);
  ASSERT_TRUE(shards) << shards.error().display();
  // Two passes, each of one exchange and one compute phase. The window holds 0x8000 / 2048 = 16
  // remote blocks, so the first pass covers blocks 0 to 16 (16 remote plus local block 5, 17
  // commands) and the second covers the remaining 15.
  ASSERT_EQ(schedule.phases.size(), 4U);
  EXPECT_EQ(exchange_at(schedule, 0).transfers.size(), 16U);
  EXPECT_EQ(compute_at(schedule, 1).commands.size(), 17U);
  EXPECT_EQ(exchange_at(schedule, 2).transfers.size(), 15U);
  EXPECT_EQ(compute_at(schedule, 3).commands.size(), 15U);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_staging()) {
      // Staged copies stay 32-byte aligned and end within the window, which stops at 0x58000.
      EXPECT_EQ(allocation.address % 32, 0U);
      EXPECT_LE(allocation.address + allocation.size, 0x58000U);
    }
  }
  expect_sound_and_lowered(schedule);
}

TEST(C16Reblocking, RejectsSourcesItCannotGather) {
  const auto on_tile_zero = [](std::uint16_t) { return TileId(0); };
  // This grid's four blocks sit on tiles 0 to 3 of the 8-tile schedule built for each case.
  const auto grid = c16_grid(24, 128, 12, 64, [](std::uint16_t n) { return TileId(n % 4); });
  const CompileError requirements = CompileError::graph(
      "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM");
  struct Case {
    const char* name;
    std::vector<BlockPlacement> source;
    std::uint16_t columns;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  // Blocks that cover no rows at all.
  std::vector<BlockPlacement> no_rows = grid;
  for (BlockPlacement& block : no_rows) {
    block.row_start = 0;
    block.rows = 0;
  }
  std::vector<BlockPlacement> outside = grid;
  // Tile 9 lies beyond the 8 tiles of the case schedules.
  outside[3].tile = 9;
  std::vector<BlockPlacement> missing = grid;
  // Dropping block 1 leaves columns 64..128 of rows 0..12 without a source.
  missing.erase(missing.begin() + 1);
  // A single 300 × 128 block moved to tile 1, so its rows must travel. One 300-row shard needs 300
  // × 128 × 2 = 76800 bytes, beyond the 0x8000 window.
  std::vector<BlockPlacement> tall_remote = c16_grid(300, 128, 300, 128, on_tile_zero);
  tall_remote[0].tile = 1;
  // 96 columns are not a whole number of 64-column blocks. The misaligned arena starts 4 bytes
  // past 0xb0000. The 0x4c000 arena reaches over the window at 0x50000. Row blocks of 2 give 24 /
  // 2 = 12 shards for only 8 tiles. 8-column blocks are half a panel. In the 32-bit case, 32809
  // rows in shards of at most 8192 need 5 shards, balanced so the first has 6562 rows, and 6562 ×
  // 65472 × 2 = 859254528 bytes. 1024-row blocks pass the per-shard limit.
  const std::array cases = {
      Case{"no blocks", {}, 128, 12, ARENAS, requirements},
      Case{"no columns", grid, 0, 12, ARENAS, requirements},
      Case{"96 columns", grid, 96, 12, ARENAS, requirements},
      Case{"no row block", grid, 128, 0, ARENAS, requirements},
      Case{"no arenas", grid, 128, 12, {}, requirements},
      Case{"misaligned arena", grid, 128, 12, {{0xb0004, 0xe8000}}, requirements},
      Case{"empty arena", grid, 128, 12, {{0xb0000, 0xb0000}}, requirements},
      Case{"no rows", no_rows, 128, 12, ARENAS, requirements},
      // Found by fuzzing: shards placed over the window met the copies staged there.
      Case{"an arena over the exchange window",
           grid,
           128,
           12,
           {{0x4c000, 0xe8000}},
           CompileError::graph("C16 row reblocking arenas must not overlap the exchange window")},
      Case{"block outside the schedule", outside, 128, 12, ARENAS,
           CompileError::graph("C16 source block tile 9 is outside the schedule's 8 tiles")},
      Case{"more shards than tiles", grid, 128, 2, ARENAS,
           CompileError::graph("C16 row reblocking needs more destination tiles")},
      Case{"a block missing", missing, 128, 12, ARENAS,
           CompileError::graph("C16 row shard 0..12 has incomplete source coverage")},
      // Shards are placed in row order: shard 0's gap is found before shard 8 lacks a tile.
      Case{"a block missing, more shards than tiles", missing, 128, 2, ARENAS,
           CompileError::graph("C16 row shard 0..2 has incomplete source coverage")},
      Case{"8-column blocks", c16_grid(12, 64, 12, 8, on_tile_zero), 64, 12, ARENAS,
           CompileError::graph(
               "C16 reblocking requires source blocks divisible into 16-column panels")},
      Case{"a remote fragment larger than the window", tall_remote, 128, 300, ARENAS,
           CompileError::graph(
               "C16 reblocking fragment of 76800 bytes exceeds the exchange window")},
      // 4091 panels apart of 32809 rows, plus the 6562 copied rows: beyond 32 bits as well; the
      // output shards it would need fit in no tile's SRAM, which is found first.
      Case{"a remote fragment beyond 32 bits",
           {{.tensor = 0,
             .tile = 5,
             .address = 0xa0000,
             .block_row = 0,
             .block_column = 0,
             .row_start = 0,
             .rows = 32809,
             .column_start = 0,
             .columns = 65472}},
           65472,
           8192,
           ARENAS,
           CompileError::memory("no arena can hold a 859254528-byte SRAM allocation")},
      Case{"1024-row blocks", c16_grid(1024, 64, 1024, 64, on_tile_zero), 64, 1024, ARENAS,
           CompileError::graph(
               "row reblocking supports per-shard dimensions and offsets below 1024")},
  };
  // Each case runs on a fresh 8-tile schedule holding its own source, so one case's appends cannot
  // affect the next.
  for (const Case& c : cases) {
    Schedule schedule = schedule_holding(8, c.source);
    EXPECT_EQ(append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, c.source, c.columns,
                                                               c.row_block, c.arenas)
                  .error(),
              c.error)
        << c.name;
  }
}

TEST(BlockedGelu, RewritesEveryBlockOnItsTileInOneComputePhase) {
  // Two 100 × 64 blocks at the same address, on tiles 0 and 1, as tensors 1 and 2.
  const std::vector<BlockPlacement> source = {{.tensor = 1,
                                               .tile = 0,
                                               .address = 0x90000,
                                               .block_row = 2,
                                               .block_column = 1,
                                               .row_start = 200,
                                               .rows = 100,
                                               .column_start = 64,
                                               .columns = 64},
                                              {.tensor = 2,
                                               .tile = 1,
                                               .address = 0x90000,
                                               .block_row = 2,
                                               .block_column = 2,
                                               .row_start = 200,
                                               .rows = 100,
                                               .column_start = 128,
                                               .columns = 64}};
  Schedule schedule = schedule_holding(2, source);
  // Tensor 0 held [0xa0000, 0xa4000) on tile 0 until phase 3; the new phase 3 may reuse it.
  schedule.allocations.push_back({0, 0, 0xa0000, 0x4000, 0, 3, AllocationKind::home()});
  // Three phases already exist, so the GeLU compute phase is appended at index 3 with op 3. With
  // every block on its own tile, no exchange phase is added.
  schedule.phases = {ExchangePhase{}, ComputePhase{1, {}}, ExchangePhase{}};
  const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
  ASSERT_TRUE(output) << output.error().display();
  BlockPlacement first = source[0];
  first.tensor = 3;
  first.address = 0xa0000;
  // The output keeps every field of its source block except two: tensor, now 3, and address, the
  // reused 0xa0000.
  EXPECT_EQ(output->front(), first);
  // 100 × 64 × 2 = 12800 bytes, open from phase 3, the same phase at which tensor 0's allocation
  // ends.
  EXPECT_EQ(schedule.allocations[3],
            (Allocation{3, 0, 0xa0000, 100 * 64 * 2, 3, OPEN_END, AllocationKind::home()}));
  ASSERT_EQ(schedule.phases.size(), 4U);
  const ComputePhase& compute = compute_at(schedule, 3);
  EXPECT_EQ(compute.op, 3U);
  ASSERT_EQ(compute.commands.size(), 2U);
  const KernelCommand& gelu = compute.commands[0];
  EXPECT_EQ(gelu.tile, 0);
  EXPECT_EQ(gelu.inputs, (std::vector<TensorId>{1, 1}));
  // The arguments are 100 rows; then 16 with 4 in the upper half (64 columns are four 16-column
  // panels); then 4.
  EXPECT_EQ(gelu.arguments, (std::vector<std::uint32_t>{100, 16 | (4 << 16), 4}));
  EXPECT_EQ(gelu.specialization,
            (SpecializationKey{"gelu_f16_c16_to_a16", {100, 64}, 6, "blocked-gelu", 8}));
  EXPECT_EQ(gelu.metadata,
            (std::map<std::string, std::string>{
                {"label", "blocked GeLU"}, {"row_start", "200"}, {"column_start", "64"}}));
  expect_sound_and_lowered(schedule);
}

TEST(BlockedGelu, RejectsBlocksAndArenasItCannotUse) {
  // A 4 × 64 block on tile 0 needs 4 × 64 × 2 = 512 bytes of output, the size the no-room case
  // cannot place.
  const BlockPlacement block{.tensor = 1,
                             .tile = 0,
                             .address = 0x90000,
                             .block_row = 0,
                             .block_column = 0,
                             .row_start = 0,
                             .rows = 4,
                             .column_start = 0,
                             .columns = 64};
  // Wraps a changed copy of `block` in a one-element source vector.
  const auto with = [&](auto change) { return std::vector{changed(block, change)}; };
  const CompileError alignment = CompileError::graph(
      "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM");
  struct Case {
    const char* name;
    std::vector<BlockPlacement> source;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  // 24 columns are not a whole number of 16-column panels. The empty arena ends before it starts.
  // The no-room arena holds 0x100 = 256 bytes, short of 512.
  const std::array cases = {
      Case{"no blocks", {}, ARENAS, alignment},
      Case{"no columns", with([](auto& b) { b.columns = 0; }), ARENAS, alignment},
      Case{"24 columns", with([](auto& b) { b.columns = 24; }), ARENAS, alignment},
      Case{"no arenas", {block}, {}, alignment},
      Case{"misaligned arena", {block}, {{0xb0001, 0xe8000}}, alignment},
      Case{"empty arena", {block}, {{0xb0000, 0xa0000}}, alignment},
      Case{"tile outside", with([](auto& b) { b.tile = 1; }), ARENAS,
           CompileError::graph("GeLU source block tile 1 is outside the schedule's 1 tiles")},
      Case{"no room",
           {block},
           {{0xb0000, 0xb0100}},
           CompileError::memory("no arena can hold a 512-byte SRAM allocation")},
  };
  for (const Case& c : cases) {
    // The schedule always holds the valid block and starts with no phases, so an empty phase list
    // afterwards shows that a refused call appended nothing.
    Schedule schedule = schedule_holding(1, std::vector{block});
    EXPECT_EQ(append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, c.source, c.arenas).error(),
              c.error)
        << c.name;
    EXPECT_TRUE(schedule.phases.empty()) << c.name;
  }
}

}  // namespace
}  // namespace vesk::compiler::rowwise
