// Flash attention of 1024 rows over 16 heads on the full board: planned, composed from row
// shards, gathered and lowered, beside a plain deep copy of the records that pipeline produces,
// the floor that any producer of the same records must pay. Its stages are measured apart too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tile_program_copy.hpp"
#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::attention {
namespace {

using rowwise::RowShardPlacement;

const exchange::Topology& kelda() {
  static const exchange::Topology topology = exchange::Topology::kelda();
  return topology;
}

// The long-sequence configuration: 1 batch entry, 1024 rows, width 1152, 16 heads, key blocks of
// 92 rows: 1376 tasks and 12 key batches.
constexpr FlashAttentionConfig CONFIG{1, 0, 1024, 1152, 16, 0, 92, 1472, 0xa0000, 0xe8000};
constexpr std::uint32_t OUTPUT_BASE = 0xc0000;
constexpr std::uint32_t OUTPUT_LIMIT = 0xe8000;

// Q, K and V in 64 row shards of 16 rows on tiles 0..63, below the data range.
struct Inputs {
  std::vector<RowShardPlacement> shards;
  Schedule schedule;
};

const Inputs& inputs() {
  static const Inputs built = [] {
    Inputs in;
    in.schedule.tile_count = CONFIG.tile_count;
    for (std::uint16_t i = 0; i < 64; ++i) {
      const RowShardPlacement shard{i, static_cast<std::uint16_t>(16 * i), 16, 1152, i, 0x90000};
      in.shards.push_back(shard);
      in.schedule.allocations.push_back({shard.tensor, shard.tile, shard.address, 16U * 1152 * 2, 0,
                                         OPEN_END, AllocationKind::home()});
    }
    return in;
  }();
  return built;
}

// Everything the pipeline produces.
struct Result {
  FlashAttentionPlan plan;
  std::vector<RowShardPlacement> output;
  Schedule schedule;
  std::vector<LoweredTileProgram> programs;
};

template <class T>
T must(compiler::Result<T> value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "%s: %s\n", what, value.error().display().c_str());
    std::abort();
  }
  return std::move(*value);
}

Schedule composed(FlashAttentionPlan& plan, std::vector<RowShardPlacement>& output) {
  const Inputs& in = inputs();
  Schedule schedule = in.schedule;
  plan =
      must(append_flash_attention_from_a16_qkv(schedule, in.shards, in.shards, in.shards, CONFIG),
           "composition");
  output = must(append_flash_attention_to_a16_row_shards(schedule, plan, OUTPUT_BASE, OUTPUT_LIMIT),
                "gather");
  return schedule;
}

Result pipeline() {
  Result result;
  result.schedule = composed(result.plan, result.output);
  result.programs = must(result.schedule.lower_tile_programs(kelda()), "lowering");
  return result;
}

void BM_AttentionPipeline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(pipeline());
  }
}

// A deep copy: every shared exchange row is copied into a fresh list, as a program without
// sharing would hold it.
void BM_CopyAttentionResult(benchmark::State& state) {
  const Result result = pipeline();
  if (!result.schedule.validate_allocations()) {
    std::fprintf(stderr, "the composed attention does not validate\n");
    std::abort();
  }
  for (auto _ : state) {
    Result copy = result;
    vesk::bench::unshare_streams(copy.programs);
    benchmark::DoNotOptimize(copy);
  }
}

void BM_PlanFlashAttention(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan_flash_attention(CONFIG));
  }
}

void BM_ComposeAndGather(benchmark::State& state) {
  for (auto _ : state) {
    FlashAttentionPlan plan;
    std::vector<RowShardPlacement> output;
    benchmark::DoNotOptimize(composed(plan, output));
  }
}

void BM_LowerComposedAttention(benchmark::State& state) {
  FlashAttentionPlan plan;
  std::vector<RowShardPlacement> output;
  const Schedule schedule = composed(plan, output);
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.lower_tile_programs(kelda()));
  }
}

BENCHMARK(BM_AttentionPipeline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAttentionResult)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanFlashAttention)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComposeAndGather)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerComposedAttention)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::compiler::attention

BENCHMARK_MAIN();
