// Compiles the encoder graph for 64 tiles, proves its SRAM plan sound, lowers it on the Kelda
// board and prints what came out: the smallest complete use of the installed libraries.
#include <cstdio>
#include <variant>

#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"

namespace {

// Prints the failing step with the error's display text to stderr and returns 1, so main can
// return it directly as the exit status.
int fail(const char* step, const vesk::compiler::CompileError& error) {
  std::fprintf(stderr, "%s: %s\n", step, error.display().c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace vesk::compiler;

  // A small encoder of 32 tokens, width 64 in 4 heads and feed-forward 256. Building the graph can
  // already fail, before any compiling.
  auto graph =
      encoder_graph(EncoderConfig{.sequence = 32, .hidden = 64, .heads = 4, .feed_forward = 256});
  if (!graph) {
    return fail("encoder graph", graph.error());
  }
  CompilerOptions options = CompilerOptions::default_options();
  // Only the tile count differs from the defaults.
  options.tile_count = 64;
  auto schedule = compile(*graph, options);
  if (!schedule) {
    return fail("compile", schedule.error());
  }
  // Validation runs before either lowering, so an SRAM plan that fails it is reported before any
  // board-specific work.
  if (auto valid = schedule->validate_allocations(); !valid) {
    return fail("validate allocations", valid.error());
  }
  const auto kelda = vesk::exchange::Topology::kelda();
  // Both lowerings use the same Kelda topology, and each failure exits under its own step name.
  auto exchanges = schedule->lower_exchanges(kelda);
  if (!exchanges) {
    return fail("lower exchanges", exchanges.error());
  }
  auto programs = schedule->lower_tile_programs(kelda);
  if (!programs) {
    return fail("lower tile programs", programs.error());
  }

  // Phases are counted by which variant alternative they hold; every phase that is not an exchange
  // is printed as compute.
  std::size_t exchange_phases = 0;
  for (const Phase& phase : schedule->phases) {
    exchange_phases += std::holds_alternative<ExchangePhase>(phase) ? 1 : 0;
  }
  std::printf("phases          %zu (%zu exchange, %zu compute)\n", schedule->phases.size(),
              exchange_phases, schedule->phases.size() - exchange_phases);
  std::printf("allocations     %zu\n", schedule->allocations.size());
  std::printf("lowered         %zu exchange phases, %zu tile programs\n", exchanges->size(),
              programs->size());
  return 0;
}
