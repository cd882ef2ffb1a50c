/*
 * Tests for append_bias_f16_c16, which gives each column of C16 output blocks one bias stored on a
 * tile already holding a block of that column. It appends an exchange phase that sends each bias
 * to the other tiles reading it, then a compute phase with one add_bias_f16_c16 command per output
 * block. The holding helper builds a schedule whose allocations already hold the given blocks, and
 * expect_sound checks the result. The tests cover where bias homes and staged copies are placed,
 * how rows are encoded into kernel arguments, and requests that are rejected while the schedule is
 * left untouched.
 */
#include "vesk/compiler/gemm/bias.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "composition_test_support.hpp"

namespace vesk::compiler {
namespace {

using testing::expect_sound;
using testing::holding;

// Output blocks of 12 rows and 64 columns, each with its resident 1536-byte home at `address`.
BlockPlacement block(TensorId tensor, TileId tile, std::uint32_t address, std::uint16_t row,
                     std::uint16_t column) {
  // Start row and column follow from the block indices: block (1, 1) starts at row 12 and column
  // 64.
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .block_row = row,
          .block_column = column,
          .row_start = static_cast<std::uint16_t>(12 * row),
          .rows = 12,
          .column_start = static_cast<std::uint16_t>(64 * column),
          .columns = 64};
}

// Block (r, c) on tile 2r + c: the column's bias lives on tile c and is sent to tile 2 + c.
TEST(BiasF16C16, StoresOneBiasPerColumnAndSendsItToTheOtherRows) {
  // Blocks of row 0 sit on tiles 0 and 1, so those tiles own the biases of columns 0 and 1.
  const std::vector<BlockPlacement> output = {
      block(0, 0, 0xa0000, 0, 0), block(1, 1, 0xa0000, 0, 1), block(2, 2, 0xa0000, 1, 0),
      block(3, 3, 0xa0000, 1, 1)};
  Schedule schedule = holding<BlockPlacement>(output, 4);
  const auto biases = append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000);
  ASSERT_TRUE(biases.has_value()) << biases.error().display();

  // Each bias sits just above its owner's 1536-byte block: 0xa0000 + 0x600.
  const std::vector<BlockPlacement> expected = {{.tensor = 4,
                                                 .tile = 0,
                                                 .address = 0xa0600,
                                                 .block_row = 0,
                                                 .block_column = 0,
                                                 .row_start = 0,
                                                 .rows = 1,
                                                 .column_start = 0,
                                                 .columns = 64},
                                                {.tensor = 5,
                                                 .tile = 1,
                                                 .address = 0xa0600,
                                                 .block_row = 0,
                                                 .block_column = 1,
                                                 .row_start = 0,
                                                 .rows = 1,
                                                 .column_start = 64,
                                                 .columns = 64}};
  // Bias tensors are numbered after the four output tensors, so columns 0 and 1 get tensors 4 and
  // 5. Each bias is one row of 64 columns.
  EXPECT_EQ(*biases, expected);
  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto& exchange = std::get<ExchangePhase>(schedule.phases[0]);
  // Each transfer is 128 bytes, which is 64 f16 values. Only the row-1 tiles 2 and 3 need a copy.
  EXPECT_EQ(exchange.transfers, (std::vector<Transfer>{{0, 2, 4, 128}, {1, 3, 5, 128}}));
  const auto& compute = std::get<ComputePhase>(schedule.phases[1]);
  EXPECT_EQ(compute.op, 1u);
  ASSERT_EQ(compute.commands.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const KernelCommand& command = compute.commands[i];
    EXPECT_EQ(command.tile, output[i].tile);
    // Output i lies in column i % 2, so its bias is tensor 4 + i % 2.
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{output[i].tensor, 4 + i % 2}));
    // [rows, rows / 6 | (64 / 16) << 16, rows mod 6]
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{12, 0x40002, 0}));
    EXPECT_EQ(command.specialization.operation, "add_bias_f16_c16");
    EXPECT_EQ(command.metadata.at("column_start"), std::to_string(output[i].column_start));
  }
  // The staged copy on tile 2 starts at the exchange window's base and lives only from the
  // exchange phase to the compute phase that reads it.
  const Allocation staged{.tensor = 4,
                          .tile = 2,
                          .address = 0x50000,
                          .size = 128,
                          .live_from = 0,
                          .live_until = 1,
                          .kind = AllocationKind::exchange_staging(0)};
  EXPECT_EQ(schedule.allocations[6], staged);
  expect_sound(schedule);
}

// More blocks of one column than tiles: tile 1 holds rows 1 and 3 of column 0 (and tile 0 the
// owner and row 2). Tile 1 receives the bias once and both of its blocks read that copy.
TEST(BiasF16C16, SendsABiasOnceToATileHoldingSeveralBlocksOfItsColumn) {
  const std::vector<BlockPlacement> output = {
      block(0, 0, 0xa0000, 0, 0), block(1, 1, 0xa0000, 1, 0), block(2, 0, 0xa0600, 2, 0),
      block(3, 1, 0xa0600, 3, 0)};
  Schedule schedule = holding<BlockPlacement>(output, 2);
  const auto biases = append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000);
  ASSERT_TRUE(biases.has_value()) << biases.error().display();
  const auto& exchange = std::get<ExchangePhase>(schedule.phases[0]);
  // Tile 1 gets a single transfer although it holds two blocks of column 0. Tile 0 holds the
  // owner, so its row-2 block reads the home copy directly.
  EXPECT_EQ(exchange.transfers, (std::vector<Transfer>{{0, 1, 4, 128}}));
  EXPECT_EQ(std::get<ComputePhase>(schedule.phases[1]).commands.size(), 4u);
  expect_sound(schedule);
}

// Three columns owned by tile 0 and all read on tile 1: the staged copies are packed upwards
// from the window's base in 32-byte steps. With every block on its bias's tile nothing moves.
TEST(BiasF16C16, PacksStagedBiasesAndLeavesLocalBlocksInPlace) {
  const std::vector<BlockPlacement> output = {
      block(0, 0, 0xa0000, 0, 0), block(1, 0, 0xa0600, 0, 1), block(2, 0, 0xa0c00, 0, 2),
      block(3, 1, 0xa0000, 1, 0), block(4, 1, 0xa0600, 1, 1), block(5, 1, 0xa0c00, 1, 2)};
  Schedule schedule = holding<BlockPlacement>(output, 2);
  ASSERT_TRUE(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000).has_value());
  std::vector<std::uint32_t> staged;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_staging()) {
      staged.push_back(a.address);
    }
  }
  // Each staged copy takes 128 bytes, so the three copies on tile 1 start 0x80 apart.
  EXPECT_EQ(staged, (std::vector<std::uint32_t>{0x50000, 0x50080, 0x50100}));
  expect_sound(schedule);

  const std::vector<BlockPlacement> local = {block(0, 0, 0xa0000, 0, 0),
                                             block(1, 1, 0xa0000, 0, 1)};
  Schedule alone = holding<BlockPlacement>(local, 2);
  ASSERT_TRUE(append_bias_f16_c16(alone, local, 0xa0000, 0xe8000).has_value());
  // The exchange phase is still appended, even though it carries no transfers.
  EXPECT_TRUE(std::get<ExchangePhase>(alone.phases[0]).transfers.empty());
  expect_sound(alone);
}

TEST(BiasF16C16, ArgumentsSplitRowsOverSixWorkers) {
  BlockPlacement tall = block(0, 0, 0xa0000, 0, 0);
  // With 13 rows, 13 / 6 = 2 and 13 mod 6 = 1. The middle argument keeps 64 / 16 = 4 in its upper
  // half.
  tall.rows = 13;
  Schedule schedule = holding<BlockPlacement>(std::span(&tall, 1), 1);
  ASSERT_TRUE(append_bias_f16_c16(schedule, std::span(&tall, 1), 0xa0000, 0xe8000).has_value());
  EXPECT_EQ(std::get<ComputePhase>(schedule.phases[1]).commands[0].arguments,
            (std::vector<std::uint32_t>{13, 2 | 4 << 16, 1}));
}

TEST(BiasF16C16, RejectsMalformedRequestsBeforeChangingTheSchedule) {
  const std::string aligned =
      "C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
  BlockPlacement narrow = block(0, 0, 0xa0000, 0, 0);
  narrow.columns = 24;
  BlockPlacement empty = block(0, 0, 0xa0000, 0, 0);
  empty.columns = 0;
  const BlockPlacement outside = block(0, 4, 0xa0000, 0, 0);
  const BlockPlacement fine = block(0, 0, 0xa0000, 0, 0);
  struct Case {
    std::vector<BlockPlacement> output;
    std::uint32_t base;
    std::uint32_t limit;
    std::string message;
  };
  // In order, the cases are: no blocks; 24 columns, which is not a multiple of 16; zero columns; a
  // base that is not 32-byte aligned; an empty arena where base equals limit; and a tile outside
  // the schedule.
  const Case cases[] = {
      {{}, 0xa0000, 0xe8000, aligned},
      {{narrow}, 0xa0000, 0xe8000, aligned},
      {{empty}, 0xa0000, 0xe8000, aligned},
      {{fine}, 0xa0004, 0xe8000, aligned},
      {{fine}, 0xe8000, 0xe8000, aligned},
      {{outside}, 0xa0000, 0xe8000, "C16 output block tile 4 is outside the schedule's 4 tiles"},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 4;
    const auto biases = append_bias_f16_c16(schedule, c.output, c.base, c.limit);
    ASSERT_FALSE(biases.has_value());
    EXPECT_EQ(biases.error(), CompileError::graph(c.message));
    // Every rejection happens before anything is appended.
    EXPECT_TRUE(schedule.allocations.empty() && schedule.phases.empty());
  }
}

TEST(BiasF16C16, ReportsAMissingColumnAndAFullArena) {
  // Columns 0 and 2 are present but column 1 is not, so the column sequence has a gap.
  const std::vector<BlockPlacement> gap = {block(0, 0, 0xa0000, 0, 0), block(1, 1, 0xa0000, 0, 2)};
  Schedule schedule = holding<BlockPlacement>(gap, 2);
  EXPECT_EQ(append_bias_f16_c16(schedule, gap, 0xa0000, 0xe8000).error(),
            CompileError::graph("C16 output has a missing column block"));

  // The block fills the whole single arena, so its bias has no room.
  const BlockPlacement full = block(0, 0, 0xa0000, 0, 0);
  Schedule crowded = holding<BlockPlacement>(std::span(&full, 1), 1);
  // The limit ends exactly at the block's 0x600-byte end, so the bias cannot be placed.
  const auto biases = append_bias_f16_c16(crowded, std::span(&full, 1), 0xa0000, 0xa0600);
  ASSERT_FALSE(biases.has_value());
  EXPECT_EQ(biases.error().kind, CompileError::Kind::Memory);
  // On failure no phases are added, matching the malformed-request cases above.
  EXPECT_EQ(crowded.phases.size(), 0u);
}

// 65 columns each staged on tile 1 with 512 bytes: 64 fill the 32 KiB window exactly.
TEST(BiasF16C16, FailsWhenStagingOverflowsTheExchangeWindow) {
  // Each owner block has 256 columns, so its bias is 256 × 2 = 512 bytes.
  std::vector<BlockPlacement> output;
  for (std::uint16_t c = 0; c < 65; ++c) {
    BlockPlacement owner = block(c, 0, 0xa0000 + 0x3000u * c, 0, c);
    owner.columns = 256;
    owner.column_start = 256 * c;
    output.push_back(owner);
  }
  for (std::uint16_t c = 0; c < 65; ++c) {
    BlockPlacement reader = output[c];
    // Reader tensors are numbered from 65 and all sit on tile 1 in block row 1, so every column
    // needs its own staged copy on tile 1. 65 copies × 512 bytes exceed 32 KiB by one copy.
    reader.tensor = 65 + c;
    reader.tile = 1;
    reader.block_row = 1;
    output.push_back(reader);
  }
  Schedule schedule;
  schedule.tile_count = 2;
  EXPECT_EQ(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000).error(),
            CompileError::memory("C16 bias staging exhausts tile 1 exchange window"));
  EXPECT_EQ(schedule.phases.size(), 0u);
  // Dropping the last reader leaves 64 staged copies, which fill the window exactly and are still
  // accepted.
  output.pop_back();
  Schedule fits;
  fits.tile_count = 2;
  EXPECT_TRUE(append_bias_f16_c16(fits, output, 0xa0000, 0xe8000).has_value());
}

}  // namespace
}  // namespace vesk::compiler
