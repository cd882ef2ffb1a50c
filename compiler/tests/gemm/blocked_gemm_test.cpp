/*
 * Checks plan_blocked_gemm by its observable results, and the two passes that rewrite a finished
 * plan: tensor remapping and tile rotation. Configurations are small_config with a few fields
 * changed through with. Plans expected to succeed go through sound_plan, which also validates
 * allocations, dataflow and lowering onto the kelda topology. Tests then read placements, exchange
 * transfers, staging addresses and kernel commands, picked out by operation prefix with
 * commands_of. The error table pins each rejection's exact kind and message, and so the order in
 * which the planner's checks run. The rewrite passes are judged by comparing a modified copy with
 * the plan it came from.
 */
#include "vesk/compiler/gemm/blocked_gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {
namespace {

// 64 × 64 × 64 FP16 in 64-wide blocks, one row shard, on 4 tiles.
BlockedGemmConfig small_config() {
  return {
      .rows = 64,
      .inner_dimension = 64,
      .columns = 64,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = 64,
      .tile_count = 4,
      .data_base = 0xa0000,
      .data_limit = 0xe8000,
      .data_type = GemmDataType::f16(),
      .retain_profile_metadata = true,
  };
}

// std::function fixes the parameter type, which lets the generic [](auto& c) lambdas below bind c
// to BlockedGemmConfig&; each call edits a fresh copy of small_config.
BlockedGemmConfig with(std::function<void(BlockedGemmConfig&)> change) {
  BlockedGemmConfig config = small_config();
  change(config);
  return config;
}

// A plan that must succeed, with sound allocations, lowering on the board.
BlockedGemmPlan sound_plan(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  // The streamed message is evaluated only when the expectation fails, so error() is read only on
  // a failed plan.
  EXPECT_TRUE(plan) << plan.error().display();
  if (!plan) {
    // EXPECT rather than ASSERT, since a helper with a return value cannot use ASSERT in gtest:
    // the failure is recorded and a default plan is returned.
    return {};
  }
  const auto valid = plan->schedule.validate_allocations();
  // check_dataflow runs a second time only on failure, to build the message.
  EXPECT_TRUE(plan->schedule.check_dataflow()) << plan->schedule.check_dataflow().error().display();
  EXPECT_TRUE(valid) << valid.error().display();
  // Only whether lowering succeeds is checked; the programs themselves are discarded.
  const auto programs = plan->schedule.lower_tile_programs(exchange::Topology::kelda());
  EXPECT_TRUE(programs) << programs.error().display();
  return std::move(*plan);
}

// Returns pointers into schedule in phase order, valid only while that schedule lives unchanged; a
// prefix such as "gemm_" catches every GEMM kernel variant.
std::vector<const KernelCommand*> commands_of(const Schedule& schedule, std::string_view prefix) {
  std::vector<const KernelCommand*> found;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        if (command.specialization.operation.starts_with(prefix)) {
          found.push_back(&command);
        }
      }
    }
  }
  return found;
}

struct ErrorCase {
  const char* name;
  BlockedGemmConfig config;
  CompileError error;
};

// Zero sizes, unsupported or partial blocks and an empty data range all yield this one FP16
// message, so those cases pin that the same combined check catches them; FP32 and FP8 name 8 and
// 32 instead.
const std::string STEP_ONE_F16 =
    "blocked GEMM requires a supported column block and inner blocks divisible by 16";
const std::string TORV = "GEMM operands do not fit their required TORV memory elements";

// Each case differs from small_config only where its lambda writes, and the error must match in
// both kind and text.
TEST(PlanBlockedGemm, RejectsBadConfigurationsWithTheFirstFailingCheck) {
  const std::array cases = {
      ErrorCase{"zero rows", with([](auto& c) { c.rows = 0; }), CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"zero inner dimension", with([](auto& c) { c.inner_dimension = 0; }),
                CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"zero columns", with([](auto& c) { c.columns = 0; }),
                CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"FP32 with 32-wide blocks", with([](auto& c) {
                  c.data_type = GemmDataType::f32();
                  c.block_dimension = 32;
                }),
                CompileError::graph("blocked GEMM requires a supported column block and inner "
                                    "blocks divisible by 8")},
      ErrorCase{"block width 48", with([](auto& c) { c.block_dimension = 48; }),
                CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"FP16 inner block of 8", with([](auto& c) { c.inner_block_dimension = 8; }),
                CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"FP8 inner block of 16", with([](auto& c) {
                  c.data_type = GemmDataType::f8_f143(0, 0);
                  c.inner_block_dimension = 16;
                }),
                CompileError::graph("blocked GEMM requires a supported column block and inner "
                                    "blocks divisible by 32")},
      ErrorCase{"columns not whole blocks", with([](auto& c) { c.columns = 96; }),
                CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"zero inner block", with([](auto& c) { c.inner_block_dimension = 0; }),
                CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"inner dimension not whole blocks", with([](auto& c) { c.inner_dimension = 80; }),
                CompileError::graph(STEP_ONE_F16)},
      ErrorCase{"empty data range", with([](auto& c) { c.data_limit = c.data_base; }),
                CompileError::graph(STEP_ONE_F16)},
      // Checked right after the configuration, before the product scale.
      ErrorCase{"one tile", with([](auto& c) {
                  c.tile_count = 1;
                  c.data_type = GemmDataType::f8_f143(20, 20);
                }),
                CompileError::graph("blocked GEMM requires at least two tiles")},
      ErrorCase{"no tiles", with([](auto& c) { c.tile_count = 0; }),
                CompileError::graph("blocked GEMM requires at least two tiles")},
      ErrorCase{"product scale 40", with([](auto& c) {
                  // 20 + 20 = 40, above 31, the top of the signed six-bit range; the 32-wide inner
                  // block first satisfies FP8's divisibility check.
                  c.data_type = GemmDataType::f8_f143(20, 20);
                  c.inner_block_dimension = 32;
                }),
                CompileError::graph(
                    "native FP8 GEMM product scale is outside the hardware's signed six-bit "
                    "range")},
      ErrorCase{"product scale -33", with([](auto& c) {
                  // -20 + -13 = -33, one below -32, the bottom of that range.
                  c.data_type = GemmDataType::f8_f143(-20, -13);
                  c.inner_block_dimension = 32;
                }),
                CompileError::graph(
                    "native FP8 GEMM product scale is outside the hardware's signed six-bit "
                    "range")},
      // A zero row block fails before the shard height can be computed.
      ErrorCase{"zero row block", with([](auto& c) {
                  c.row_block_dimension = 0;
                  c.rows = 5;
                }),
                CompileError::graph("blocked GEMM requires a nonzero row block dimension")},
      ErrorCase{"shards of 10 rows", with([](auto& c) {
                  // 30 rows in 10-row blocks give three shards of 10, short of the 12 required.
                  c.rows = 30;
                  c.row_block_dimension = 10;
                }),
                CompileError::graph(
                    "blocked GEMM requires at least 12 rows in every balanced row shard")},
      ErrorCase{"32768-byte right blocks", with([](auto& c) {
                  // 128 inner × 128 columns × 2 bytes = 32768 bytes per right block.
                  c.inner_dimension = 128;
                  c.inner_block_dimension = 128;
                  c.columns = 128;
                  c.block_dimension = 128;
                }),
                CompileError::graph("32768-byte GEMM blocks exceed one exchange transfer")},
      // A 100-row FP32 left block (25600 bytes) and a right block (16384) exceed the window.
      ErrorCase{"operand pair beyond the window", with([](auto& c) {
                  c.data_type = GemmDataType::f32();
                  c.rows = 100;
                  c.row_block_dimension = 100;
                }),
                CompileError::memory("one GEMM operand pair and its scratch do not fit on a tile")},
      ErrorCase{"unaligned data base", with([](auto& c) { c.data_base += 16; }),
                CompileError::memory(TORV)},
      ErrorCase{"data range below one operand pair",
                with([](auto& c) { c.data_limit = c.data_base + 8192 + 8191; }),
                CompileError::memory(TORV)},
      // 129 rows × 128 columns × 2 bytes of accumulator pass the interleaved region's end.
      ErrorCase{"accumulator beyond the interleaved region", with([](auto& c) {
                  // 129 × 128 × 2 = 33024 accumulator bytes; the 16-wide inner block keeps the
                  // operands small, so the accumulator is what overruns.
                  c.rows = 129;
                  c.row_block_dimension = 129;
                  c.inner_block_dimension = 16;
                  c.columns = 128;
                  c.block_dimension = 128;
                }),
                CompileError::memory(TORV)},
      // 64 × 128 × 2 bytes of widened weights after a 32768-byte accumulator pass it too.
      ErrorCase{"widened weights beyond the interleaved region", with([](auto& c) {
                  c.data_type = GemmDataType::f16_f8_weights(0);
                  c.rows = 128;
                  c.row_block_dimension = 128;
                  c.columns = 128;
                  c.block_dimension = 128;
                }),
                CompileError::memory(TORV)},
      ErrorCase{"first operand pair over the accumulator",
                with([](auto& c) { c.data_base = 0x7f000; }), CompileError::memory(TORV)},
  };
  for (const ErrorCase& c : cases) {
    const auto plan = plan_blocked_gemm(c.config);
    // ASSERT_FALSE stops the test before error() is read on a plan that unexpectedly succeeded.
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name << ": " << plan.error().display();
  }
}

TEST(PlanBlockedGemm, ResidentDataMustStayClearOfTheFixedRegions) {
  // 256 × 256 FP16 on 2 tiles: 384 KiB of resident blocks, 192 KiB per tile.
  const auto base = with([](auto& c) {
    c.rows = 256;
    c.inner_dimension = 256;
    c.columns = 256;
    c.tile_count = 2;
  });
  // The first operand pair fits below the exchange window; the rest runs into it.
  auto into_window = base;
  // 0x50000 − 0x4c000 = 16384 bytes below the window at 0x50000: exactly one 8192-byte left and
  // one 8192-byte right block.
  into_window.data_base = 0x4c000;
  EXPECT_EQ(plan_blocked_gemm(into_window).error(), CompileError::memory(TORV));
  // Below the interleaved region, clear of the window: the rest runs into the accumulators.
  auto into_accumulators = base;
  into_accumulators.data_base = 0x58000;
  into_accumulators.data_limit = 0xe8000;
  EXPECT_EQ(plan_blocked_gemm(into_accumulators).error(), CompileError::memory(TORV));
  // Clear of both, the data range itself is too small.
  auto exhausted = base;
  // From 0xa0000, 192 KiB (0x30000) per tile end at 0xd0000, the figure the message reports, past
  // a limit of 0xc0000.
  exhausted.data_limit = 0xc0000;
  EXPECT_EQ(plan_blocked_gemm(exhausted).error(),
            CompileError::memory("GEMM resident data exhausts tile 0: 0xd0000 exceeds 0xc0000"));
  // A data range past the end of the SRAM, where blocks would lie on no memory.
  auto past_sram = base;
  past_sram.data_base = 0xa0000;
  // The base stays at the default; a limit far beyond the SRAM end fails as a graph error naming
  // both addresses, not as a memory error.
  past_sram.data_limit = 0xffffffff;
  EXPECT_EQ(
      plan_blocked_gemm(past_sram).error(),
      CompileError::graph("data range ends at 0xffffffff, past the tile SRAM's end at 0xe8000"));
}

TEST(PlanBlockedGemm, BalancedShardsPutTallerShardsFirstWithLargeRowKernels) {
  // 101 rows in 5 shards: 21, 20, 20, 20, 20 from rows 0, 21, 41, 61, 81.
  const BlockedGemmPlan plan = sound_plan(with([](auto& c) {
    // 101 = 5 × 20 + 1: the one remainder row goes to the first shard.
    c.rows = 101;
    c.row_block_dimension = 24;
    c.tile_count = 8;
  }));
  ASSERT_EQ(plan.output.size(), 5U);
  const std::array<std::uint16_t, 5> starts = {0, 21, 41, 61, 81};
  const std::array<std::uint16_t, 5> heights = {21, 20, 20, 20, 20};
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(plan.output[r].row_start, starts[r]);
    EXPECT_EQ(plan.output[r].rows, heights[r]);
  }
  for (const KernelCommand* command : commands_of(plan.schedule, "gemm_")) {
    // The first shape extent is read as the shard height, so only the 21-row shard should use
    // large-row kernels; with a single 64-wide inner block every GEMM command is an init kernel.
    const bool large = command->specialization.shape.front() == 21;
    EXPECT_EQ(command->specialization.operation,
              large ? "gemm_f16_init_large_rows" : "gemm_f16_init_small_rows");
  }
  // Evenly divided rows use the small-row kernels throughout.
  const BlockedGemmPlan even = sound_plan(with([](auto& c) {
    // 100 = 5 × 20, so all shards are equal.
    c.rows = 100;
    c.row_block_dimension = 24;
    c.tile_count = 8;
  }));
  for (const KernelCommand* command : commands_of(even.schedule, "gemm_")) {
    EXPECT_TRUE(command->specialization.operation.ends_with("_small_rows"));
  }
}

// Where a block lives: its home tile and address.
struct Home {
  TileId tile = 0;
  std::uint32_t address = 0;

  // Defaulted equality lets EXPECT_EQ compare whole vectors of homes.
  bool operator==(const Home&) const = default;
};

// Keeps placement order, so comparisons pin the order of the blocks as well as their homes.
std::vector<Home> homes_of(const std::vector<BlockPlacement>& blocks) {
  std::vector<Home> found;
  for (const BlockPlacement& block : blocks) {
    found.push_back({block.tile, block.address});
  }
  return found;
}

TEST(PlanBlockedGemm, OperandsGoToTheLeastFilledTileThatDoesNotConsumeThem) {
  // The default data base: the first block placed on any tile lands here.
  constexpr std::uint32_t B = 0xa0000;
  // Two 12-row shards, two 32-wide inner blocks, one 64-wide column, on 4 tiles: outputs 0 and 1
  // are computed on tiles 0 and 1, so row shard r's left blocks avoid tile r and the right blocks
  // avoid both. Left blocks are 768 bytes, right blocks 4096.
  const BlockedGemmPlan plan = sound_plan(with([](auto& c) {
    c.rows = 24;
    c.row_block_dimension = 12;
    c.inner_block_dimension = 32;
    c.tile_count = 4;
  }));
  // Left (1, 0), tensor 2, searches from tile 2: tiles 3 and 0 are equally empty and 3 comes
  // first in that order, although 0 is the lower number.
  EXPECT_EQ(homes_of(plan.left), (std::vector<Home>{{1, B}, {2, B}, {3, B}, {0, B}}));
  // Each right block, 32 × 64 × 2 = 4096 bytes, follows a 768-byte (12 × 32 × 2) left block on its
  // tile.
  EXPECT_EQ(homes_of(plan.right), (std::vector<Home>{{2, B + 768}, {3, B + 768}}));
  // Tile 1 already holds 768 bytes, so output 0 starts at B + 768; tile 2 holds 768 + 4096, so
  // output 1 starts at B + 4864.
  EXPECT_EQ(homes_of(plan.output), (std::vector<Home>{{1, B + 768}, {2, B + 4864}}));
  // Both inner blocks share one staging phase: pair k takes slot k of 768 + 4096 bytes, the
  // right operand after the left; per inner block, every wave tile's left then right operand.
  const auto& staging = std::get<ExchangePhase>(plan.schedule.phases[0]).transfers;
  // Fields are source tile, destination tile, tensor and bytes; every destination is one of the
  // computing tiles 0 and 1.
  EXPECT_EQ(staging, (std::vector<Transfer>{{1, 0, 0, 768},
                                            {2, 0, 4, 4096},
                                            {3, 1, 2, 768},
                                            {2, 1, 4, 4096},
                                            {2, 0, 1, 768},
                                            {3, 0, 5, 4096},
                                            {0, 1, 3, 768},
                                            {3, 1, 5, 4096}}));
  std::vector<Allocation> staged;
  // copy_if keeps allocation order, so the staging allocations have to appear in the same order as
  // the transfers they receive.
  std::ranges::copy_if(plan.schedule.allocations, std::back_inserter(staged),
                       [](const Allocation& a) { return a.kind.is_staging(); });
  const std::uint32_t window = 0x50000;
  // On each destination tile, pair 0 takes the window and window + 768; pair 1 starts at 768 +
  // 4096 = 4864, with its right operand at 4864 + 768 = 5632. The list follows the transfer order
  // above.
  const std::array<std::uint32_t, 8> slots = {window,        window + 768,  window,
                                              window + 768,  window + 4864, window + 5632,
                                              window + 4864, window + 5632};
  // At least eight, because only the first eight staging allocations are compared.
  ASSERT_GE(staged.size(), slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s) {
    EXPECT_EQ(staged[s].address, slots[s]) << s;
    EXPECT_EQ(staged[s].tile, staging[s].destination_tile) << s;
  }

  // Four 12-row shards on 3 tiles: every tile computes an output of the single column, so the
  // right block has no free tile and goes to the least-filled tile of all, ties to the lowest
  // number (tile 0 rather than tile 2, which its search position 4 mod 3 would reach first).
  const BlockedGemmPlan crowded = sound_plan(with([](auto& c) {
    // 48 rows in 12-row shards give four shards, with one 32-wide inner block and one 32-wide
    // column block.
    c.rows = 48;
    c.row_block_dimension = 12;
    c.inner_dimension = 32;
    c.inner_block_dimension = 32;
    c.columns = 32;
    c.block_dimension = 32;
    c.tile_count = 3;
  }));
  // Left blocks are 12 × 32 × 2 = 768 bytes; the fourth joins tile 1, which already holds one, at
  // B + 768, just as the right block does on tile 0.
  EXPECT_EQ(homes_of(crowded.left), (std::vector<Home>{{1, B}, {2, B}, {0, B}, {1, B + 768}}));
  EXPECT_EQ(homes_of(crowded.right), (std::vector<Home>{{0, B + 768}}));
}

TEST(PlanBlockedGemm, WavesComputeEachOutputOnceAndSendItToTheNextTile) {
  // 4 × 2 output blocks on 3 tiles: waves of 3, 3 and 2; two inner blocks per batch.
  const BlockedGemmConfig config = with([](auto& c) {
    // 48 / 12 = 4 row shards times 128 / 64 = 2 column blocks give the eight outputs; 128 / 64
    // also gives two inner blocks.
    c.rows = 48;
    c.row_block_dimension = 12;
    c.columns = 128;
    c.inner_dimension = 128;
    c.tile_count = 3;
  });
  const BlockedGemmPlan plan = sound_plan(config);
  ASSERT_EQ(plan.output.size(), 8U);
  // Three waves of (staging, GEMM) once, then (move, copy).
  ASSERT_EQ(plan.schedule.phases.size(), 3U * 4U);
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    // Each output's home is the tile after the one computing it, wave by wave: 1, 2, 0, 1, 2, 0,
    // 1, 2.
    EXPECT_EQ(plan.output[i].tile, (i + 1) % 3);
  }
  for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<ComputePhase>(&plan.schedule.phases[p]);
    // Phases alternate exchange then compute, so exactly the odd indices hold compute phases.
    ASSERT_EQ(compute != nullptr, p % 2 == 1);
    if (compute == nullptr) {
      continue;
    }
    // A compute phase's op equals its index in the schedule.
    EXPECT_EQ(compute->op, p);
    std::set<std::pair<TileId, std::string>> seen;  // (tile, inner block)
    for (const KernelCommand& command : compute->commands) {
      if (command.specialization.operation.starts_with("gemm_")) {
        // metadata.at throws std::out_of_range without an inner_block entry, which small_config's
        // retained metadata provides; a failed insert for the same tile and inner block means a
        // duplicated GEMM.
        EXPECT_TRUE(seen.emplace(command.tile, command.metadata.at("inner_block")).second)
            << "tile " << command.tile << " twice in phase " << p;
      }
    }
  }
  // Tensor numbering: left [0, 8), right [8, 12), outputs [12, 20), accumulators [20, 28),
  // widened weights reserved [28, 36), move chunks from 36.
  EXPECT_EQ(plan.left.front().tensor, 0U);
  // Eight left blocks come from four shards × two inner blocks; the four right blocks come from
  // two inner × two column blocks.
  EXPECT_EQ(plan.left.back().tensor, 7U);
  EXPECT_EQ(plan.right.front().tensor, 8U);
  EXPECT_EQ(plan.output.front().tensor, 12U);
  const auto gemms = commands_of(plan.schedule, "gemm_");
  // The first GEMM writes the first accumulator, 20, not its output block.
  EXPECT_EQ(gemms.front()->output, 20U);
  const auto copies = commands_of(plan.schedule, "copy_u64");
  ASSERT_EQ(copies.size(), 8U);
  // Each 12 × 64 × 2 = 1536-byte output moves in one chunk, hence eight copies; their outputs sit
  // two IDs apart, the last at 36 + 2 × 7 = 50.
  EXPECT_EQ(copies.front()->output, 36U);
  EXPECT_EQ(copies.back()->output, 36U + 2 * 7);
  // Equal configurations give equal plans.
  EXPECT_EQ(plan_blocked_gemm(config), plan_blocked_gemm(config));
}

TEST(PlanBlockedGemm, TallOutputBlocksMoveInTwoChunks) {
  // 100 FP32 rows of 64 columns: 25600 bytes leave in 64 + 36 rows of at most 16592 bytes.
  const BlockedGemmPlan plan = sound_plan(with([](auto& c) {
    c.data_type = GemmDataType::f32();
    c.rows = 100;
    c.row_block_dimension = 100;
    c.inner_block_dimension = 8;
    c.tile_count = 2;
  }));
  const auto copies = commands_of(plan.schedule, "copy_u64");
  ASSERT_EQ(copies.size(), 2U);
  // 64 rows × 64 × 4 = 16384 bytes fit under 16592; a 65th row would make 16640, so the first
  // chunk stops at row 64.
  EXPECT_EQ(copies[0]->specialization.role, "output-wave-0-rows-0..64");
  EXPECT_EQ(copies[1]->specialization.role, "output-wave-0-rows-64..100");
  EXPECT_EQ(copies[1]->metadata.at("row_start"), "64");
  // 36 rows × 64 columns × 4 bytes = 9216.
  EXPECT_EQ(copies[1]->metadata.at("bytes"), "9216");
  // 9216 bytes are 1152 words: 192 per worker.
  EXPECT_EQ(copies[1]->arguments, (std::vector<std::uint32_t>{1152, 192, 0}));
  // The two chunks take consecutive tensor IDs.
  EXPECT_EQ(copies[0]->output + 1, copies[1]->output);
}

TEST(PlanBlockedGemm, WithoutProfileMetadataCommandsCarryNone) {
  const BlockedGemmPlan plan = sound_plan(with([](auto& c) {
    // FP8 weights add expansion commands, so their metadata is checked as well.
    c.retain_profile_metadata = false;
    c.data_type = GemmDataType::f16_f8_weights(3);
  }));
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        EXPECT_TRUE(command.metadata.empty());
        // Without metadata, the copy's role drops the wave and row range and becomes plain
        // gemm-output, and its shape is empty.
        if (command.specialization.operation == "copy_u64") {
          EXPECT_EQ(command.specialization.role, "gemm-output");
          EXPECT_TRUE(command.specialization.shape.empty());
        }
      }
    }
  }
}

TEST(PlanBlockedGemm, NativeFp8CarriesTheSixBitProductScale) {
  const BlockedGemmPlan plan = sound_plan(with([](auto& c) {
    // -20 + -12 = -32, the lowest signed six-bit value; the error case one below it is refused.
    c.data_type = GemmDataType::f8_f143(-20, -12);
    c.inner_block_dimension = 32;
  }));
  for (const KernelCommand* command : commands_of(plan.schedule, "gemm_")) {
    // 32 is -32 as a six-bit two's-complement pattern: 64 − 32.
    EXPECT_EQ(command->arguments, std::vector<std::uint32_t>{32});
  }
}

TEST(PlanBlockedGemm, FineInnerBlocksPassForFp32AndOversizedLeftBlocksAreLeftToLowering) {
  // 8 is the narrowest inner block FP32 accepts.
  sound_plan(with([](auto& c) {
    c.data_type = GemmDataType::f32();
    c.inner_block_dimension = 8;
  }));
  // 200 × 64 FP16 left blocks are 25600 bytes: planned, refused later by exchange lowering.
  const auto plan = plan_blocked_gemm(with([](auto& c) {
    c.rows = 200;
    c.row_block_dimension = 200;
    c.columns = 32;
    c.block_dimension = 32;
  }));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_TRUE(plan->schedule.validate_allocations());
  EXPECT_TRUE(plan->schedule.check_dataflow()) << plan->schedule.check_dataflow().error().display();
  const auto lowered = plan->schedule.lower_tile_programs(exchange::Topology::kelda());
  // Unlike the 32768-byte right blocks rejected during planning, this left block passes planning,
  // allocation and dataflow checks, and fails only in lowering, as an Exchange error.
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().kind, CompileError::Kind::Exchange) << lowered.error().display();
}

TEST(RemapGemmTensors, ShiftsEveryIdentifierAndReportsOverflow) {
  const BlockedGemmPlan original = sound_plan(with([](auto& c) { c.tile_count = 2; }));
  BlockedGemmPlan unchanged = original;
  // A zero shift must leave the plan equal to the original.
  ASSERT_TRUE(remap_gemm_tensors(unchanged, 0));
  EXPECT_EQ(unchanged, original);

  BlockedGemmPlan shifted = original;
  ASSERT_TRUE(remap_gemm_tensors(shifted, 1000));
  EXPECT_EQ(shifted.output[0].tensor, original.output[0].tensor + 1000);
  const auto alias = std::ranges::find_if(shifted.schedule.allocations,
                                          [](const Allocation& a) { return a.kind.is_alias(); });
  ASSERT_NE(alias, shifted.schedule.allocations.end());
  // Alias allocations carry a tensor ID as payload, which is shifted too, here to the output's new
  // ID.
  EXPECT_EQ(alias->kind.payload, shifted.output[0].tensor);
  const KernelCommand* gemm = commands_of(shifted.schedule, "gemm_").front();
  // Command inputs are shifted in step with the placements they name.
  EXPECT_EQ(gemm->inputs[0], shifted.left[0].tensor);
  EXPECT_EQ(gemm->inputs[1], shifted.right[0].tensor);
  EXPECT_TRUE(shifted.schedule.validate_allocations());
  EXPECT_TRUE(shifted.schedule.check_dataflow())
      << shifted.schedule.check_dataflow().error().display();

  BlockedGemmPlan overflowing = original;
  // Shifting by OPEN_END overflows the IDs, and this must come back as an error.
  EXPECT_EQ(remap_gemm_tensors(overflowing, OPEN_END).error(),
            CompileError::graph("GEMM tensor ID overflow"));
}

TEST(RotateGemmPlanTiles, RenumbersTilesCyclically) {
  const BlockedGemmPlan original = sound_plan(with([](auto& c) {
    c.rows = 48;
    c.row_block_dimension = 12;
    c.tile_count = 3;
  }));
  BlockedGemmPlan rotated = original;
  // Rotating by 2 on 3 tiles maps tile t to (t + 2) mod 3: 0 → 2, 1 → 0, 2 → 1.
  ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 2));
  for (std::size_t i = 0; i < original.output.size(); ++i) {
    EXPECT_EQ(rotated.output[i].tile, (original.output[i].tile + 2) % 3);
  }
  const auto& transfer = std::get<ExchangePhase>(rotated.schedule.phases[0]).transfers.front();
  const auto& before = std::get<ExchangePhase>(original.schedule.phases[0]).transfers.front();
  EXPECT_EQ(transfer.source_tile, (before.source_tile + 2) % 3);
  EXPECT_EQ(transfer.destination_tile, (before.destination_tile + 2) % 3);
  EXPECT_TRUE(rotated.schedule.validate_allocations());
  EXPECT_TRUE(rotated.schedule.check_dataflow())
      << rotated.schedule.check_dataflow().error().display();

  // 65535 is a multiple of 3: no rotation at all, which a 16-bit sum would get wrong.
  BlockedGemmPlan full_turn = original;
  // Both sides get the same made-up peak SRAM table, so the comparison does not depend on the
  // planned one.
  full_turn.schedule.peak_sram = {{0, 10}, {2, 30}};
  // 65535 mod 3 = 0.
  ASSERT_TRUE(rotate_gemm_plan_tiles(full_turn, 65535));
  BlockedGemmPlan expected = original;
  expected.schedule.peak_sram = {{0, 10}, {2, 30}};
  EXPECT_EQ(full_turn, expected);

  BlockedGemmPlan colliding = original;
  colliding.schedule.peak_sram = {{0, 10}, {3, 30}};  // 3 is no tile of the plan
  // Rotating by 1 sends 0 to 1 and 3 to (3 + 1) mod 3 = 1, so the two entries collide.
  EXPECT_EQ(rotate_gemm_plan_tiles(colliding, 1).error(),
            CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));

  BlockedGemmPlan empty;
  // A default plan accepts a zero rotation, while rotating it by 1 fails.
  EXPECT_TRUE(rotate_gemm_plan_tiles(empty, 0));
  EXPECT_EQ(rotate_gemm_plan_tiles(empty, 1).error(),
            CompileError::graph("GEMM tile rotation requires tiles"));
}

}  // namespace
}  // namespace vesk::compiler
