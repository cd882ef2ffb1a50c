// Cost of composing an encoder-sized feed-forward chain on the full board: layer norm, a GEMM on
// its row shards (729 × 1152 × 3456, FP16), bias add, GeLU into A16 blocks and a GEMM on those
// blocks back to 1152 columns. The floor beside it is a deep copy of the chain's own result: the
// planners should cost a small multiple of writing their output once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bench_result.hpp"
#include "vesk/compiler/gemm/a16_gemm.hpp"
#include "vesk/compiler/gemm/bias.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"
#include "vesk/exchange/topology.hpp"

namespace {

using namespace vesk::compiler;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t ROWS = 729;
constexpr std::uint16_t HIDDEN = 1152;
constexpr std::uint16_t FEED_FORWARD = 3456;
constexpr std::uint32_t DATA_BASE = 0x88000;
constexpr std::uint32_t DATA_LIMIT = 0xe8000;

BlockedGemmConfig gemm(std::uint16_t inner_dimension, std::uint16_t columns) {
  const auto row_block = choose_gemm_row_block_for_shape(ROWS, inner_dimension, 64, columns, 64,
                                                         TILES, GemmDataType::f16());
  if (!row_block) {
    throw std::runtime_error("no row block for the encoder GEMM");
  }
  return {.rows = ROWS,
          .inner_dimension = inner_dimension,
          .columns = columns,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = *row_block,
          .tile_count = TILES,
          .data_base = DATA_BASE,
          .data_limit = DATA_LIMIT,
          .data_type = GemmDataType::f16(),
          .retain_profile_metadata = false};
}

struct Chain {
  Schedule schedule;
  std::vector<BlockPlacement> biases;
  AppendedBlockedGemm up;
  AppendedBlockedGemm down;
};

Chain encoder_chain() {
  rowwise::AffineLayerNormPlan norm =
      must(rowwise::plan_affine_layer_norm_f16({.rows = ROWS,
                                                .columns = HIDDEN,
                                                .row_block_dimension = 16,
                                                .tile_count = TILES,
                                                .data_base = DATA_BASE,
                                                .data_limit = DATA_LIMIT,
                                                .epsilon_bits = 0x3727c5ac}));
  Chain chain{.schedule = std::move(norm.schedule), .biases = {}, .up = {}, .down = {}};
  Schedule& schedule = chain.schedule;
  chain.up = must(
      append_blocked_gemm_f16_with_a16_input(schedule, norm.output, gemm(HIDDEN, FEED_FORWARD)));
  must(rowwise::end_tensor_lifetimes(schedule,
                                     std::span<const rowwise::RowShardPlacement>(norm.output)));
  chain.biases = must(append_bias_f16_c16(schedule, chain.up.output, DATA_BASE, DATA_LIMIT));
  const std::vector<BlockPlacement> activated = must(
      rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, chain.up.output, DATA_BASE, DATA_LIMIT));
  must(rowwise::end_tensor_lifetimes(schedule, std::span<const BlockPlacement>(chain.up.output)));
  chain.down = must(
      append_blocked_gemm_f16_with_a16_blocks(schedule, activated, gemm(FEED_FORWARD, HIDDEN)));
  return chain;
}

void BM_EncoderFeedForwardChain(benchmark::State& state) {
  for (auto _ : state) {
    Chain chain = encoder_chain();
    benchmark::DoNotOptimize(chain);
  }
  const Chain chain = encoder_chain();
  state.counters["phases"] = static_cast<double>(chain.schedule.phases.size());
  state.counters["allocations"] = static_cast<double>(chain.schedule.allocations.size());
}
BENCHMARK(BM_EncoderFeedForwardChain)->Unit(benchmark::kMillisecond);

// The chain's two GEMMs planned alone, without composing them into the chain's schedule.
void BM_PlanEncoderGemmsAlone(benchmark::State& state) {
  const BlockedGemmConfig up = gemm(HIDDEN, FEED_FORWARD);
  const BlockedGemmConfig down = gemm(FEED_FORWARD, HIDDEN);
  for (auto _ : state) {
    BlockedGemmPlan up_plan = must(plan_blocked_gemm(up));
    BlockedGemmPlan down_plan = must(plan_blocked_gemm(down));
    benchmark::DoNotOptimize(up_plan);
    benchmark::DoNotOptimize(down_plan);
  }
}
BENCHMARK(BM_PlanEncoderGemmsAlone)->Unit(benchmark::kMillisecond);

// The floor: one deep copy of the chain's result, which must be a sound program of the board.
void BM_CopyOfEncoderFeedForwardChain(benchmark::State& state) {
  const Chain chain = encoder_chain();
  must(chain.schedule.validate_allocations());
  must(chain.schedule.lower_tile_programs(vesk::exchange::Topology::kelda()));
  for (auto _ : state) {
    Chain copy = chain;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOfEncoderFeedForwardChain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
