#include "vesk/compiler/gemm/a16_gemm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "composition_test_support.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"

namespace vesk::compiler {
namespace {

using rowwise::RowShardPlacement;
using testing::expect_sound;

template <class Placement>
Schedule holding(const std::vector<Placement>& placements, std::uint16_t tiles) {
  return testing::holding(std::span<const Placement>(placements), tiles);
}

TEST(PackA16ReblockCount, PacksRowsScaleAndPanels) {
  struct Case {
    std::uint16_t copy_rows;
    std::uint16_t columns;
    std::optional<std::int8_t> scale;
    Result<std::uint32_t> expected;
  };
  const auto error = [](const char* message) {
    return Result<std::uint32_t>(std::unexpected(CompileError::graph(message)));
  };
  const Case cases[] = {
      {64, 256, std::nullopt, 64 | 16u << 16},
      {64, 256, std::int8_t{-7}, 64 | 57u << 10 | 8u << 16},  // -7 & 0x3F = 57
      {1023, 16, std::nullopt, 1023 | 1u << 16},
      {1024, 16, std::nullopt, error("row reblocking supports copy counts below 1024")},
      {17, 80, std::int8_t{-4}, error("A16 reblocking requires columns divisible by 32")},
      {17, 24, std::nullopt, error("A16 reblocking requires columns divisible by 16")},
      {17, 0, std::nullopt, error("A16 reblocking requires columns divisible by 16")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_a16_reblock_count(c.copy_rows, c.columns, c.scale), c.expected)
        << c.copy_rows << " rows, " << c.columns << " columns";
  }
}

BlockedGemmConfig config(std::uint16_t rows, std::uint16_t row_block, std::uint16_t tiles,
                         GemmDataType data_type = GemmDataType::f16()) {
  return {.rows = rows,
          .inner_dimension = 128,
          .columns = 64,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = row_block,
          .tile_count = tiles,
          .data_base = 0xb0000,
          .data_limit = 0xe8000,
          .data_type = data_type,
          .retain_profile_metadata = false};
}

RowShardPlacement shard(TensorId tensor, TileId tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint32_t address = 0xa0000) {
  return {.tile = tile,
          .row_start = row_start,
          .rows = rows,
          .columns = 128,
          .tensor = tensor,
          .address = address};
}

BlockPlacement block(TensorId tensor, TileId tile, std::uint16_t row_start, std::uint16_t rows,
                     std::uint16_t column_start, std::uint32_t address = 0xa0000) {
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .block_row = 0,
          .block_column = static_cast<std::uint16_t>(column_start / 64),
          .row_start = row_start,
          .rows = rows,
          .column_start = column_start,
          .columns = 64};
}

std::vector<KernelCommand> placements(const Schedule& schedule, std::size_t phase) {
  return std::get<ComputePhase>(schedule.phases.at(phase)).commands;
}

TEST(A16Composition, RejectsBadRequestsBeforeChangingTheSchedule) {
  const std::vector<RowShardPlacement> shards = {shard(0, 0, 0, 24)};
  const std::vector<BlockPlacement> blocks = {block(0, 0, 0, 24, 0), block(1, 1, 0, 24, 64)};
  const std::vector<RowShardPlacement> stray = {shard(0, 5, 0, 24)};
  const std::vector<BlockPlacement> stray_block = {block(0, 2, 0, 24, 0)};
  const Schedule fresh = holding(shards, 2);
  const MemoryPolicy invalid{};

  Schedule schedule = fresh;
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input(schedule, shards,
                                                   config(24, 12, 2, GemmDataType::f32()))
                .error(),
            CompileError::graph("A16 composition requires an FP16 GEMM"));
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_blocks(schedule, blocks,
                                                    config(24, 12, 2, GemmDataType::f32()))
                .error(),
            CompileError::graph("A16 block composition requires an FP16 GEMM"));
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards,
                                                                      config(24, 12, 2), invalid)
                .error(),
            CompileError::memory("invalid tile-memory policy"));
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input(schedule, stray, config(24, 12, 2)).error(),
            CompileError::graph("A16 input shard tile 5 is outside the schedule's 2 tiles"));
  EXPECT_EQ(
      append_blocked_gemm_f16_with_a16_blocks(schedule, stray_block, config(24, 12, 2)).error(),
      CompileError::graph("A16 input block tile 2 is outside the schedule's 2 tiles"));
  EXPECT_EQ(schedule, fresh);
}

TEST(A16Composition, RejectsShardsOfTheWrongWidthOrMissingRows) {
  std::vector<RowShardPlacement> narrow = {shard(0, 0, 0, 24)};
  narrow[0].columns = 64;
  Schedule schedule = holding(narrow, 2);
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input(schedule, narrow, config(24, 12, 2)).error(),
            CompileError::graph("A16 input columns do not all match 128"));

  struct Case {
    std::vector<RowShardPlacement> shards;
    std::string message;
  };
  const Case cases[] = {
      // Rows 10 and 11 of the first row block have no source.
      {{shard(0, 0, 0, 10), shard(1, 1, 12, 12)},
       "GEMM row block 0..12 has only 10 A16 source rows"},
      // Overlapping shards supply 12 rows to the first block but only 10 distinct ones.
      {{shard(0, 0, 0, 10), shard(1, 1, 8, 2, 0xa4000), shard(2, 1, 12, 12)},
       "GEMM row block 0..12 has only 10 A16 source rows"},
      // Two full copies of the second block cover each row twice.
      {{shard(0, 0, 0, 12), shard(1, 1, 12, 12), shard(2, 0, 12, 12, 0xa4000)},
       "GEMM row block 12..24 has only 12 A16 source rows"},
  };
  for (const Case& c : cases) {
    Schedule input = holding(c.shards, 2);
    EXPECT_EQ(append_blocked_gemm_f16_with_a16_input(input, c.shards, config(24, 12, 2)).error(),
              CompileError::graph(c.message));
  }
}

// Every block's coverage is settled before any source row is addressed: an 18-row shard near the
// top of the address space covers the first row block (its second panel range lies beyond 32
// bits) and leaves the second row block short.
TEST(A16Composition, ReportsAShortfallBeforeAnUnaddressableSource) {
  const std::vector<RowShardPlacement> shards = {shard(0, 0, 0, 18, 0xffffff00)};
  Schedule schedule;
  schedule.tile_count = 2;
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_input(schedule, shards, config(24, 12, 2)).error(),
            CompileError::graph("GEMM row block 12..24 has only 6 A16 source rows"));
  EXPECT_TRUE(schedule.phases.empty());
}

// Shards that match the GEMM's row blocks are copied whole. Row block r is computed on tile r and
// its left blocks are stored on the other tile: shards there are read in place, shards on the
// compute tiles are sent.
TEST(A16Composition, ExactShardsAreCopiedWholeAndInPlaceWhereTheyLie) {
  struct Case {
    std::vector<RowShardPlacement> shards;
    std::size_t transfers;
  };
  const Case cases[] = {
      {{shard(0, 1, 0, 12), shard(1, 0, 12, 12)}, 0},
      {{shard(0, 0, 0, 12), shard(1, 1, 12, 12)}, 4},
  };
  for (const Case& c : cases) {
    Schedule schedule = holding(c.shards, 2);
    const auto appended =
        append_blocked_gemm_f16_with_a16_input(schedule, c.shards, config(24, 12, 2));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    const auto commands = placements(schedule, 1);
    ASSERT_EQ(commands.size(), 4u);  // 2 row blocks × 2 inner blocks
    for (const KernelCommand& command : commands) {
      EXPECT_EQ(command.specialization.operation, "copy_u64");
      // 12 rows × 64 columns × 2 bytes = 192 words of 8 bytes.
      EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{192, 32, 0}));
      EXPECT_EQ(command.metadata.at("label"), "place row-sharded GEMM input");
    }
    EXPECT_EQ(std::get<ExchangePhase>(schedule.phases[0]).transfers.size(), c.transfers);
    expect_sound(schedule);
  }
}

// Native FP8: exact blocks are quantised whole; blocks of other heights are reblocked row range
// by row range, fragments ordered by their first row in the left block.
TEST(A16Composition, BlocksFeedNativeFp8AndFollowTheirDestinationRows) {
  const std::vector<BlockPlacement> exact = {block(0, 0, 0, 12, 0), block(1, 1, 0, 12, 64),
                                             block(2, 1, 12, 12, 0, 0xa1000),
                                             block(3, 0, 12, 12, 64, 0xa1000)};
  Schedule schedule = holding(exact, 2);
  const auto appended = append_blocked_gemm_f16_with_a16_blocks(
      schedule, exact, config(24, 12, 2, GemmDataType::f8_f143(-4, -7)));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  for (const KernelCommand& command : placements(schedule, 1)) {
    EXPECT_EQ(command.specialization.operation, "quantize_a16_to_a32_f143");
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{12, 64, 252}));  // -4 as a byte
    EXPECT_EQ(command.specialization.alignment, 16u);
  }
  expect_sound(schedule);

  // Column 0 comes in rows [16, 24) listed before [0, 16); column 64 in one 24-row block.
  const std::vector<BlockPlacement> split = {block(0, 1, 16, 8, 0), block(1, 0, 0, 16, 0),
                                             block(2, 1, 0, 24, 64, 0xa1000)};
  Schedule uneven = holding(split, 2);
  const auto reblocked = append_blocked_gemm_f16_with_a16_blocks(uneven, split, config(24, 24, 2));
  ASSERT_TRUE(reblocked.has_value()) << reblocked.error().display();
  const auto commands = placements(uneven, 1);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].metadata.at("copy_rows"), "16");
  EXPECT_EQ(commands[1].metadata.at("copy_rows"), "8");
  EXPECT_EQ(commands[0].specialization.operation, "reblock_f16_a16_to_a16");
  // [pair(16 source rows, 24 block rows), pair(0, destination row 16), 8 rows of 4 panels]
  EXPECT_EQ(commands[1].arguments,
            (std::vector<std::uint32_t>{8 | 24u << 10, 0 | 16u << 10, 8 | 4u << 16}));
  EXPECT_EQ(commands[2].specialization.operation, "copy_u64");
  expect_sound(uneven);
  // The same request gives the same schedule and placements.
  Schedule again = holding(split, 2);
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_blocks(again, split, config(24, 24, 2)), reblocked);
  EXPECT_EQ(again, uneven);

  const std::vector<BlockPlacement> short_column = {block(0, 0, 0, 24, 0), block(1, 1, 0, 20, 64)};
  Schedule missing = holding(short_column, 2);
  EXPECT_EQ(
      append_blocked_gemm_f16_with_a16_blocks(missing, short_column, config(24, 24, 2)).error(),
      CompileError::graph("GEMM input block (0, 1) has only 20 source rows"));

  // Two copies of column 64 supply 48 rows for 24: each row counts once.
  const std::vector<BlockPlacement> twice = {block(0, 0, 0, 24, 0), block(1, 1, 0, 24, 64),
                                             block(2, 0, 0, 24, 64, 0xa1000)};
  Schedule doubled = holding(twice, 2);
  EXPECT_EQ(append_blocked_gemm_f16_with_a16_blocks(doubled, twice, config(24, 24, 2)).error(),
            CompileError::graph("GEMM input block (0, 1) has only 24 source rows"));
}

// A fragment is not cut to one exchange transfer: rows 0..40 of a 160-row shard span 3 panels of
// 160 rows and 40 more, 16640 bytes, more than the 16592 one transfer moves. The composition
// plans it; lowering refuses the transfer.
TEST(A16Composition, OversizedFragmentsArePlannedAndRefusedByLowering) {
  std::vector<RowShardPlacement> tall = {shard(0, 0, 0, 160)};
  tall[0].columns = 64;
  Schedule schedule = holding(tall, 2);
  BlockedGemmConfig narrow = config(160, 40, 2);
  narrow.inner_dimension = 64;
  const auto appended = append_blocked_gemm_f16_with_a16_input(schedule, tall, narrow);
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  const auto& transfers = std::get<ExchangePhase>(schedule.phases[0]).transfers;
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers[0].bytes, 16640u);
  EXPECT_TRUE(schedule.validate_allocations().has_value());
  EXPECT_TRUE(schedule.check_dataflow()) << schedule.check_dataflow().error().display();
  const auto programs = schedule.lower_tile_programs(exchange::Topology::kelda());
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(programs.error().kind, CompileError::Kind::Exchange);
}

}  // namespace
}  // namespace vesk::compiler
