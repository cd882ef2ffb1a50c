// Cost of planning a large blocked GEMM against its floor: an FP16 1458 × 3456 × 3456 product
// on 1472 tiles (row block from the row-block choice, 64-wide blocks and inner blocks), and a
// deep copy of the plan it returns, timed in the same iterations. Reported: plan_ms, copy_ms and
// their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"

namespace {

using vesk::compiler::BlockedGemmConfig;
using vesk::compiler::BlockedGemmPlan;
using vesk::compiler::GemmDataType;

BlockedGemmConfig large_config() {
  const auto row_block =
      vesk::compiler::choose_gemm_row_block_for(1458, 64, 3456, 64, 1472, GemmDataType::f16());
  if (!row_block) {
    throw std::logic_error("the benchmark shape must have a row block");
  }
  return {
      .rows = 1458,
      .inner_dimension = 3456,
      .columns = 3456,
      .block_dimension = 64,
      .inner_block_dimension = 64,
      .row_block_dimension = *row_block,
      .tile_count = 1472,
      .data_base = 0xa0000,
      .data_limit = 0xe8000,
      .data_type = GemmDataType::f16(),
      .retain_profile_metadata = true,
  };
}

void BM_PlanBlockedGemmAgainstCopyFloor(benchmark::State& state) {
  const BlockedGemmConfig config = large_config();
  using Clock = std::chrono::steady_clock;
  double plan_seconds = 0;
  double copy_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto plan = vesk::compiler::plan_blocked_gemm(config);
    const auto planned = Clock::now();
    if (!plan) {
      throw std::logic_error(plan.error().display());
    }
    const BlockedGemmPlan copy = *plan;
    benchmark::DoNotOptimize(copy.schedule.phases.data());
    const auto copied = Clock::now();

    const double planning = std::chrono::duration<double>(planned - start).count();
    plan_seconds += planning;
    copy_seconds += std::chrono::duration<double>(copied - planned).count();
    state.SetIterationTime(planning);
    state.counters["allocations"] = static_cast<double>(plan->schedule.allocations.size());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["plan_ms"] = 1e3 * plan_seconds / iterations;
  state.counters["copy_ms"] = 1e3 * copy_seconds / iterations;
  state.counters["ratio"] = plan_seconds / copy_seconds;
}
BENCHMARK(BM_PlanBlockedGemmAgainstCopyFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
