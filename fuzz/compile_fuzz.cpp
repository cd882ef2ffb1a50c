// The graph builder and the graph compiler on random graphs: builder calls on random operands and
// shapes (most of them valid), random outputs and random compiler options. A compiled schedule
// always validates, and compiling twice gives equal schedules.
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/compiler/graph/graph.hpp"
#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/soundness.hpp"

namespace {

using namespace vesk::compiler;

// Draws a list of zero to three dimensions, so an empty dimension list can reach the builder.
std::vector<std::uint64_t> shape(vesk::fuzz::Input& input) {
  std::vector<std::uint64_t> dimensions(input.in<std::size_t>(0, 3));
  for (std::uint64_t& dimension : dimensions) {
    dimension = input.pick<std::uint64_t>({1, 4, 16, 32, 64}, 0, 1ULL << 40);
  }
  return dimensions;
}

Graph decode_graph(vesk::fuzz::Input& input) {
  Graph graph;
  // Picks an existing tensor id. The first step always adds an input, so the fallback of 0 only
  // serves an empty graph.
  const auto operand = [&] {
    return graph.tensors.empty() ? TensorId{0} : input.in<TensorId>(0, graph.tensors.size() - 1);
  };
  const std::size_t steps = input.in<std::size_t>(1, 12);
  // Stops early once the input runs out, so short inputs give small graphs.
  for (std::size_t step = 0; step < steps && !input.empty(); ++step) {
    const std::string name = "t" + std::to_string(step);
    if (graph.tensors.empty()) {
      graph.input(name, shape(input));
      continue;
    }
    switch (input.in<int>(0, 8)) {
      case 0:
        graph.input(name, shape(input));
        break;
      case 1:
        graph.weight(name, shape(input));
        break;
      case 2:
        (void)graph.matmul(name, operand(), operand());
        break;
      case 3:
        (void)graph.add(name, operand(), operand());
        break;
      case 4:
        (void)graph.softmax(name, operand(), input.in<std::uint64_t>(0, 3));
        break;
      case 5:
        (void)graph.layer_norm(name, operand(), 1e-5F);
        break;
      case 6:
        (void)graph.gelu(name, operand());
        break;
      case 7: {
        // Permutations have zero to three axes drawn from 0 to 3, so they can repeat axes or not
        // match the operand's rank.
        std::vector<std::uint64_t> permutation(input.in<std::size_t>(0, 3));
        for (std::uint64_t& axis : permutation) {
          axis = input.in<std::uint64_t>(0, 3);
        }
        (void)graph.transpose(name, operand(), permutation);
        break;
      }
      default:
        graph.mark_output(input.in<TensorId>(0, graph.tensors.size()));
        break;
    }
  }
  if (!graph.tensors.empty() && input.flag()) {
    graph.mark_output(graph.tensors.size() - 1);
  }
  return graph;
}

CompilerOptions decode_options(vesk::fuzz::Input& input) {
  CompilerOptions options;
  // Up to 64 tiles but for one fresh input in 64: a schedule of the whole board takes tens of
  // milliseconds to compile under the sanitizers.
  options.tile_count = input.full_size() ? input.pick<std::uint16_t>({1, 4, 64, 1472}, 0, 2000)
                                         : input.pick<std::uint16_t>({1, 2, 4, 16, 64}, 0, 64);
  // One draw in eight replaces the exchange window and the arenas. The limit is drawn apart from
  // the base and can fall below it, and the arena list can end up empty.
  if (input.in<int>(0, 7) == 0) {
    options.exchange_base = input.in<std::uint32_t>(0x48000, 0x58000);
    options.exchange_limit = input.in<std::uint32_t>(0x48000, 0x60000);
    options.data_arenas.clear();
    const std::size_t arenas = input.in<std::size_t>(0, 3);
    for (std::size_t a = 0; a < arenas; ++a) {
      options.data_arenas.push_back(input.data_range());
    }
  }
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  const Graph graph = decode_graph(input);
  const CompilerOptions options = decode_options(input);
  // Compiled twice from the same graph and options. Both results, errors included, must compare
  // equal, and only a successful schedule is checked for soundness.
  const auto schedule = compile(graph, options);
  vesk::fuzz::require(schedule == compile(graph, options), "compiling twice gives equal results");
  if (schedule) {
    vesk::fuzz::require_sound(*schedule, "a compiled schedule");
  }
  return 0;
}
