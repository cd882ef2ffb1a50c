// Cost of the row-wise planners against their floor, a deep copy of what they produce: the
// 729 × 1152 layer norm planned on 1472 tiles beside a copy of its plan, and the reblocking of a
// 729 × 1152 C16 grid into 61 row shards beside a copy of the resulting schedule and shards.
// Reported per benchmark, in thread CPU time: plan_us, copy_us and their ratio.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"

namespace {

using namespace vesk::compiler;
using namespace vesk::compiler::rowwise;
// The calling thread's CPU time: the machine that runs the benchmarks is shared, and wall time
// there measures the neighbours as much as the planner.
struct Clock {
  using time_point = double;
  static double now() {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + 1e-9 * static_cast<double>(time.tv_nsec);
  }
};

double seconds(double from, double to) {
  return to - from;
}

void report(benchmark::State& state, double plan_seconds, double copy_seconds) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["plan_us"] = 1e6 * plan_seconds / iterations;
  state.counters["copy_us"] = 1e6 * copy_seconds / iterations;
  state.counters["ratio"] = plan_seconds / copy_seconds;
}

void BM_LayerNorm729x1152AgainstCopy(benchmark::State& state) {
  const AffineLayerNormConfig config{
      729, 1152, 12, 1472, 0xa0000, 0xe8000, std::bit_cast<std::uint32_t>(1e-6f)};
  double plan_seconds = 0;
  double copy_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto plan = plan_affine_layer_norm_f16(config);
    const auto planned = Clock::now();
    if (!plan) {
      throw std::logic_error(plan.error().display());
    }
    const AffineLayerNormPlan copy = *plan;
    benchmark::DoNotOptimize(copy.schedule.allocations.data());
    const auto copied = Clock::now();
    plan_seconds += seconds(start, planned);
    copy_seconds += seconds(planned, copied);
    state.SetIterationTime(seconds(start, planned));
  }
  report(state, plan_seconds, copy_seconds);
}
BENCHMARK(BM_LayerNorm729x1152AgainstCopy)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The output grid of a 729 × 1152 GEMM in blocks of 92 rows and 64 columns (8 × 18 blocks), block
// n on tile 100 + n, with its home storage in the input schedule.
struct C16Grid {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};

C16Grid c16_grid() {
  C16Grid grid;
  grid.schedule.tile_count = 1472;
  for (std::uint16_t block_row = 0; block_row < 8; ++block_row) {
    for (std::uint16_t block_column = 0; block_column < 18; ++block_column) {
      const auto n = static_cast<std::uint16_t>(grid.blocks.size());
      const auto row_start = static_cast<std::uint16_t>(92 * block_row);
      const BlockPlacement block{n,
                                 static_cast<TileId>(100 + n),
                                 0x90000,
                                 block_row,
                                 block_column,
                                 row_start,
                                 static_cast<std::uint16_t>(std::min(92, 729 - row_start)),
                                 static_cast<std::uint16_t>(64 * block_column),
                                 64};
      grid.blocks.push_back(block);
      grid.schedule.allocations.push_back({n, block.tile, block.address,
                                           std::uint32_t{block.rows} * 64 * 2, 0, OPEN_END,
                                           AllocationKind::home()});
    }
  }
  return grid;
}

void BM_Reblock729x1152Into61ShardsAgainstCopy(benchmark::State& state) {
  const C16Grid grid = c16_grid();
  const std::vector<MemoryArena> arenas = {{0xa0000, 0xe8000}};
  double plan_seconds = 0;
  double copy_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Schedule schedule = grid.schedule;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto shards =
        append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, grid.blocks, 1152, 12, arenas);
    const auto planned = Clock::now();
    if (!shards || shards->size() != 61) {
      throw std::logic_error("the benchmark grid must reblock into 61 shards");
    }
    const Schedule schedule_copy = schedule;
    const std::vector<RowShardPlacement> shards_copy = *shards;
    benchmark::DoNotOptimize(schedule_copy.allocations.data());
    benchmark::DoNotOptimize(shards_copy.data());
    const auto copied = Clock::now();
    plan_seconds += seconds(start, planned);
    copy_seconds += seconds(planned, copied);
    state.SetIterationTime(seconds(start, planned));
  }
  report(state, plan_seconds, copy_seconds);
}
BENCHMARK(BM_Reblock729x1152Into61ShardsAgainstCopy)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
