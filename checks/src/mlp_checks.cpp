// Checks of the blocked MLP planner: a deep F32 MLP on the whole board keeps one weight layout per
// layer, forwards every inner layer's accumulators into a fused GeLU transition and has a home
// for every kernel output; its whole program validates and lowers to tile programs.
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/checks/composed_mlp.hpp"
#include "vesk/checks/lowering_proof.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::mlp::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_ok;

// Returns nullopt when `choose_gemm_row_block` finds no row block for 512 rows by 2048 columns
// with 64-wide blocks on 1472 tiles. Otherwise it returns an F32 config with the caller's layer
// count and the data window 0xA0000..0xE8000.
std::optional<BlockedMlpConfig> composed_mlp_config(std::uint16_t layers) {
  const auto row_block = choose_gemm_row_block(/*rows=*/512, /*inner_block_dimension=*/64,
                                               /*columns=*/2048, /*block_dimension=*/64,
                                               /*tile_count=*/1472);
  if (!row_block) {
    return std::nullopt;
  }
  return BlockedMlpConfig{
      .batch = 512,
      .width = 2048,
      .layers = layers,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = *row_block,
      .tile_count = 1472,
      .data_base = 0xA0000,
      .data_limit = 0xE8000,
      .data_type = GemmDataType::f32(),
  };
}

namespace {

// The number of compute phases whose first command runs `operation`.
std::size_t phases_led_by(const Schedule& schedule, std::string_view operation) {
  // Exchange phases and empty compute phases are skipped, and only the first command is inspected,
  // so each phase adds at most one.
  std::size_t count = 0;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute != nullptr && !compute->commands.empty() &&
        compute->commands.front().specialization.operation == operation) {
      ++count;
    }
  }
  return count;
}

}  // namespace

VESK_CHECK(composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries) {
  const auto config = composed_mlp_config(/*layers=*/8);
  expect(config.has_value(), "a row block for 512 rows, width 2048 on 1472 tiles");
  // The plan owns the schedule that the rest of the check reads through the `schedule` reference,
  // so the plan must outlive it.
  const BlockedMlpPlan plan = expect_ok(plan_blocked_mlp(*config), "plan the 8-layer MLP");
  const Schedule& schedule = plan.schedule;

  expect_eq(plan.weights.size(), std::size_t{8}, "weight layouts");
  expect_eq(plan.output.size(), plan.input.size(), "output blocks against input blocks");
  // Blocks are compared pairwise by index, so the output must list its blocks in the input's order
  // as well as cover the same row and column ranges.
  for (std::size_t i = 0; i < plan.input.size(); ++i) {
    const BlockPlacement& in = plan.input[i];
    const BlockPlacement& out = plan.output[i];
    if (in.row_start != out.row_start || in.rows != out.rows ||
        in.column_start != out.column_start || in.columns != out.columns) {
      checks::fail(
          fmt::format("output block {} covers other rows or columns than input block {}", i, i));
    }
  }
  // Phases are recognised by their first command's operation: 8 GeLU-led phases and exactly 1
  // phase led by the output copy are expected.
  expect_eq(phases_led_by(schedule, "gelu_c16_to_a8"), std::size_t{8},
            "compute phases led by GeLU (one transition per layer)");
  expect_eq(phases_led_by(schedule, "copy_u64"), std::size_t{1},
            "compute phases led by the output copy (the last layer's alone)");

  // Only allocations with a home address count as output storage. The key is (tensor, tile), so a
  // home on another tile does not satisfy a command.
  std::set<std::pair<TensorId, TileId>> homes;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.has_home_address()) {
      homes.emplace(allocation.tensor, allocation.tile);
    }
  }
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
    if (compute == nullptr) {
      continue;
    }
    for (const KernelCommand& command : compute->commands) {
      if (!homes.contains({command.output, command.tile})) {
        checks::fail(
            fmt::format("phase {} kernel {} has no output allocation for tensor {} on tile {}", p,
                        command.specialization.operation, command.output, command.tile));
      }
    }
  }
  for (const Allocation& allocation : schedule.allocations) {
    // An overflowing end is mapped to the uint32 maximum, so a wrapping allocation counts as
    // ending above the limit and fails the check below.
    const std::uint32_t end = checked_add(allocation.address, allocation.size)
                                  .value_or(std::numeric_limits<std::uint32_t>::max());
    // Only allocations that start at or above 0xA0000 are held to the 0xE8000 end; ones starting
    // below the data range are not checked here.
    if (allocation.address >= 0xA0000 && end > 0xE8000) {
      checks::fail(fmt::format("{} starts in the data range and ends above 0xe8000",
                               debug_string(allocation)));
    }
  }
  // Allocation validation, dataflow, exchange lowering and tile-program lowering run in turn on
  // the same schedule.
  expect_ok(schedule.validate_allocations(), "allocations of the 8-layer MLP");
  expect_ok(schedule.check_dataflow(), "dataflow of the 8-layer MLP");
  checks::expect_sound_lowering(schedule, "the 8-layer MLP");
  expect_ok(schedule.lower_tile_programs(exchange::Topology::kelda()),
            "tile programs of the 8-layer MLP");
}

}  // namespace vesk::compiler::mlp::tests
