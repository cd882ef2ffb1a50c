// Cost of the compile report of a 12-layer BERT-base encoder (1.1 million allocations) beyond the
// compile: the whole page, beside lowering its exchange phases once, which the page needs for
// the exchange figures and is most of its cost.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/driver/report.hpp"
#include "vesk/exchange/topology.hpp"

namespace {

using namespace vesk::compiler;

const vesk::driver::EncoderCompile& bert_base() {
  static const vesk::driver::EncoderCompile compile = [] {
    model::EncoderModelConfig config;
    config.sequence = 128;
    config.hidden = 768;
    config.heads = 12;
    config.feed_forward = 3072;
    config.layers = 12;
    return vesk::driver::EncoderCompile{config, {}};
  }();
  return compile;
}

const model::EncoderPlan& plan() {
  static const model::EncoderPlan planned = [] {
    auto result = model::plan_encoder(bert_base().config);
    if (!result) throw std::runtime_error(result.error().display());
    return std::move(*result);
  }();
  return planned;
}

void BM_ReportPageBertBase(benchmark::State& state) {
  const vesk::driver::EncoderCompile compile{bert_base().config, plan().report};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = vesk::driver::report_page(plan().schedule, &compile);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["allocations"] = static_cast<double>(plan().schedule.allocations.size());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReportPageBertBase)->Unit(benchmark::kMillisecond)->Iterations(3);

// The part of the page no aggregation removes: lowering every exchange phase once.
void BM_LowerExchangesBertBase(benchmark::State& state) {
  for (auto _ : state) {
    auto lowered = plan().schedule.lower_exchanges(vesk::exchange::Topology::kelda());
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_LowerExchangesBertBase)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
