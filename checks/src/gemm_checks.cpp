// Checks of the blocked GEMM family: row-block choice and tuning candidates, the plan's block
// geometry, element sizes and kernels per data type, its phase rhythm, and FP8 weights that are
// stored narrow and widened on the compute tile.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/checks/lowering_proof.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/gemm/f8_weight_scales.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/torv_memory_map.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_ok;

namespace {

// Bounds of the resident data region handed to every plan; the ownership check requires output
// addresses inside [DATA_BASE, DATA_LIMIT).
constexpr std::uint32_t DATA_BASE = 0xa0000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;
// Square problem sizes shared by the row-block and balancing checks; each is a multiple of 64, the
// block width those checks pass.
const std::vector<std::uint16_t> SQUARE_SIZES = {64, 128, 256, 1024, 1920, 2048, 2304, 4096};

// Fills a plan config for the given shape and blocking with the fixed data region; profile
// metadata is kept so the checks can read command labels and block coordinates.
BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner_dimension,
                              std::uint16_t columns, std::uint16_t block_dimension,
                              std::uint16_t inner_block_dimension,
                              std::uint16_t row_block_dimension, std::uint16_t tile_count,
                              GemmDataType data_type) {
  return {
      .rows = rows,
      .inner_dimension = inner_dimension,
      .columns = columns,
      .block_dimension = block_dimension,
      .inner_block_dimension = inner_block_dimension,
      .row_block_dimension = row_block_dimension,
      .tile_count = tile_count,
      .data_base = DATA_BASE,
      .data_limit = DATA_LIMIT,
      .data_type = data_type,
      .retain_profile_metadata = true,
  };
}

// Prefix test on a view; an empty prefix matches any text.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Visits the kernel commands of every compute phase in phase order; exchange phases are skipped.
template <class F>
void for_each_command(const Schedule& schedule, F&& visit) {
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        visit(command);
      }
    }
  }
}

// Every allocation sound; when `lower` is set, the schedule also lowers on the Kelda board.
void expect_sound(const Schedule& schedule, bool lower) {
  expect_ok(schedule.validate_allocations(), "validate_allocations");
  expect_ok(schedule.check_dataflow(), "check_dataflow");
  if (lower) {
    checks::expect_sound_lowering(schedule, "GEMM schedule");
    expect_ok(schedule.lower_tile_programs(exchange::Topology::kelda()), "lower_tile_programs");
  }
}

// The size of the first resident allocation of the block's tensor on its tile.
std::uint32_t home_size(const Schedule& schedule, const BlockPlacement& block) {
  // Matches tensor, tile and home kind together, so a staging copy of the same tensor on the same
  // tile is ignored.
  const auto found = std::ranges::find_if(schedule.allocations, [&](const Allocation& a) {
    return a.tensor == block.tensor && a.tile == block.tile && a.kind.is_home();
  });
  expect(found != schedule.allocations.end(),
         fmt::format("a Home allocation of {}", debug_string(block)));
  return found->size;
}

}  // namespace

VESK_CHECK(gemm_row_block_choice_respects_materialized_row_limit) {
  const auto data_type = GemmDataType::f16();
  // Same shape with and without a cap of 35 materialized rows: the free choice must exceed 35, so
  // the cap really binds, and the capped choice must still be one of the ordinary candidates.
  const auto unrestricted = choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, data_type);
  const auto constrained =
      choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, 1472, data_type, 35);
  expect(unrestricted.has_value() && constrained.has_value(), "both row-block choices");
  expect(*unrestricted > 35, fmt::format("the unrestricted choice {} above 35", *unrestricted));
  expect(*constrained <= 35, fmt::format("the constrained choice {} at most 35", *constrained));
  const auto candidates = gemm_row_block_candidates_for(1458, 64, 3456, 64, 1472, data_type);
  expect(std::ranges::find(candidates, *constrained) != candidates.end(),
         "the constrained choice among the candidates");
}

VESK_CHECK(gemm_tuning_candidates_are_feasible_and_layout_distinct) {
  for (const std::uint16_t d : SQUARE_SIZES) {
    const auto candidates = gemm_row_block_candidates(d, 32, d, 64, 1472);
    expect(!candidates.empty(), fmt::format("candidates for {}", d));
    // adjacent_find with greater_equal finds any value that is not below its successor, so end()
    // means the candidates are strictly ascending.
    expect(std::ranges::adjacent_find(candidates, std::greater_equal<>()) == candidates.end(),
           fmt::format("strictly ascending candidates for {}", d));
    std::set<std::uint32_t> shard_counts;
    for (const std::uint16_t c : candidates) {
      // Ceiling division gives the shard count for row block c, e.g. d = 1920 and c = 64 give 30;
      // distinct counts mean no two candidates produce the same layout.
      shard_counts.insert((d + c - 1U) / c);
    }
    expect_eq(shard_counts.size(), candidates.size(),
              fmt::format("distinct row-shard counts for {}", d));
    const auto chosen = choose_gemm_row_block(d, 32, d, 64, 1472);
    expect(chosen.has_value(), fmt::format("a row-block choice for {}", d));
    expect(std::ranges::find(candidates, *chosen) != candidates.end(),
           fmt::format("the choice for {} among its candidates", d));
  }
  // 65 is not a multiple of the 64-wide block, so no row block may be offered.
  expect(!choose_gemm_row_block(65, 32, 65, 64, 1472).has_value(),
         "no choice for 65 columns in blocks of 64");
}

VESK_CHECK(shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions) {
  const auto data_type = GemmDataType::f16_f8_weights(0);
  // The deep call raises the second and third arguments from 1152 and 64 to 4352 and 128; its row
  // block must be at least the shallow one.
  const auto shallow = choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, data_type);
  const auto deep = choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, 1472, data_type);
  expect(shallow.has_value() && deep.has_value(), "both shape-aware choices");
  expect(*deep >= *shallow,
         fmt::format("the deep choice {} at least the shallow {}", *deep, *shallow));
}

VESK_CHECK(blocked_f16_gemm_supports_rectangular_output_blocks) {
  // Worked geometry: 96 rows in row blocks of 24 give 4 shards and 128 columns in blocks of 32
  // give 4, so 16 output blocks of 24 × 32.
  const BlockedGemmPlan plan = expect_ok(
      plan_blocked_gemm(gemm_config(96, 128, 128, 32, 64, 24, 1472, GemmDataType::f16())), "plan");
  expect_eq(plan.output.size(), std::size_t{16}, "output blocks");
  for (const BlockPlacement& block : plan.output) {
    expect(block.rows == 24 && block.columns == 32,
           fmt::format("a 24 × 32 output block, found {}", debug_string(block)));
  }
  for_each_command(plan.schedule, [](const KernelCommand& command) {
    const auto& key = command.specialization;
    // The GEMM shape is [row block, inner block, column block] = [24, 64, 32]; copies are the only
    // other commands allowed.
    expect(key.operation == "copy_u64" || (starts_with(key.operation, "gemm_f16_") &&
                                           key.shape == std::vector<std::uint64_t>{24, 64, 32}),
           fmt::format("a copy or a [24, 64, 32] FP16 GEMM, found {}", key.operation));
  });
  expect_sound(plan.schedule, /*lower=*/true);
}

VESK_CHECK(blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels) {
  // Two plans identical except for data type, so their allocations can be compared index by index.
  const BlockedGemmPlan f32_plan = expect_ok(
      plan_blocked_gemm(gemm_config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f32())),
      "FP32 plan");
  const BlockedGemmPlan f16_plan = expect_ok(
      plan_blocked_gemm(gemm_config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f16())),
      "FP16 plan");
  const auto& wide = f32_plan.schedule.allocations;
  const auto& narrow = f16_plan.schedule.allocations;
  expect_eq(narrow.size(), wide.size(), "allocation count");
  for (std::size_t index = 0; index < wide.size(); ++index) {
    // Relies on both plans listing allocations in the same order; each FP16 size is exactly half
    // the FP32 one, e.g. 8192 against 16384 bytes for a 64 × 64 block.
    expect(narrow[index].tensor == wide[index].tensor && narrow[index].tile == wide[index].tile &&
               narrow[index].size * 2 == wide[index].size,
           fmt::format("allocation {} halved: {} against {}", index, debug_string(narrow[index]),
                       debug_string(wide[index])));
  }
  for_each_command(f16_plan.schedule, [](const KernelCommand& command) {
    const auto& operation = command.specialization.operation;
    expect(operation == "copy_u64" || starts_with(operation, "gemm_f16_"),
           fmt::format("a copy or an FP16 GEMM, found {}", operation));
  });
  expect_sound(f32_plan.schedule, /*lower=*/true);
  expect_sound(f16_plan.schedule, /*lower=*/true);
}

VESK_CHECK(native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs) {
  // FP8 with the two scale arguments -6 and -9; left and right blocks are stored at one byte per
  // element, outputs at two.
  const BlockedGemmPlan plan =
      expect_ok(plan_blocked_gemm(
                    gemm_config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f8_f143(-6, -9))),
                "plan");
  for (const auto* blocks : {&plan.left, &plan.right}) {
    for (const BlockPlacement& block : *blocks) {
      expect_eq(home_size(plan.schedule, block), std::uint32_t{block.rows} * block.columns,
                fmt::format("FP8 storage of {}", debug_string(block)));
    }
  }
  for (const BlockPlacement& block : plan.output) {
    expect_eq(home_size(plan.schedule, block), std::uint32_t{block.rows} * block.columns * 2,
              fmt::format("FP16 storage of {}", debug_string(block)));
  }
  // The product scale -15 as the low six bits of its two's complement.
  const std::vector<std::uint32_t> scale_argument = {49};
  // 49 is 64 − 15; every FP8 GEMM must carry exactly this one argument.
  for_each_command(plan.schedule, [&](const KernelCommand& command) {
    const auto& operation = command.specialization.operation;
    expect(operation == "copy_u64" ||
               (starts_with(operation, "gemm_f8_") && command.arguments == scale_argument),
           fmt::format("a copy or an FP8 GEMM with argument 49, found {}", operation));
  });
  expect_sound(plan.schedule, /*lower=*/true);
}

VESK_CHECK(blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment) {
  for (const std::uint16_t d : SQUARE_SIZES) {
    // Each size uses its own chosen row block with 64-wide columns and 32-deep inner blocks.
    const auto target = choose_gemm_row_block(d, 32, d, 64, 1472);
    expect(target.has_value(), fmt::format("a row block for {}", d));
    const BlockedGemmPlan plan = expect_ok(
        plan_blocked_gemm(gemm_config(d, d, d, 64, 32, *target, 1472, GemmDataType::f32())),
        fmt::format("plan for {}", d));
    // Blocks of output column 0 describe the whole row sharding; their order in plan.output is
    // taken to follow row_start.
    std::vector<BlockPlacement> first_column;
    std::ranges::copy_if(plan.output, std::back_inserter(first_column),
                         [](const BlockPlacement& block) { return block.block_column == 0; });
    // The first shard starts at 0 and the last ends at d; with the adjacency loop this proves
    // there are no gaps or overlaps.
    expect(!first_column.empty() && first_column.front().row_start == 0 &&
               first_column.back().row_start + first_column.back().rows == d,
           fmt::format("row shards of {} covering [0, {})", d, d));
    for (std::size_t index = 0; index + 1 < first_column.size(); ++index) {
      expect_eq(first_column[index].row_start + first_column[index].rows,
                first_column[index + 1].row_start,
                fmt::format("end of row shard {} of {}", index, d));
    }
    const auto [smallest, largest] = std::ranges::minmax(
        plan.output | std::views::transform([](const BlockPlacement& b) { return b.rows; }));
    // Row counts over all output blocks differ by at most one, e.g. 100 rows over 3 shards as 34,
    // 33 and 33.
    expect(largest - smallest <= 1, fmt::format("balanced shards of {}", d));
    // FP32 slot: largest × 32 left elements plus a 32 × 64 right block at 4 bytes each, rounded up
    // to 32 bytes; for largest = 64 that is 8192 + 8192 = 16384, so 0x8000 holds 2 GEMMs per tile
    // per phase.
    const std::uint32_t slot_bytes = (largest * 32U * 4U + 32U * 64U * 4U + 31U) / 32U * 32U;
    const std::uint32_t batch_capacity = 0x8000 / slot_bytes;
    for (const Phase& phase : plan.schedule.phases) {
      const auto* compute = std::get_if<ComputePhase>(&phase);
      if (compute == nullptr) {
        continue;
      }
      std::map<TileId, std::uint32_t> gemms_per_tile;
      for (const KernelCommand& command : compute->commands) {
        // The counter advances only for FP32 GEMMs, because the && short-circuits on copies.
        if (starts_with(command.specialization.operation, "gemm_f32_") &&
            ++gemms_per_tile[command.tile] > batch_capacity) {
          checks::fail(fmt::format("tile {} of phase {} for {} has more than {} GEMMs",
                                   command.tile, compute->op, d, batch_capacity));
        }
      }
    }
    expect_sound(plan.schedule, /*lower=*/true);
  }
}

VESK_CHECK(blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies) {
  // A 128³ FP32 plan with 64 × 64 output blocks and 32-deep inner blocks.
  const BlockedGemmPlan plan = expect_ok(
      plan_blocked_gemm(gemm_config(128, 128, 128, 64, 32, 64, 1472, GemmDataType::f32())), "plan");
  expect(!plan.left.empty() && !plan.right.empty() && !plan.output.empty(),
         "left, right and output blocks");
  std::set<TileId> output_tiles;
  for (const BlockPlacement& block : plan.output) {
    expect(block.address >= DATA_BASE && block.address < DATA_LIMIT &&
               block.address != vesk_package::TORV_INTERLEAVED_MEMORY_BASE,
           fmt::format("a resident output address, found {}", debug_string(block)));
    output_tiles.insert(block.tile);
  }
  // The set size equals the block count only if no tile owns two output blocks.
  expect_eq(output_tiles.size(), plan.output.size(), "distinct output tiles");
  const auto& phases = plan.schedule.phases;
  // The plan must end with an exchange phase followed by a compute phase; the loop below checks
  // every earlier pair.
  expect(phases.size() >= 2 && std::holds_alternative<ExchangePhase>(phases[phases.size() - 2]) &&
             std::holds_alternative<ComputePhase>(phases.back()),
         "an exchange phase and a compute phase at the end");
  // Stepping by two while index + 2 < size leaves out the final pair, which the check above
  // already covers.
  for (std::size_t index = 0; index + 2 < phases.size(); index += 2) {
    expect(std::holds_alternative<ExchangePhase>(phases[index]) &&
               std::holds_alternative<ComputePhase>(phases[index + 1]),
           fmt::format("phases {} and {} an (exchange, compute) pair", index, index + 1));
  }
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (const Transfer& transfer : exchange->transfers) {
        // MAX_TRANSFER_WORDS counts words; times four compares it with the byte count.
        expect(transfer.bytes <= exchange::MAX_TRANSFER_WORDS * 4,
               fmt::format("one transfer at most, found {}", debug_string(transfer)));
      }
    }
  }
  for_each_command(plan.schedule, [](const KernelCommand& command) {
    const auto& key = command.specialization;
    expect_eq(command.inputs.size(), std::size_t{2}, "inputs of every command");
    if (starts_with(key.operation, "gemm_f32_")) {
      expect(command.arguments.empty(), "no arguments for an FP32 GEMM");
    } else {
      expect_eq(key.operation, std::string("copy_u64"), "the operation of a non-GEMM command");
      expect(!key.shape.empty(), "a copy shape");
      const auto units = static_cast<std::uint32_t>(key.shape.front());
      // Copy work splits over six workers as total, quotient and remainder, e.g. 100 units give
      // {100, 16, 4}.
      expect(command.arguments == std::vector<std::uint32_t>{units, units / 6, units % 6},
             "copy arguments split over six workers");
    }
    // Profile metadata is expected on copies and GEMMs alike, since the config keeps it.
    for (const char* key_name : {"label", "wave", "output_block_row", "output_block_column"}) {
      expect(command.metadata.contains(key_name), fmt::format("metadata key {}", key_name));
    }
  });
  expect_sound(plan.schedule, /*lower=*/true);
}

VESK_CHECK(fp8_weight_expansion_batches_independent_inner_blocks) {
  // FP8 weights with a 256-deep inner dimension in 64-deep blocks, so each output column needs 256
  // / 64 = 4 independent right blocks widened.
  const BlockedGemmPlan plan =
      expect_ok(plan_blocked_gemm(
                    gemm_config(64, 256, 128, 128, 64, 64, 64, GemmDataType::f16_f8_weights(0))),
                "plan");
  std::vector<std::size_t> expansion_batches;
  for (const Phase& phase : plan.schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute == nullptr) {
      continue;
    }
    const auto expansions = static_cast<std::size_t>(
        std::ranges::count_if(compute->commands, [](const KernelCommand& command) {
          return command.specialization.operation == "expand_f8_f143_to_f16";
        }));
    // Phases without expansions are not batches.
    if (expansions == 0) {
      continue;
    }
    expansion_batches.push_back(expansions);
    const auto& commands = compute->commands;
    // An expansion phase must hold only expansion-then-GEMM pairs, each pair on one tile, so each
    // widened block is used on the tile that made it.
    expect(commands.size() % 2 == 0, "expansion and GEMM commands in pairs");
    for (std::size_t index = 0; index < commands.size(); index += 2) {
      expect(commands[index].specialization.operation == "expand_f8_f143_to_f16" &&
                 starts_with(commands[index + 1].specialization.operation, "gemm_f16_f8w_") &&
                 commands[index].tile == commands[index + 1].tile,
             fmt::format("commands {} and {} of phase {} an expansion and its GEMM on one tile",
                         index, index + 1, compute->op));
    }
  }
  std::size_t expansions = 0;
  for (const std::size_t batch : expansion_batches) {
    expansions += batch;
  }
  // The total count equals the number of right blocks; fewer batches than blocks, plus one batch
  // above one, show that expansions are grouped rather than made one per phase.
  expect_eq(expansions, plan.right.size(), "expansions in all");
  expect(expansion_batches.size() < plan.right.size(), "fewer expansion batches than blocks");
  expect(std::ranges::any_of(expansion_batches, [](std::size_t batch) { return batch > 1; }),
         "a batch of several expansions");
  expect_sound(plan.schedule, /*lower=*/true);
}

VESK_CHECK(fp8_weight_storage_expands_transiently_before_fp16_gemm) {
  BlockedGemmPlan plan = expect_ok(
      plan_blocked_gemm(gemm_config(320, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(0))),
      "plan");
  // Every right block gets scale -7, patched into the schedule after planning.
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  expect_ok(set_f8_weight_block_scales(plan.schedule, plan.right, scales), "scale patch");
  for (const BlockPlacement& block : plan.right) {
    expect_eq(home_size(plan.schedule, block), std::uint32_t{block.rows} * block.columns,
              fmt::format("FP8 storage of {}", debug_string(block)));
  }
  std::set<TensorId> expanded;
  bool fp16_gemm = false;
  for_each_command(plan.schedule, [&](const KernelCommand& command) {
    if (command.specialization.operation == "expand_f8_f143_to_f16") {
      // 249 is -7 as an unsigned byte (256 − 7), carried as the second argument.
      expect(command.arguments.size() >= 2 && command.arguments[1] == 249,
             "the scale -7 as argument 249");
      // Output tensors of expansions identify the widened FP16 copies among the allocations.
      expanded.insert(command.output);
    }
    fp16_gemm = fp16_gemm || starts_with(command.specialization.operation, "gemm_f16_f8w_");
  });
  expect(!expanded.empty(), "expansion commands");
  // Two bytes per element of the first right block, e.g. 64 × 64 gives 8192; this assumes all
  // right blocks share its shape.
  const std::uint32_t widened_size = std::uint32_t{plan.right[0].rows} * plan.right[0].columns * 2;
  expect(std::ranges::any_of(plan.schedule.allocations,
                             [&](const Allocation& a) {
                               // The widened block must lie wholly inside the interleaved region,
                               // so both its start and its end are checked.
                               return expanded.contains(a.tensor) && a.size == widened_size &&
                                      a.address >= vesk_package::TORV_INTERLEAVED_MEMORY_BASE &&
                                      a.address + a.size <=
                                          vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT;
                             }),
         "a widened weight block inside the interleaved region");
  expect(fp16_gemm, "a GEMM on widened weights");
  expect_sound(plan.schedule, /*lower=*/true);
}

}  // namespace vesk::compiler::tests
