/*
 * Checks the FP8 weight expansions the planner emits for FP16 with FP8 weights, and the functions
 * that later patch per-block scales into them. fp8_plan builds a checked plan whose four right
 * blocks are split over two waves, and expansions collects the expand commands in phase order. The
 * patch tests find each command's block by subtracting the first right tensor ID from its input,
 * then compare argument 1 and the f143_scale metadata. The remaining cases pin the error for
 * mismatched counts, duplicate blocks, phase ranges outside the schedule, blocks with no expansion
 * and a command without a scale argument.
 */
#include "vesk/compiler/gemm/f8_weight_scales.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {
namespace {

// 64 rows × 64 inner × 256 columns of FP8 weights in four 64-wide column blocks on 2 tiles:
// wave 0 computes columns 0 and 1 in phases [0, 4), wave 1 columns 2 and 3 in [4, 8).
BlockedGemmPlan fp8_plan(bool retain_profile_metadata) {
  // f16_f8_weights(-7) makes -7 the scale every expansion carries until it is patched.
  auto plan = plan_blocked_gemm({
      .rows = 64,
      .inner_dimension = 64,
      .columns = 256,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = 64,
      .tile_count = 2,
      .data_base = 0xa0000,
      .data_limit = 0xe8000,
      .data_type = GemmDataType::f16_f8_weights(-7),
      .retain_profile_metadata = retain_profile_metadata,
  });
  EXPECT_TRUE(plan) << plan.error().display();
  EXPECT_TRUE(plan->schedule.validate_allocations());
  EXPECT_TRUE(plan->schedule.check_dataflow()) << plan->schedule.check_dataflow().error().display();
  // Only whether lowering onto the kelda topology succeeds is checked.
  EXPECT_TRUE(plan->schedule.lower_tile_programs(exchange::Topology::kelda()));
  return std::move(*plan);
}

// Matches the operation name exactly, in phase order and then command order.
std::vector<const KernelCommand*> expansions(const Schedule& schedule) {
  std::vector<const KernelCommand*> found;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        if (command.specialization.operation == "expand_f8_f143_to_f16") {
          found.push_back(&command);
        }
      }
    }
  }
  return found;
}

TEST(F8WeightExpansion, WidensEachWeightBlockIntoInterleavedScratchBeforeItsGemm) {
  const BlockedGemmPlan plan = fp8_plan(/*retain_profile_metadata=*/true);
  const auto found = expansions(plan.schedule);
  // One inner block times four column blocks gives four right blocks, hence four expansions.
  ASSERT_EQ(found.size(), 4U);
  for (const KernelCommand* command : found) {
    // 64 × 64 elements; -7 as its 8-bit pattern.
    EXPECT_EQ(command->arguments, (std::vector<std::uint32_t>{4096, 249}));
    // 4096 elements × 2 bytes of FP16.
    EXPECT_EQ(command->metadata.at("bytes"), "8192");
    EXPECT_EQ(command->inputs[0], command->inputs[1]);
  }
  // The widened blocks: an empty lifetime at the first 32-byte boundary after the accumulator.
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (allocation.tensor == found[0]->output) {
      // 0x80000 + 8192 = 0x82000.
      EXPECT_EQ(allocation.address, 0x80000U + 64 * 64 * 2);
      EXPECT_EQ(allocation.size, 8192U);
      EXPECT_EQ(allocation.live_from, allocation.live_until);
    }
  }
}

TEST(SetF8WeightBlockScales, PatchesEveryExpansionOfEachBlock) {
  BlockedGemmPlan plan = fp8_plan(/*retain_profile_metadata=*/true);
  // 127 is the largest int8 value.
  const std::vector<std::int8_t> scales = {-3, 0, 5, 127};
  ASSERT_TRUE(set_f8_weight_block_scales(plan.schedule, plan.right, scales));
  for (const KernelCommand* command : expansions(plan.schedule)) {
    // Takes the block index from the tensor distance, which relies on consecutive right tensor
    // IDs.
    const auto block = static_cast<std::size_t>(command->inputs[0] - plan.right[0].tensor);
    // Argument 1 holds the scale's 8-bit pattern, so -3 becomes 253.
    EXPECT_EQ(command->arguments[1], static_cast<std::uint8_t>(scales[block]));
    // Metadata keeps the signed decimal, for example "-3".
    EXPECT_EQ(command->metadata.at("f143_scale"), std::to_string(scales[block]));
  }

  BlockedGemmPlan bare = fp8_plan(/*retain_profile_metadata=*/false);
  ASSERT_TRUE(set_f8_weight_block_scales(bare.schedule, bare.right, scales));
  for (const KernelCommand* command : expansions(bare.schedule)) {
    const auto block = static_cast<std::size_t>(command->inputs[0] - bare.right[0].tensor);
    EXPECT_EQ(command->arguments[1], static_cast<std::uint8_t>(scales[block]));
    // Patching does not add metadata to a plan built without it.
    EXPECT_TRUE(command->metadata.empty());
  }

  BlockedGemmPlan untouched = fp8_plan(/*retain_profile_metadata=*/true);
  const BlockedGemmPlan original = untouched;
  // Empty lists succeed and change nothing.
  ASSERT_TRUE(set_f8_weight_block_scales(untouched.schedule, {}, {}));
  EXPECT_EQ(untouched, original);
}

TEST(SetF8WeightBlockScales, APhaseRangePatchesOnlyItsOwnCommands) {
  BlockedGemmPlan plan = fp8_plan(/*retain_profile_metadata=*/true);
  // Phases [0, 4) are wave 0, where block 0 gets -1.
  ASSERT_TRUE(set_f8_weight_block_scales_in_phases(plan.schedule, {0, 4}, {plan.right[0]}, {-1}));
  const auto found = expansions(plan.schedule);
  // -1 as an 8-bit pattern is 255.
  EXPECT_EQ(found[0]->arguments[1], 255U);
  EXPECT_EQ(found[2]->arguments[1], 249U);  // wave 1 keeps the planned scale
  // Column block 2 is consumed only in the second wave.
  EXPECT_EQ(
      set_f8_weight_block_scales_in_phases(plan.schedule, {0, 4}, {plan.right[2]}, {-1}).error(),
      CompileError::graph("some FP8 weight blocks have no expansion command"));
  EXPECT_TRUE(set_f8_weight_block_scales_in_phases(plan.schedule, {4, 8}, {plan.right[2]}, {-1}));
}

TEST(SetF8WeightBlockScales, RejectsMismatchedInput) {
  BlockedGemmPlan plan = fp8_plan(/*retain_profile_metadata=*/true);
  Schedule& schedule = plan.schedule;
  // Four right blocks against one scale.
  EXPECT_EQ(set_f8_weight_block_scales(schedule, plan.right, {1}).error(),
            CompileError::graph("FP8 weight block and scale counts differ"));
  EXPECT_EQ(set_f8_weight_block_scales(schedule, {plan.right[0], plan.right[0]}, {1, 2}).error(),
            CompileError::graph("FP8 weight block tensors are not unique"));
  // {0, 9} ends past the eight phases; {5, 4} starts after it ends.
  for (const PhaseRange& range : {PhaseRange{0, 9}, PhaseRange{5, 4}}) {
    // Empty lists are refused too, so the range is checked even when there is nothing to patch.
    EXPECT_EQ(set_f8_weight_block_scales_in_phases(schedule, range, {}, {}).error(),
              CompileError::graph("FP8 scale patch phase range is outside the schedule"));
  }
  // A left block feeds no expansion.
  EXPECT_EQ(set_f8_weight_block_scales(schedule, {plan.left[0]}, {1}).error(),
            CompileError::graph("some FP8 weight blocks have no expansion command"));

  // One expansion command whose arguments hold only the element count, so there is no argument 1
  // to patch.
  Schedule handmade;
  handmade.tile_count = 1;
  KernelCommand command;
  command.inputs = {4, 4};
  command.arguments = {4096};
  command.specialization.operation = "expand_f8_f143_to_f16";
  handmade.phases.push_back(ComputePhase{0, {command}});
  // Tensor 4 matches the command's inputs, so the block is found and only the missing argument
  // fails.
  EXPECT_EQ(set_f8_weight_block_scales(handmade, {BlockPlacement{.tensor = 4}}, {1}).error(),
            CompileError::graph("FP8 expansion command has no scale argument"));
}

}  // namespace
}  // namespace vesk::compiler
