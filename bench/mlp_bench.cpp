// The composed MLP of the self-checks (F32, batch 512, width 2048, 1472 tiles) planned, validated
// and lowered to tile programs, beside a deep copy of the plan and of the programs: the floor that
// any producer of the same records must pay. Planning at 2 and at 8 layers (about 4 times the
// allocations) shows its cost per allocation staying flat. The dataflow proof is timed beside
// validation.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "tile_program_copy.hpp"
#include "vesk/checks/composed_mlp.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::mlp {
namespace {

const exchange::Topology& kelda() {
  static const exchange::Topology topology = exchange::Topology::kelda();
  return topology;
}

BlockedMlpConfig config(std::int64_t layers) {
  return *tests::composed_mlp_config(static_cast<std::uint16_t>(layers));
}

// Planned once per layer count, for the benchmarks that read a finished plan.
const BlockedMlpPlan& planned(std::int64_t layers) {
  static std::map<std::int64_t, BlockedMlpPlan> plans;
  auto found = plans.find(layers);
  if (found == plans.end()) {
    found = plans.emplace(layers, *plan_blocked_mlp(config(layers))).first;
  }
  return found->second;
}

const BlockedMlpPlan& eight_layers() {
  return planned(8);
}

// Seconds per allocation of the plan (shown in ns or us by the counter's scaling).
void count_allocations(benchmark::State& state, std::size_t allocations) {
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["time_per_allocation"] = benchmark::Counter(
      static_cast<double>(allocations),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PlanMlp(benchmark::State& state) {
  const BlockedMlpConfig mlp = config(state.range(0));
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto plan = plan_blocked_mlp(mlp);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      return;
    }
    allocations = plan->schedule.allocations.size();
    benchmark::DoNotOptimize(plan);
  }
  count_allocations(state, allocations);
}

void BM_CopyMlpPlan(benchmark::State& state) {
  const BlockedMlpPlan& plan = planned(state.range(0));
  for (auto _ : state) {
    BlockedMlpPlan copy = plan;
    benchmark::DoNotOptimize(copy);
  }
  count_allocations(state, plan.schedule.allocations.size());
}

void BM_ValidateMlp(benchmark::State& state) {
  const Schedule& schedule = eight_layers().schedule;
  for (auto _ : state) {
    auto valid = schedule.validate_allocations();
    if (!valid) {
      state.SkipWithError(valid.error().display().c_str());
      return;
    }
  }
}

// The dataflow proof of the same schedule, beside its validation above.
void BM_CheckMlpDataflow(benchmark::State& state) {
  const Schedule& schedule = eight_layers().schedule;
  for (auto _ : state) {
    auto sound = schedule.check_dataflow();
    if (!sound) {
      state.SkipWithError(sound.error().display().c_str());
      return;
    }
  }
  count_allocations(state, schedule.allocations.size());
}

void BM_LowerMlpTilePrograms(benchmark::State& state) {
  const Schedule& schedule = eight_layers().schedule;
  for (auto _ : state) {
    auto programs = schedule.lower_tile_programs(kelda());
    if (!programs) {
      state.SkipWithError(programs.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
  }
}

// A deep copy: every shared stream is copied into a fresh list, as a program without sharing
// would hold it.
void BM_CopyMlpTilePrograms(benchmark::State& state) {
  const auto programs = *eight_layers().schedule.lower_tile_programs(kelda());
  for (auto _ : state) {
    std::vector<LoweredTileProgram> copy = programs;
    vesk::bench::unshare_streams(copy);
    benchmark::DoNotOptimize(copy);
  }
}

// The whole path of the check's MLP, from configuration to tile programs.
void BM_PlanValidateLowerMlp(benchmark::State& state) {
  const BlockedMlpConfig mlp = config(8);
  for (auto _ : state) {
    auto plan = plan_blocked_mlp(mlp);
    auto valid = plan ? plan->schedule.validate_allocations() : Result<void>();
    auto programs = plan && valid ? plan->schedule.lower_tile_programs(kelda())
                                  : Result<std::vector<LoweredTileProgram>>();
    if (!plan || !valid || !programs) {
      state.SkipWithError("the composed MLP failed to plan, validate or lower");
      return;
    }
    benchmark::DoNotOptimize(programs);
  }
}

BENCHMARK(BM_PlanMlp)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMlpPlan)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateMlp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckMlpDataflow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerMlpTilePrograms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMlpTilePrograms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanValidateLowerMlp)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::compiler::mlp

BENCHMARK_MAIN();
