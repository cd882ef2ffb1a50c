// Cost of emitting an event with no receiver installed: one atomic load, nothing built.
#include <benchmark/benchmark.h>

#include "vesk/support/event_log.hpp"

namespace {

void BM_EmitWithoutReceiver(benchmark::State& state) {
  std::uint64_t phases = 0;
  for (auto _ : state) {
    vesk::emit_event(vesk::EventLevel::Info, vesk::COMPILER_TARGET, "graph compilation completed",
                     {{"phases", phases}, {"allocations", phases + 1}});
    ++phases;
    benchmark::DoNotOptimize(phases);
  }
}
BENCHMARK(BM_EmitWithoutReceiver);

}  // namespace

BENCHMARK_MAIN();
