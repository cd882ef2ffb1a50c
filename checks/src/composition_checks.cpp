// Checks of GEMMs composed into existing schedules: the packed reblock count, the resident tile
// rotation, GEMMs fed from row shards and from A16 blocks (FP16 and native FP8), and the C16 bias
// add.
#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/checks/composition_inputs.hpp"
#include "vesk/compiler/gemm/a16_gemm.hpp"
#include "vesk/compiler/gemm/appended_gemm.hpp"
#include "vesk/compiler/gemm/bias.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"
#include "vesk/exchange/limits.hpp"

namespace vesk::compiler::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_err;
using checks::expect_ok;
using rowwise::RowShardPlacement;

namespace {

// The block and inner-block sizes are fixed at 64 and the data range at [0xb0000, 0xe8000), above
// the 0xa0000 inputs most checks below use. Profile metadata is retained.
BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension,
                              std::uint16_t columns, std::uint16_t row_block_dimension,
                              std::uint16_t tile_count, GemmDataType data_type) {
  return {.rows = rows,
          .inner_dimension = inner_dimension,
          .columns = columns,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = row_block_dimension,
          .tile_count = tile_count,
          .data_base = 0xb0000,
          .data_limit = 0xe8000,
          .data_type = data_type,
          .retain_profile_metadata = true};
}

// The commands of every compute phase whose operation is `operation`.
std::vector<KernelCommand> commands_named(const Schedule& schedule, std::string_view operation) {
  // Copies of the matching commands, in phase order and then command order.
  std::vector<KernelCommand> found;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        if (command.specialization.operation == operation) {
          found.push_back(command);
        }
      }
    }
  }
  return found;
}

// Sums the "copy_rows" metadata of the commands, and an empty span gives 0. Every command must
// carry the entry. std::stoul throws on text that does not start with a number.
std::uint64_t copied_rows(std::span<const KernelCommand> commands) {
  std::uint64_t rows = 0;
  for (const KernelCommand& command : commands) {
    const auto entry = command.metadata.find("copy_rows");
    expect(entry != command.metadata.end(), "a \"copy_rows\" metadata entry on every placement");
    rows += std::stoul(entry->second);
  }
  return rows;
}

}  // namespace

VESK_CHECK(a16_reblock_count_encodes_full_column_span) {
  // 128 FP16 columns are 8 panels of 16. The expected value 0x80011 is 8 shifted left 16 plus 17
  // rows (0x11). For FP8, 128 columns are 4 groups of 32 and -4 & 0x3F is 0x3C. The expected
  // 0x4F011 equals 4 << 16 plus 0x3C << 10 plus 17.
  expect_eq(expect_ok(pack_a16_reblock_count(17, 128, std::nullopt), "FP16 count"), 0x80011u,
            "17 rows over 8 panels of 16 columns");
  expect_eq(expect_ok(pack_a16_reblock_count(17, 128, std::int8_t{-4}), "FP8 count"), 0x4F011u,
            "17 rows, scale -4 & 0x3F, 4 panels of 32 columns");
  // 80 / 32 is 2.5, so FP8 packing must fail rather than round.
  expect_err(pack_a16_reblock_count(17, 80, std::int8_t{-4}),
             "80 columns are not whole 32-column groups");
}

VESK_CHECK(appended_gemm_rotation_avoids_resident_tile_pressure) {
  // Tile 0 of the parent holds a 128-byte home allocation at 0xa0000 that never ends. The child
  // wants 64 bytes at that same address on tiles 0 and 1.
  Schedule parent;
  parent.tile_count = 4;
  parent.allocations.push_back({.tensor = 0,
                                .tile = 0,
                                .address = 0xa0000,
                                .size = 128,
                                .live_from = 0,
                                .live_until = OPEN_END,
                                .kind = AllocationKind::home()});
  const std::vector<BlockPlacement> child = {{.tensor = 1,
                                              .tile = 0,
                                              .address = 0xa0000,
                                              .block_row = 0,
                                              .block_column = 0,
                                              .row_start = 0,
                                              .rows = 1,
                                              .column_start = 0,
                                              .columns = 32},
                                             {.tensor = 2,
                                              .tile = 1,
                                              .address = 0xa0000,
                                              .block_row = 0,
                                              .block_column = 1,
                                              .row_start = 0,
                                              .rows = 1,
                                              .column_start = 32,
                                              .columns = 32}};
  const std::uint16_t rotation =
      choose_resident_tile_rotation_in_arenas(parent, child, GemmDataType::f16().element_bytes(),
                                              MemoryPolicy::contiguous(0xa0000, 0xe8000));
  // Adding the rotation modulo 4, rotation 0 leaves child tile 0 on tile 0, and rotation 3 moves
  // child tile 1 onto tile 0. So only 1 or 2 keeps the child off the loaded tile.
  expect(rotation != 0 && rotation != 3,
         fmt::format("a rotation keeping the child off loaded tile 0, found {}", rotation));
}

VESK_CHECK(distributed_a16_gemm_reblocks_mismatched_row_shards) {
  // Three shards of 10 rows (rows 0–29) against GEMM row blocks of 16 rows. Shard edges at 10 and
  // 20 miss the block edge at 16, so the input must be reblocked and not copied shard for shard.
  std::vector<RowShardPlacement> input;
  for (std::uint16_t a = 0; a < 3; ++a) {
    input.push_back({.tile = a,
                     .row_start = static_cast<std::uint16_t>(10 * a),
                     .rows = 10,
                     .columns = 64,
                     .tensor = a,
                     .address = 0xa0000});
  }
  const std::pair<GemmDataType, std::string_view> cases[] = {
      {GemmDataType::f16(), "reblock_f16_a16_to_a16"},
      {GemmDataType::f8_f143(-4, -7), "quantize_reblock_a16_to_a32_f143"},
  };
  for (const auto& [data_type, expected] : cases) {
    // A fresh schedule per data type keeps each case's phases and commands apart from the other's.
    Schedule schedule = input_schedule(4, input);
    const auto appended = expect_ok(append_blocked_gemm_f16_with_a16_input(
                                        schedule, input, gemm_config(30, 64, 64, 16, 4, data_type)),
                                    "append_blocked_gemm_f16_with_a16_input");
    const std::uint64_t output_rows =
        std::accumulate(appended.output.begin(), appended.output.end(), std::uint64_t{0},
                        [](std::uint64_t sum, const BlockPlacement& b) { return sum + b.rows; });
    expect_eq(output_rows, std::uint64_t{30}, "rows of the output blocks");
    const auto reblocks = commands_named(schedule, expected);
    expect(!reblocks.empty(), fmt::format("some \"{}\" commands", expected));
    for (const KernelCommand& command : reblocks) {
      expect_eq(command.arguments.size(), std::size_t{3}, "reblock arguments");
    }
    // The reblocks together must copy 30 rows, the total of the three shards. This only proves the
    // row count, not which rows were copied.
    expect_eq(copied_rows(reblocks), std::uint64_t{30}, "rows copied by the reblocks");
    expect_validates_and_lowers(schedule, expected);
  }
}

VESK_CHECK(distributed_a16_gemm_partitions_input_placement_across_exchange_windows) {
  // Eight 16 × 512 shards alternate between tiles 0 and 1. b / 2 stacks each tile's four shards
  // 0x4000 apart, and 16 × 512 × 2 bytes is exactly 0x4000, so each tile's shards are packed back
  // to back.
  std::vector<RowShardPlacement> input;
  for (std::uint16_t b = 0; b < 8; ++b) {
    input.push_back({.tile = static_cast<TileId>(b % 2),
                     .row_start = static_cast<std::uint16_t>(16 * b),
                     .rows = 16,
                     .columns = 512,
                     .tensor = b,
                     .address = 0xa0000 + std::uint32_t{b / 2u} * 0x4000});
  }
  Schedule schedule = input_schedule(2, input);
  expect_ok(append_blocked_gemm_f16_with_a16_input(
                schedule, input, gemm_config(128, 512, 64, 16, 2, GemmDataType::f16())),
            "append_blocked_gemm_f16_with_a16_input");
  // Every phase before the first GEMM compute phase counts as placement, so the first GEMM phase's
  // index equals the placement phase count.
  const auto first_gemm = std::ranges::find_if(schedule.phases, [](const Phase& phase) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    return compute && std::ranges::any_of(compute->commands, [](const KernelCommand& c) {
             return c.specialization.operation.starts_with("gemm_f16_");
           });
  });
  expect(first_gemm != schedule.phases.end(), "a GEMM compute phase");
  const auto placement_phases = static_cast<std::size_t>(first_gemm - schedule.phases.begin());
  expect(placement_phases > 2,
         fmt::format("more than 2 placement phases, found {}", placement_phases));
  std::size_t commands = 0;
  // The placement prefix must be made of exchange-then-compute pairs. More than two phases means
  // the placement took more than one pass through the exchange window.
  for (std::size_t p = 0; p + 1 < placement_phases; p += 2) {
    expect(std::holds_alternative<ExchangePhase>(schedule.phases[p]) &&
               std::holds_alternative<ComputePhase>(schedule.phases[p + 1]),
           fmt::format("phases {} and {} to be an exchange and a compute phase", p, p + 1));
    commands += std::get<ComputePhase>(schedule.phases[p + 1]).commands.size();
  }
  // 128 rows in 16-row blocks times 512 columns in 64-column blocks is 8 × 8 = 64 placement
  // commands.
  expect_eq(commands, std::size_t{(128 / 16) * 8}, "placement commands");
  // The highest staging end per (phase, tile).
  std::map<std::pair<std::uint64_t, TileId>, std::uint64_t> staging_end;
  for (const Allocation& allocation : schedule.allocations) {
    // For staging allocations, the kind's payload is compared with phase indices, so only staging
    // of placement phases is kept.
    if (allocation.kind.is_staging() && allocation.kind.payload < placement_phases) {
      auto& end = staging_end[{allocation.kind.payload, allocation.tile}];
      end = std::max(end, std::uint64_t{allocation.address} + allocation.size);
    }
  }
  for (const auto& [key, end] : staging_end) {
    expect(end <= exchange::EXCHANGE_WINDOW_BASE + exchange::EXCHANGE_WINDOW_BYTES,
           fmt::format("staging of phase {} on tile {} to end in the window, found 0x{:x}",
                       key.first, key.second, end));
  }
  expect_validates_and_lowers(schedule, "partitioned placement");
}

VESK_CHECK(distributed_a16_prelude_assigns_disjoint_staging_ranges) {
  std::vector<BlockPlacement> input;
  // The next free offset on each of the two tiles. It grows by 12 × 64 × 2 = 1536 bytes per block,
  // so a tile's blocks sit contiguously.
  std::uint32_t offset[2] = {0, 0};
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t c = 0; c < 3; ++c) {
      const std::uint16_t index = 3 * r + c;
      // 1 - index % 2 sends blocks 0, 2 and 4 to tile 1 and blocks 1, 3 and 5 to tile 0, so each
      // tile holds three blocks from both block rows.
      const auto tile = static_cast<TileId>(1 - index % 2);
      input.push_back({.tensor = index,
                       .tile = tile,
                       .address = 0xa0000 + offset[tile],
                       .block_row = r,
                       .block_column = c,
                       .row_start = static_cast<std::uint16_t>(12 * r),
                       .rows = 12,
                       .column_start = static_cast<std::uint16_t>(64 * c),
                       .columns = 64});
      offset[tile] += 1536;
    }
  }
  Schedule schedule = input_schedule(2, input);
  expect_ok(append_blocked_gemm_f16_with_a16_blocks(
                schedule, input, gemm_config(24, 192, 64, 12, 2, GemmDataType::f16())),
            "append_blocked_gemm_f16_with_a16_blocks");
  for (TileId tile = 0; tile < 2; ++tile) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const Allocation& allocation : schedule.allocations) {
      // Only staging of exchange phase 0 is compared, since the staging of later phases may reuse
      // the same addresses.
      if (allocation.tile == tile && allocation.kind == AllocationKind::exchange_staging(0)) {
        ranges.emplace_back(allocation.address,
                            std::uint64_t{allocation.address} + allocation.size);
      }
    }
    std::ranges::sort(ranges);
    // After sorting by start, each range must end at or before the next one begins. Touching ends
    // are allowed.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      expect(ranges[i - 1].second <= ranges[i].first,
             fmt::format("disjoint staging on tile {}: [0x{:x}, 0x{:x}) meets 0x{:x}", tile,
                         ranges[i - 1].first, ranges[i - 1].second, ranges[i].first));
    }
  }
  expect_validates_and_lowers(schedule, "block prelude");
}

VESK_CHECK(distributed_a16_blocks_feed_gemm_without_a_full_row_shard) {
  // A single 12 × 64 block on tile 1, with no full row shard of the input anywhere.
  const BlockPlacement source{.tensor = 0,
                              .tile = 1,
                              .address = 0xa0000,
                              .block_row = 0,
                              .block_column = 0,
                              .row_start = 0,
                              .rows = 12,
                              .column_start = 0,
                              .columns = 64};
  // std::span(&source, 1) views the one local block as a one-element input.
  Schedule schedule = input_schedule(2, std::span(&source, 1));
  const auto appended = expect_ok(
      append_blocked_gemm_f16_with_a16_blocks(schedule, std::span(&source, 1),
                                              gemm_config(12, 64, 64, 12, 2, GemmDataType::f16())),
      "append_blocked_gemm_f16_with_a16_blocks");
  expect_eq(appended.output.size(), std::size_t{1}, "output blocks");
  expect(schedule.phases.size() >= 2 && std::holds_alternative<ExchangePhase>(schedule.phases[0]) &&
             std::holds_alternative<ComputePhase>(schedule.phases[1]),
         "an exchange phase and a compute phase first");
  const auto& placement = std::get<ComputePhase>(schedule.phases[1]);
  expect_eq(placement.commands.size(), std::size_t{1}, "placement commands");
  // The placement command's output is the GEMM's left operand. Its home allocation must start
  // after phase 0 and must end, so it does not hold memory for the rest of the run.
  const TensorId placed_input = placement.commands[0].output;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == placed_input && allocation.kind.is_home()) {
      expect(allocation.live_from > 0 && allocation.live_until != OPEN_END,
             fmt::format("the placed left block to live for the GEMM only, found {}",
                         debug_string(allocation)));
    }
  }
  expect_validates_and_lowers(schedule, "single-block composition");
  // Once the output tensors' lifetimes are ended, every home allocation on the output's tile that
  // lies wholly within the output's rows × columns × 2 bytes must also end.
  expect_ok(
      rowwise::end_tensor_lifetimes(schedule, std::span<const BlockPlacement>(appended.output)),
      "end_tensor_lifetimes");
  for (const BlockPlacement& block : appended.output) {
    const std::uint64_t end =
        std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * 2;
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tile == block.tile && allocation.kind.is_home() &&
          allocation.address >= block.address &&
          allocation.address + std::uint64_t{allocation.size} <= end) {
        expect(allocation.live_until != OPEN_END,
               fmt::format("storage inside the ended output to end, found {}",
                           debug_string(allocation)));
      }
    }
  }
}

VESK_CHECK(distributed_native_fp8_input_reblocks_mismatched_row_fragments) {
  std::vector<BlockPlacement> input;
  // Three 16-row blocks on tiles 0–2 feed a GEMM with 12-row blocks. Cutting rows 0–47 at both the
  // 12-row and 16-row edges (12, 16, 24, 32, 36) gives 6 fragments. That is why the check expects
  // more placements than the 4 row blocks.
  for (std::uint16_t r = 0; r < 3; ++r) {
    input.push_back({.tensor = r,
                     .tile = r,
                     .address = 0xa0000,
                     .block_row = r,
                     .block_column = 0,
                     .row_start = static_cast<std::uint16_t>(16 * r),
                     .rows = 16,
                     .column_start = 0,
                     .columns = 64});
  }
  Schedule schedule = input_schedule(8, input);
  expect_ok(append_blocked_gemm_f16_with_a16_blocks(
                schedule, input, gemm_config(48, 64, 64, 12, 8, GemmDataType::f8_f143(-4, -7))),
            "append_blocked_gemm_f16_with_a16_blocks");
  expect(schedule.phases.size() > 1 && std::holds_alternative<ComputePhase>(schedule.phases[1]),
         "phase 1 to be a compute phase");
  const auto& commands = std::get<ComputePhase>(schedule.phases[1]).commands;
  expect(commands.size() > 4, fmt::format("more than 4 placements, found {}", commands.size()));
  for (const KernelCommand& command : commands) {
    expect_eq(command.specialization.operation, std::string("quantize_reblock_a16_to_a32_f143"),
              "placement operation");
  }
  // The fragments' copied rows must total all 48 input rows.
  expect_eq(copied_rows(commands), std::uint64_t{48}, "rows copied by the placements");
  expect_validates_and_lowers(schedule, "native FP8 placement");
}

VESK_CHECK(c16_bias_is_stored_once_per_column_block_and_shared_across_rows) {
  // Four 12 × 64 output blocks, two block rows by two block columns, on tiles 0–3.
  std::vector<BlockPlacement> output;
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (std::uint16_t c = 0; c < 2; ++c) {
      const std::uint16_t t = 2 * r + c;
      output.push_back({.tensor = t,
                        .tile = t,
                        .address = 0xa0000,
                        .block_row = r,
                        .block_column = c,
                        .row_start = static_cast<std::uint16_t>(12 * r),
                        .rows = 12,
                        .column_start = static_cast<std::uint16_t>(64 * c),
                        .columns = 64});
    }
  }
  Schedule schedule = input_schedule(4, output);
  const auto biases =
      expect_ok(append_bias_f16_c16(schedule, output, 0xa0000, 0xe8000), "append_bias_f16_c16");
  // One bias block per column block gives 2, not 4. That means the two block rows share each bias.
  expect_eq(biases.size(), std::size_t{2}, "bias blocks");
  // The input schedule starts with no phases, so the bias add must add exactly one exchange phase
  // and one compute phase. The exchange moves the 2 bias blocks, and the compute phase runs one
  // add per output block.
  expect(schedule.phases.size() == 2 && std::holds_alternative<ExchangePhase>(schedule.phases[0]) &&
             std::holds_alternative<ComputePhase>(schedule.phases[1]),
         "one exchange phase and one compute phase");
  expect_eq(std::get<ExchangePhase>(schedule.phases[0]).transfers.size(), std::size_t{2},
            "bias transfers");
  expect_eq(std::get<ComputePhase>(schedule.phases[1]).commands.size(), output.size(),
            "bias-add commands");
  expect_validates_and_lowers(schedule, "bias add");
}

}  // namespace vesk::compiler::tests
