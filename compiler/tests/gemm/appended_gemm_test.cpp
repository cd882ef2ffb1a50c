#include "vesk/compiler/gemm/appended_gemm.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "composition_test_support.hpp"
#include "vesk/compiler/schedule/composition.hpp"

namespace vesk::compiler {
namespace {

using testing::resident;

BlockPlacement weight(TensorId tensor, TileId tile, std::uint16_t columns = 32) {
  return {.tensor = tensor,
          .tile = tile,
          .address = 0xa0000,
          .block_row = 0,
          .block_column = 0,
          .row_start = 0,
          .rows = 1,
          .column_start = 0,
          .columns = columns};
}

Schedule parent_of(std::uint16_t tiles, std::vector<Allocation> allocations,
                   std::size_t phases = 0) {
  Schedule parent;
  parent.tile_count = tiles;
  parent.allocations = std::move(allocations);
  for (std::size_t p = 0; p < phases; ++p) {
    parent.phases.push_back(p % 2 == 0 ? Phase(ExchangePhase{}) : Phase(ComputePhase{p, {}}));
  }
  return parent;
}

// Loads per rotation (parent 128 bytes on tile 0, child 64 bytes on tiles 0 and 1):
//   r = 0: [192, 64, 0, 0]   r = 1: [128, 64, 64, 0]   r = 2: [128, 0, 64, 64]   r = 3: [192, 0, 0,
//   64]
// 1 and 2 tie on the peak and the squares; the smaller wins.
TEST(ResidentTileRotation, BalancesTheLoadAndBreaksTiesTowardsTheSmallestShift) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xa0000, 0xe8000);
  const std::vector<BlockPlacement> child = {weight(1, 0), weight(2, 1)};
  const Schedule loaded = parent_of(4, {resident(0, 0, 0xa0000, 128)});
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(loaded, child, 2, memory), 1);

  // Nothing resident: every rotation ties.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent_of(4, {}), child, 2, memory), 0);
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent_of(0, {}), child, 2, memory), 0);

  // Only bytes inside the resident arenas count: data below them leaves tile 0 as light as the
  // rest.
  const Schedule outside = parent_of(4, {resident(0, 0, 0x60000, 128)});
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(outside, child, 2, memory), 0);

  // A heavier load on tiles 1 and 2 leaves tiles 3 and 0 for the child: rotation 3.
  const Schedule busy = parent_of(4, {resident(0, 1, 0xa0000, 256), resident(1, 2, 0xa0000, 256)});
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(busy, child, 2, memory), 3);

  // A block on a tile the parent lacks lands nowhere and is not counted.
  const std::vector<BlockPlacement> stray = {weight(1, 0), weight(2, 1), weight(3, 9, 4096)};
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(loaded, stray, 2, memory), 1);
}

TEST(AppendedGemmLifetimes, LeftBlocksEndWithThePlanAndOutputsStartAfterPhaseZero) {
  BlockedGemmPlan plan;
  plan.schedule.tile_count = 2;
  plan.schedule.phases = {ExchangePhase{}, ComputePhase{1, {}}, ExchangePhase{},
                          ComputePhase{3, {}}};
  plan.left = {weight(0, 0)};
  plan.output = {weight(1, 1)};
  plan.schedule.allocations = {
      resident(0, 0, 0xa0000, 64),
      resident(1, 1, 0xa0000, 64),
      {.tensor = 1,
       .tile = 1,
       .address = 0xa0000,
       .size = 64,
       .live_from = 2,
       .live_until = OPEN_END,
       .kind = AllocationKind::home()},
      {.tensor = 0,
       .tile = 1,
       .address = 0x50000,
       .size = 64,
       .live_from = 0,
       .live_until = 1,
       .kind = AllocationKind::exchange_staging(0)},
  };
  prepare_appended_gemm_lifetimes(plan);
  EXPECT_EQ(plan.schedule.allocations[0].live_until, 4u);
  EXPECT_EQ(plan.schedule.allocations[1].live_from, 1u);
  EXPECT_EQ(plan.schedule.allocations[2].live_from, 2u);
  EXPECT_EQ(plan.schedule.allocations[3].live_until, 1u) << "staging keeps its lifetime";

  std::vector<Allocation> allocations = plan.schedule.allocations;
  set_appended_gemm_left_start(allocations, {0}, 7);
  EXPECT_EQ(allocations[0].live_from, 7u);
  EXPECT_EQ(allocations[1].live_from, 1u);
  EXPECT_EQ(allocations[3].live_from, 0u) << "only home storage starts later";
}

BlockedGemmConfig config(std::uint16_t tiles) {
  return {.rows = 24,
          .inner_dimension = 128,
          .columns = 128,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 12,
          .tile_count = tiles,
          .data_base = 0xb0000,
          .data_limit = 0xe8000,
          .data_type = GemmDataType::f16(),
          .retain_profile_metadata = true};
}

// Composes the relocated plan behind its parent as the A16 composition would, so that the SRAM
// plan of the whole can be validated.
Schedule composed(Schedule parent, BlockedGemmPlan plan) {
  prepare_appended_gemm_lifetimes(plan);
  EXPECT_TRUE(append_child_schedule(parent, plan.schedule).has_value());
  return parent;
}

TEST(AppendedGemmPlacement, MovesEveryBlockClearOfTheParent) {
  // The parent fills the low half of the data range on tile 0 for good, and tile 1 until its
  // end.
  const Schedule parent =
      parent_of(4, {resident(100, 0, 0xb0000, 0x1000), resident(101, 1, 0xb0000, 0x1000, 2)}, 2);
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(
      parent, config(4), MemoryPolicy::contiguous(0xb0000, 0xe8000));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  for (const auto* blocks : {&plan->left, &plan->right, &plan->output}) {
    for (const BlockPlacement& block : *blocks) {
      EXPECT_EQ(block.address % 32, 0u);
      EXPECT_GE(block.address, 0xb0000u);
      if (block.tile == 0) {
        EXPECT_GE(block.address, 0xb1000u) << debug_string(block);
      }
    }
  }
  // Weights go high and live for the whole program; the transient blocks go low.
  for (const BlockPlacement& block : plan->right) {
    EXPECT_GT(block.address, 0xe0000u) << debug_string(block);
  }
  // Nothing in this parent writes the left blocks, so the dataflow is checked on the plan alone,
  // where they are given data.
  EXPECT_TRUE(plan->schedule.check_dataflow());
  const Schedule whole = composed(parent, *plan);
  EXPECT_TRUE(whole.validate_allocations());
  EXPECT_TRUE(whole.lower_tile_programs(exchange::Topology::kelda()));
}

TEST(AppendedGemmPlacement, EqualSizesKeepLeftBeforeOutputBlocks) {
  // Left and output blocks are both 12 × 64 × 2 bytes: on every tile the left blocks, which come
  // first, take the lower addresses.
  const Schedule parent = parent_of(4, {});
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(
      parent, config(4), MemoryPolicy::contiguous(0xb0000, 0xe8000));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  for (const BlockPlacement& left : plan->left) {
    for (const BlockPlacement& output : plan->output) {
      if (left.tile == output.tile) {
        EXPECT_LT(left.address, output.address);
      }
    }
  }
}

// Found by fuzzing: FP32 left and output blocks take four bytes per element; sized at two, the
// second left block on a tile started inside the first.
TEST(AppendedGemmPlacement, Fp32BlocksAreSizedByTheirElements) {
  BlockedGemmConfig f32 = config(4);
  f32.rows = 64;
  f32.row_block_dimension = 16;
  f32.data_type = GemmDataType::f32();
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(
      parent_of(4, {}), f32, MemoryPolicy::contiguous(0xb0000, 0xe8000));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  testing::expect_sound(composed(parent_of(4, {}), *plan));
}

TEST(AppendedGemmPlacement, FixedPolicyKeepsTheTilesAndAliasesKeepTheirOffsets) {
  const Schedule parent = parent_of(4, {resident(100, 0, 0xb0000, 0x4000)});
  MemoryPolicy fixed = MemoryPolicy::contiguous(0xb0000, 0xe8000);
  fixed.resident_tile_assignment = ResidentTileAssignment::Fixed;
  const auto unrotated = plan_blocked_gemm(config(4));
  ASSERT_TRUE(unrotated.has_value()) << unrotated.error().display();
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config(4), fixed);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  ASSERT_EQ(plan->right.size(), unrotated->right.size());
  for (std::size_t i = 0; i < plan->right.size(); ++i) {
    EXPECT_EQ(plan->right[i].tile, unrotated->right[i].tile);
  }
  // Every output-move alias lies at the same offset in its relocated output block.
  std::size_t aliases = 0;
  for (std::size_t i = 0; i < plan->schedule.allocations.size(); ++i) {
    const Allocation& moved = plan->schedule.allocations[i];
    const Allocation& original = unrotated->schedule.allocations[i];
    if (!moved.kind.is_alias()) {
      continue;
    }
    ++aliases;
    const auto source = [](const BlockedGemmPlan& p, TensorId tensor) {
      for (const BlockPlacement& block : p.output) {
        if (block.tensor == tensor) {
          return block.address;
        }
      }
      return 0u;
    };
    EXPECT_EQ(moved.address - source(*plan, moved.kind.payload),
              original.address - source(*unrotated, original.kind.payload));
  }
  EXPECT_GT(aliases, 0u);
}

TEST(AppendedGemmPlacement, RejectsMismatchedTilesMissingArenasAndLiveDataUnderItsScratch) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xb0000, 0xe8000);
  EXPECT_EQ(
      plan_appended_blocked_gemm_with_memory_policy(parent_of(8, {}), config(4), memory).error(),
      CompileError::graph("composed schedules have different tile counts"));
  const MemoryPolicy none{};
  EXPECT_EQ(
      plan_appended_blocked_gemm_with_memory_policy(parent_of(4, {}), config(4), none).error(),
      CompileError::memory("appended GEMM requires at least one SRAM arena"));
  // Found by fuzzing: blocks placed in the exchange window met the GEMM's own staging there.
  MemoryPolicy low_transient = memory;
  low_transient.transient = {{0x40000, 0x80000}};
  for (const MemoryPolicy& window : {MemoryPolicy::contiguous(0x57fe0, 0xe8000), low_transient}) {
    EXPECT_EQ(
        plan_appended_blocked_gemm_with_memory_policy(parent_of(4, {}), config(4), window).error(),
        CompileError::memory("appended GEMM arenas must not overlap the exchange window"));
  }

  // The accumulator of output block 0 lies at 0x80000 on tile 0 from the GEMM's first phase.
  // A parent block there that ends with the parent's 2 phases is no obstacle; one that lives on
  // would be overwritten.
  const auto ended = plan_appended_blocked_gemm_with_memory_policy(
      parent_of(4, {resident(100, 0, 0x80000, 64, 2)}, 2), config(4), memory);
  EXPECT_TRUE(ended.has_value()) << ended.error().display();
  const auto live = plan_appended_blocked_gemm_with_memory_policy(
      parent_of(4, {resident(100, 0, 0x80010, 64, 3)}, 2), config(4), memory);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error(),
            CompileError::memory("appended GEMM scratch at 0x80000 overlaps live data on tile 0"));

  // No room for a weight block: the allocator's reason is carried in the message.
  const auto full = plan_appended_blocked_gemm_with_memory_policy(
      parent_of(4, {}), config(4), MemoryPolicy::contiguous(0xb0000, 0xb0100));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().message.starts_with("cannot place ")) << full.error().message;
}

}  // namespace
}  // namespace vesk::compiler
