#include "vesk/compiler/mlp/blocked_mlp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::mlp {
namespace {

const exchange::Topology& kelda() {
  static const exchange::Topology topology = exchange::Topology::kelda();
  return topology;
}

// 26 rows in two row shards of 13, two column blocks and two inner blocks of 64 on 8 tiles: four
// output blocks, one wave. F32 operand pairs fill the exchange window one inner block at a time,
// so every layer's GEMM has 2 × 2 + 2 = 6 phases.
BlockedMlpConfig small(std::uint16_t layers, GemmDataType data_type = GemmDataType::f32()) {
  return BlockedMlpConfig{
      .batch = 26,
      .width = 128,
      .layers = layers,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = 13,
      .tile_count = 8,
      .data_base = 0xA0000,
      .data_limit = 0xE8000,
      .data_type = data_type,
  };
}

// F16 blocks of 32 × 32: both inner blocks' operand pairs fit the exchange window together, so
// the last (only) inner batch of every layer holds two inner blocks.
BlockedMlpConfig two_inner_blocks_per_batch(std::uint16_t layers) {
  BlockedMlpConfig config = small(layers, GemmDataType::f16());
  config.width = 64;
  config.block_dimension = 32;
  config.inner_block_dimension = 32;
  return config;
}

// 12 rows, two column blocks on 2 tiles: output block i is computed on tile i, where the next
// layer keeps its left block i as well, so the transition between the layers moves nothing.
BlockedMlpConfig in_place_transition() {
  BlockedMlpConfig config = small(2);
  config.batch = 12;
  config.row_block_dimension = 12;
  config.tile_count = 2;
  return config;
}

const ComputePhase* compute_at(const Schedule& schedule, std::size_t phase) {
  return std::get_if<ComputePhase>(&schedule.phases.at(phase));
}

bool led_by(const Phase& phase, std::string_view operation) {
  const auto* compute = std::get_if<ComputePhase>(&phase);
  return compute != nullptr && !compute->commands.empty() &&
         compute->commands.front().specialization.operation == operation;
}

std::size_t phases_led_by(const Schedule& schedule, std::string_view operation) {
  return static_cast<std::size_t>(std::ranges::count_if(
      schedule.phases, [&](const Phase& phase) { return led_by(phase, operation); }));
}

std::string_view gelu_operation_of(const BlockedMlpConfig& config) {
  return config.data_type == GemmDataType::f32() ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16";
}

struct PlanCase {
  std::string name;
  BlockedMlpConfig config;
};

TEST(PlanBlockedMlp, PlansValidateAndLowerForEveryDataTypeAndBatching) {
  const PlanCase cases[] = {
      {"one F32 layer", small(1)},
      {"two F32 layers", small(2)},
      {"three F32 layers", small(3)},
      {"two F16F8Weights layers", small(2, GemmDataType::f16_f8_weights(-7))},
      {"two F8F143 layers", small(2, GemmDataType::f8_f143(-7, 3))},
      {"two F16 layers, two inner blocks per batch", two_inner_blocks_per_batch(2)},
      {"two F32 layers whose blocks need not move between them", in_place_transition()},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_mlp(c.config);
    ASSERT_TRUE(plan) << plan.error().display();
    const Schedule& schedule = plan->schedule;
    EXPECT_TRUE(schedule.validate_allocations())
        << schedule.validate_allocations().error().display();
    EXPECT_TRUE(schedule.check_dataflow()) << schedule.check_dataflow().error().display();
    const auto programs = schedule.lower_tile_programs(kelda());
    EXPECT_TRUE(programs) << programs.error().display();

    EXPECT_EQ(schedule.tile_count, c.config.tile_count);
    EXPECT_TRUE(schedule.layouts.empty());
    EXPECT_TRUE(schedule.peak_sram.empty());
    EXPECT_EQ(plan->weights.size(), c.config.layers);
    EXPECT_EQ(phases_led_by(schedule, gelu_operation_of(c.config)), c.config.layers);
    EXPECT_EQ(phases_led_by(schedule, "copy_u64"), 1U);
    ASSERT_EQ(plan->output.size(), plan->input.size());
    for (std::size_t i = 0; i < plan->input.size(); ++i) {
      EXPECT_EQ(plan->output[i].row_start, plan->input[i].row_start);
      EXPECT_EQ(plan->output[i].rows, plan->input[i].rows);
      EXPECT_EQ(plan->output[i].column_start, plan->input[i].column_start);
      EXPECT_EQ(plan->output[i].columns, plan->input[i].columns);
    }
    // Every compute phase carries its own index as its operation.
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      if (const ComputePhase* compute = compute_at(schedule, p)) {
        EXPECT_EQ(compute->op, p);
      }
    }
    EXPECT_EQ(plan_blocked_mlp(c.config), plan);
  }
}

// Layer 0 keeps 4 of its 6 GEMM phases (the output move goes), the transition takes phases 4 and
// 5, layer 1's GEMM phases 6 .. 11 and the final transition 12 and 13. Only whole-program blocks
// keep phase 0 as their start: layer 1's accumulators at 0x80000 live from its first phase, 6,
// through the exchange that moves them out, 6 + 2 × 2 + 1 = 11, clear of layer 0's [0, 5).
TEST(PlanBlockedMlp, LaterLayersKeepTheirOwnLifetimes) {
  const auto plan = plan_blocked_mlp(small(2));
  ASSERT_TRUE(plan) << plan.error().display();
  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 14U);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> accumulators;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.live_from == 0 && allocation.live_until != OPEN_END) {
      EXPECT_LE(allocation.live_until, 6U) << debug_string(allocation);
    }
    if (allocation.address == 0x80000 && allocation.kind.is_home() &&
        allocation.live_from < allocation.live_until) {
      accumulators.emplace_back(allocation.live_from, allocation.live_until);
    }
  }
  // The first layer's accumulators live until the GeLU of phase 5 that reads them has run.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, 6}, {0, 6}, {0, 6}, {0, 6}, {6, 11}, {6, 11}, {6, 11}, {6, 11}};
  EXPECT_EQ(accumulators, expected);
}

// The transition after an inner layer reads the accumulators where the GEMM left them: output
// block i as the accumulator tensor of the last inner block's GEMM command on compute tile i,
// moved only when the next layer's left block lives elsewhere.
TEST(PlanBlockedMlp, InnerLayersForwardTheirAccumulatorsIntoGelu) {
  for (const BlockedMlpConfig& config :
       {small(2), small(2, GemmDataType::f16_f8_weights(-7)), two_inner_blocks_per_batch(2)}) {
    SCOPED_TRACE(debug_string(config.data_type));
    const auto plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan) << plan.error().display();
    const Schedule& schedule = plan->schedule;
    std::size_t gelu_phase = 0;
    while (gelu_phase < schedule.phases.size() &&
           !led_by(schedule.phases[gelu_phase], gelu_operation_of(config))) {
      ++gelu_phase;
    }
    ASSERT_GE(gelu_phase, 2U);
    ASSERT_LT(gelu_phase, schedule.phases.size());
    const ComputePhase* gelu = compute_at(schedule, gelu_phase);
    const auto& exchange = std::get<ExchangePhase>(schedule.phases[gelu_phase - 1]);
    const ComputePhase* last_gemm = compute_at(schedule, gelu_phase - 2);
    ASSERT_NE(last_gemm, nullptr);
    std::vector<const KernelCommand*> gemms;
    for (const KernelCommand& command : last_gemm->commands) {
      if (command.specialization.operation.starts_with("gemm_")) {
        gemms.push_back(&command);
      }
    }
    const std::size_t blocks = plan->input.size();
    ASSERT_EQ(gelu->commands.size(), blocks);
    ASSERT_GE(gemms.size(), blocks);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
      const KernelCommand& command = gelu->commands[i];
      const KernelCommand& accumulate = *gemms[gemms.size() - blocks + i];
      EXPECT_EQ(accumulate.tile, i);
      EXPECT_EQ(command.inputs, (std::vector<TensorId>{accumulate.output, accumulate.output}));
      if (command.tile != i) {
        const BlockPlacement& block = plan->input[i];
        ASSERT_LT(moved, exchange.transfers.size());
        EXPECT_EQ(exchange.transfers[moved],
                  (Transfer{static_cast<TileId>(i), command.tile, accumulate.output,
                            block.rows * block.columns * config.data_type.element_bytes()}));
        ++moved;
      }
    }
    EXPECT_EQ(moved, exchange.transfers.size());
  }
}

// Layer 0 keeps 4 GEMM phases; its transition (phases 4 and 5) finds every block on the tile that
// reads it next: no transfer, and GeLU reads the accumulator where it lies.
TEST(PlanBlockedMlp, BlocksAlreadyInPlaceAreNotMoved) {
  const auto plan = plan_blocked_mlp(in_place_transition());
  ASSERT_TRUE(plan) << plan.error().display();
  const Schedule& schedule = plan->schedule;
  EXPECT_TRUE(std::get<ExchangePhase>(schedule.phases.at(4)).transfers.empty());
  const ComputePhase* gelu = compute_at(schedule, 5);
  ASSERT_NE(gelu, nullptr);
  ASSERT_EQ(gelu->commands.size(), 2U);
  EXPECT_FALSE(std::ranges::any_of(schedule.allocations, [](const Allocation& allocation) {
    return allocation.kind == AllocationKind::exchange_staging(4);
  }));
  for (TileId tile = 0; tile < 2; ++tile) {
    const KernelCommand& command = gelu->commands[tile];
    EXPECT_EQ(command.tile, tile);
    EXPECT_TRUE(std::ranges::any_of(schedule.allocations,
                                    [&](const Allocation& allocation) {
                                      return allocation.tensor == command.inputs[0] &&
                                             allocation.tile == tile &&
                                             allocation.address == 0x80000 &&
                                             allocation.kind.is_home();
                                    }))
        << "GeLU on tile " << tile << " reads its accumulator";
  }
}

// One F32 layer keeps its GEMM's output move (phases 0 .. 5) and then moves output block i from
// its home, tile i + 1, to the MLP's output block on tile i, applying GeLU there (phases 6, 7).
TEST(PlanBlockedMlp, TheLastTransitionFillsResidentOutputBlocks) {
  const auto plan = plan_blocked_mlp(small(1));
  ASSERT_TRUE(plan) << plan.error().display();
  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 8U);
  const auto& exchange = std::get<ExchangePhase>(schedule.phases[6]);
  const ComputePhase* gelu = compute_at(schedule, 7);
  ASSERT_NE(gelu, nullptr);
  EXPECT_EQ(gelu->op, 7U);
  ASSERT_EQ(plan->output.size(), 4U);
  ASSERT_EQ(exchange.transfers.size(), 4U);
  ASSERT_EQ(gelu->commands.size(), 4U);

  std::uint32_t resident_end = 0;
  for (const BlockPlacement& block : plan->input) {
    resident_end = std::max(resident_end, block.address + block.rows * block.columns * 4U);
  }
  for (const BlockPlacement& block : plan->weights.at(0)) {
    resident_end = std::max(resident_end, block.address + block.rows * block.columns * 4U);
  }
  const std::size_t outputs_from = schedule.allocations.size() - 8;
  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const BlockPlacement& out = plan->output[i];
    EXPECT_EQ(out.tile, i);
    EXPECT_EQ(out.address, plan->output[0].address);
    EXPECT_EQ(out.address % 32, 0U);
    EXPECT_GE(out.address, resident_end);
    EXPECT_EQ(out.rows, 13U);
    EXPECT_EQ(out.columns, 64U);
    const TensorId moved = exchange.transfers[i].tensor;
    EXPECT_EQ(exchange.transfers[i], (Transfer{static_cast<TileId>(i + 1), i, moved, 13 * 64 * 4}));
    EXPECT_EQ(
        schedule.allocations[outputs_from + i],
        (Allocation{out.tensor, i, out.address, 13 * 64 * 4, 0, OPEN_END, AllocationKind::home()}));
    EXPECT_EQ(
        schedule.allocations[outputs_from + 4 + i],
        (Allocation{moved, i, 0x50000, 13 * 64 * 4, 6, 7, AllocationKind::exchange_staging(6)}));
    KernelCommand expected;
    expected.tile = i;
    expected.output = out.tensor;
    expected.inputs = {moved, moved};
    expected.arguments = {13, 2, 1};
    expected.specialization.operation = "gelu_c16_to_a8";
    expected.specialization.shape = {13, 64};
    expected.specialization.worker_count = 6;
    expected.specialization.role = "layer-0";
    expected.specialization.alignment = 8;
    expected.metadata = {{"columns", "64"},
                         {"label", "MLP layer 0 GeLU"},
                         {"layer", "0"},
                         {"output_block_column", std::to_string(out.block_column)},
                         {"output_block_row", std::to_string(out.block_row)},
                         {"rows", "13"}};
    EXPECT_EQ(gelu->commands[i], expected);
  }
  // Every GEMM-side command names its layer, in its metadata and in its label.
  for (std::size_t p = 0; p < 6; ++p) {
    if (const ComputePhase* compute = compute_at(schedule, p)) {
      for (const KernelCommand& command : compute->commands) {
        EXPECT_EQ(command.metadata.at("layer"), "0");
        EXPECT_TRUE(command.metadata.at("label").starts_with("MLP layer 0: "))
            << command.metadata.at("label");
      }
    }
  }
}

struct ErrorCase {
  std::string name;
  BlockedMlpConfig config;
  CompileError expected;
};

TEST(PlanBlockedMlp, RejectsWhatCannotBeChainedOrStored) {
  const auto with = [](BlockedMlpConfig config, auto change) {
    change(config);
    return config;
  };
  const ErrorCase cases[] = {
      {"no layers", small(0), CompileError::graph("blocked MLP requires at least one layer")},
      {"GEMM errors come back unchanged", with(small(2), [](auto& c) { c.batch = 11; }),
       CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
      // Four output blocks on two tiles take two waves.
      {"an inner layer of several waves", with(small(2), [](auto& c) { c.tile_count = 2; }),
       CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM")},
      // Three output blocks on two tiles: the MLP's output blocks 0 and 2 both sit on tile 0, and
      // both arrive in one transition.
      {"a last layer of several waves",
       with(small(1),
            [](auto& c) {
              c.batch = 13;
              c.width = 192;
              c.tile_count = 2;
            }),
       CompileError::graph("MLP transition assigns multiple blocks to one destination tile")},
      // Output blocks 64 wide, left blocks 32 wide: twice as many left blocks as outputs.
      {"output blocks that are not the next left blocks",
       with(small(2, GemmDataType::f16()), [](auto& c) { c.inner_block_dimension = 32; }),
       CompileError::graph("MLP activation block counts differ between layers")},
      // The layer's resident data ends at 0x50000 on some tile, so the outputs land in the
      // exchange window.
      {"outputs in the exchange window",
       BlockedMlpConfig{.batch = 27,
                        .width = 128,
                        .layers = 1,
                        .block_dimension = 64,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 14,
                        .tile_count = 16,
                        .data_base = 0x4C000,
                        .data_limit = 0xE8000,
                        .data_type = GemmDataType::f32()},
       CompileError::memory("MLP outputs do not fit their required TORV memory elements")},
      // One 13 × 64 F32 block of each operand and output on 2 tiles: left (3328 bytes), right
      // (16384) and output (3328) all live on tile 1, so the layer ends at 0xA0000 + 23040 =
      // 0xA5A00 and the MLP output block on tile 0 ends at 0xA5A00 + 3328 = 0xA6700.
      {"outputs beyond the data range",
       BlockedMlpConfig{.batch = 13,
                        .width = 64,
                        .layers = 1,
                        .block_dimension = 64,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 13,
                        .tile_count = 2,
                        .data_base = 0xA0000,
                        .data_limit = 0xA6000,
                        .data_type = GemmDataType::f32()},
       CompileError::memory("MLP resident data exhausts tile 0: 0xa6700 exceeds 0xa6000")},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_mlp(c.config);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.expected) << plan.error().display();
  }
}

}  // namespace
}  // namespace vesk::compiler::mlp
