// Cost of compiling a whole BERT-base encoder (128 tokens, FP16, 1472 tiles): planned with its
// choices measured, validated, and lowered to tile programs, beside a deep copy of the results as
// the floor; and with the choices given, at 3 and at 12 layers, so that the time per layer shows
// whether appending a layer costs the same however long the schedule has grown.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "tile_program_copy.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/exchange/topology.hpp"

namespace {

using namespace vesk::compiler;

model::EncoderModelConfig bert_base(std::uint16_t layers, bool given_choices) {
  model::EncoderModelConfig config;
  config.sequence = 128;
  config.hidden = 768;
  config.heads = 12;
  config.feed_forward = 3072;
  config.layers = layers;
  if (given_choices) {
    // What the measurement chooses for this model.
    config.row_shard_rows = 1;
    config.query_block_rows = 4;
  }
  return config;
}

struct Compiled {
  model::EncoderPlan plan;
  std::vector<LoweredTileProgram> programs;
};

Compiled compile(const model::EncoderModelConfig& config) {
  auto plan = model::plan_encoder(config);
  if (!plan) throw std::runtime_error(plan.error().display());
  if (auto valid = plan->schedule.validate_allocations(); !valid) {
    throw std::runtime_error(valid.error().display());
  }
  auto programs = plan->schedule.lower_tile_programs(vesk::exchange::Topology::kelda());
  if (!programs) throw std::runtime_error(programs.error().display());
  return {std::move(*plan), std::move(*programs)};
}

void report(benchmark::State& state, const Compiled& compiled, std::uint16_t layers) {
  state.counters["layers"] = layers;
  state.counters["phases"] = static_cast<double>(compiled.plan.report.phases);
  state.counters["exchange_cycles"] = static_cast<double>(compiled.plan.report.exchange_cycles);
  state.counters["per_layer"] = benchmark::Counter(
      layers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Planned (with the choices measured when the second argument is 0, given when 1), validated
// and lowered; with the choices given, the time of the chain alone, per layer at 3 and 12 layers.
void BM_CompileBertBase(benchmark::State& state) {
  const auto layers = static_cast<std::uint16_t>(state.range(0));
  const model::EncoderModelConfig config = bert_base(layers, state.range(1) == 1);
  for (auto _ : state) {
    Compiled compiled = compile(config);
    benchmark::DoNotOptimize(compiled);
  }
  report(state, compile(config), layers);
}
BENCHMARK(BM_CompileBertBase)
    ->ArgNames({"layers", "given_choices"})
    ->Args({12, 0})
    ->Args({3, 1})
    ->Args({12, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

// The floor: one deep copy of the 12-layer plan and its tile programs, streams unshared.
void BM_CopyOfCompiledBertBase(benchmark::State& state) {
  const Compiled compiled = compile(bert_base(12, /*given_choices=*/true));
  for (auto _ : state) {
    Compiled copy = compiled;
    vesk::bench::unshare_streams(copy.programs);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOfCompiledBertBase)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
