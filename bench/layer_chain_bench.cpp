// Cost of composing one BERT-base pre-norm layer (128 tokens, FP16, 1472 tiles) from the planners
// in C++: layer norm, the Q, K and V GEMMs with bias and reblocking, attention on row shards, the
// projection, residual add, second layer norm, the feed-forward pair with GeLU and the second
// residual. python/bench/layer_chain_seconds.py makes the same calls through the Python handles
// and prints this figure beside its own.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bench_result.hpp"
#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/compiler/gemm/a16_gemm.hpp"
#include "vesk/compiler/gemm/bias.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"

namespace {

using namespace vesk::compiler;
using rowwise::RowShardPlacement;
using Shards = std::vector<RowShardPlacement>;
using Blocks = std::vector<BlockPlacement>;

// The encoder compile's own sizes and choices for BERT-base: one row per shard, 4 query rows per
// attention block, all data above the exchange window, the smallest layer-norm epsilon step.
constexpr std::uint16_t SEQUENCE = 128;
// With ROW_SHARD_ROWS at 1, the 128 tokens become 128 shards of 768 FP16 columns, so each shard's
// home allocation in input_of is 1 × 768 × 2 = 1536 bytes.
constexpr std::uint16_t HIDDEN = 768;
constexpr std::uint16_t HEADS = 12;
constexpr std::uint16_t FEED_FORWARD = 3072;
constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t ROW_SHARD_ROWS = 1;
constexpr std::uint16_t QUERY_BLOCK_ROWS = 4;
constexpr std::uint16_t BLOCK = 64;
// Every planner call below takes DATA_BASE as its lower bound and TORV_MAX_DATA_LIMIT as its upper
// bound, and the memory policy built in start spans the same range.
constexpr std::uint32_t DATA_BASE = 0x58000;

// A schedule grown in call order by each append, with the memory policy whose resident and
// transient arenas the appends place their outputs in; start must build it, since it also sets the
// tile count.
struct Layer {
  Schedule schedule;
  MemoryPolicy memory;

  // The row block comes from the shape-based choice for FP16 64-wide blocks on all tiles; when no
  // block is found it falls back to SEQUENCE, one block of all 128 rows.
  BlockedGemmConfig gemm(std::uint16_t inner, std::uint16_t columns) const {
    const std::uint16_t row_block =
        choose_gemm_row_block_for_shape(SEQUENCE, inner, BLOCK, columns, BLOCK, TILES,
                                        GemmDataType::f16())
            .value_or(SEQUENCE);
    return {.rows = SEQUENCE,
            .inner_dimension = inner,
            .columns = columns,
            .block_dimension = BLOCK,
            .inner_block_dimension = BLOCK,
            .row_block_dimension = row_block,
            .tile_count = TILES,
            .data_base = DATA_BASE,
            .data_limit = TORV_MAX_DATA_LIMIT,
            .data_type = GemmDataType::f16(),
            .retain_profile_metadata = false};
  }

  // The bit_cast yields, at compile time, the IEEE single-precision bit pattern of 2^-30, which
  // the config carries as an integer.
  Shards norm(std::span<const RowShardPlacement> input) {
    const rowwise::AppendAffineLayerNormConfig config{
        .data_base = DATA_BASE,
        .data_limit = TORV_MAX_DATA_LIMIT,
        .epsilon_bits = std::bit_cast<std::uint32_t>(0x1p-30f)};
    return must(rowwise::append_affine_layer_norm_f16_with_memory_policy(schedule, input, config,
                                                                         memory))
        .output;
  }

  // GEMM, bias and reblocking into row shards; the GEMM output ends.
  Shards dense(std::span<const RowShardPlacement> input, std::uint16_t columns) {
    // The inner dimension is read from the first shard, so the input must not be empty and all its
    // shards are taken to have that column count.
    auto gemm = must(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        schedule, input, this->gemm(input.front().columns, columns), memory));
    must(append_bias_f16_c16_in_arenas(schedule, gemm.output, memory.resident));
    // The bias is added to the GEMM output before reblocking, so the row shards carry the biased
    // values; the GEMM output's lifetime ends only after this reblocking has read it.
    auto shards = must(rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
        schedule, gemm.output, columns, ROW_SHARD_ROWS, memory.transient));
    must(rowwise::end_tensor_lifetimes(schedule, gemm.output));
    return shards;
  }

  // Q, K and V each come from their own dense call on the same normed input, so one attention
  // appends four GEMMs, the fourth being the projection.
  Shards attend(std::span<const RowShardPlacement> input) {
    const Shards query = dense(input, HIDDEN);
    const Shards key = dense(input, HIDDEN);
    const Shards values = dense(input, HIDDEN);
    const attention::FlashAttentionConfig config{.batch_size = 1,
                                                 .query_sequence_length = 0,
                                                 .sequence_length = SEQUENCE,
                                                 .hidden_size = HIDDEN,
                                                 .attention_heads = HEADS,
                                                 .query_block_rows = QUERY_BLOCK_ROWS,
                                                 .key_block_rows = 0,
                                                 .tile_count = TILES,
                                                 .data_base = DATA_BASE,
                                                 .data_limit = TORV_MAX_DATA_LIMIT};
    const auto plan = must(attention::append_flash_attention_from_a16_qkv_in_arenas(
        schedule, query, key, values, config, memory.transient));
    // Q, K and V end only after the attention composition that reads them has been appended.
    for (const Shards* shards : {&query, &key, &values}) {
      must(rowwise::end_tensor_lifetimes(schedule, *shards));
    }
    const Shards heads = must(attention::append_flash_attention_to_a16_row_shards_in_arenas(
        schedule, plan, memory.transient));
    // The projection reads the gathered heads, so their lifetime ends after it.
    Shards projected = dense(heads, HIDDEN);
    must(rowwise::end_tensor_lifetimes(schedule, heads));
    return projected;
  }

  // GeLU writes A16 blocks rather than row shards, so the down GEMM uses the block-input variant;
  // its biased output is then reblocked to HIDDEN-wide row shards so that it matches x for the
  // residual add.
  Shards feed_forward(std::span<const RowShardPlacement> input) {
    auto up = must(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        schedule, input, gemm(HIDDEN, FEED_FORWARD), memory));
    must(append_bias_f16_c16_in_arenas(schedule, up.output, memory.resident));
    const Blocks activated = must(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(
        schedule, up.output, memory.transient));
    must(rowwise::end_tensor_lifetimes(schedule, up.output));
    auto down = must(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
        schedule, activated, gemm(FEED_FORWARD, HIDDEN), memory));
    must(rowwise::end_tensor_lifetimes(schedule, activated));
    must(append_bias_f16_c16_in_arenas(schedule, down.output, memory.resident));
    Shards shards = must(rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
        schedule, down.output, HIDDEN, ROW_SHARD_ROWS, memory.transient));
    must(rowwise::end_tensor_lifetimes(schedule, down.output));
    return shards;
  }

  // x = x + attention(LN(x)); x = x + feed_forward(LN(x)).
  void run(std::span<const RowShardPlacement> x) {
    const Shards normed = norm(x);
    const Shards attended = attend(normed);
    must(rowwise::end_tensor_lifetimes(schedule, normed));
    must(rowwise::append_add_f16_row_shards_in_place(schedule, x, attended));
    must(rowwise::end_tensor_lifetimes(schedule, attended));
    const Shards normed_again = norm(x);
    const Shards forward = feed_forward(normed_again);
    must(rowwise::end_tensor_lifetimes(schedule, normed_again));
    must(rowwise::append_add_f16_row_shards_in_place(schedule, x, forward));
    must(rowwise::end_tensor_lifetimes(schedule, forward));
  }
};

// The layer's input: one row per shard, shard i on tile i at the base of the transient memory.
Layer start() {
  // Array order is preference order: resident data tries OrdinaryHigh first and transient data
  // OrdinaryLow first, keeping the two kinds apart where space allows.
  constexpr std::array resident{TorvMemoryRegion::OrdinaryHigh, TorvMemoryRegion::OrdinaryLow};
  constexpr std::array transient{TorvMemoryRegion::OrdinaryLow, TorvMemoryRegion::OrdinaryHigh};
  // must throws with the library's message if the policy cannot be built over this range.
  Layer layer{
      .schedule = {},
      .memory = must(MemoryPolicy::torv(DATA_BASE, TORV_MAX_DATA_LIMIT, resident, transient))};
  layer.schedule.tile_count = TILES;
  return layer;
}

// Tile, tensor id and row_start all equal the shard's first row, so with one row per shard the
// shards sit on tiles 0 to 127, each as tensor 0 to 127.
Shards input_of(Layer& layer) {
  Shards shards;
  const std::uint32_t base = layer.memory.transient.front().base;
  for (std::uint16_t row = 0; row < SEQUENCE; row += ROW_SHARD_ROWS) {
    const RowShardPlacement shard{.tile = row,
                                  .row_start = row,
                                  .rows = ROW_SHARD_ROWS,
                                  .columns = HIDDEN,
                                  .tensor = row,
                                  .address = base};
    // A home allocation live from phase 0 to OPEN_END keeps the input reserved for the whole
    // layer, since the residual adds write back into it.
    layer.schedule.allocations.push_back({.tensor = shard.tensor,
                                          .tile = shard.tile,
                                          .address = base,
                                          .size = std::uint32_t{ROW_SHARD_ROWS} * HIDDEN * 2,
                                          .live_from = 0,
                                          .live_until = OPEN_END,
                                          .kind = AllocationKind::home()});
    shards.push_back(shard);
  }
  return shards;
}

// Each iteration builds a fresh layer, so the time includes building the memory policy and the
// input allocations as well as the chain.
void BM_BertBaseLayerChain(benchmark::State& state) {
  for (auto _ : state) {
    Layer layer = start();
    const Shards x = input_of(layer);
    layer.run(x);
    benchmark::DoNotOptimize(layer.schedule);
    // The counters are overwritten on every iteration; the reported values are those of the last
    // layer built.
    state.counters["phases"] = static_cast<double>(layer.schedule.phases.size());
    state.counters["allocations"] = static_cast<double>(layer.schedule.allocations.size());
  }
}
BENCHMARK(BM_BertBaseLayerChain)->Unit(benchmark::kMillisecond);

// One deep copy of the finished layer's schedule: what each step of the Python chain adds, since
// a handle is never changed in place.
void BM_CopyOfBertBaseLayerSchedule(benchmark::State& state) {
  // The layer is built once, outside the timed loop, so only the copy of its schedule is measured,
  // not the memory policy or the shards.
  Layer layer = start();
  const Shards x = input_of(layer);
  layer.run(x);
  for (auto _ : state) {
    Schedule copy = layer.schedule;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOfBertBaseLayerSchedule)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
