// Exchange and tile-program lowering on the full board, each beside the cost of a plain deep copy
// of its result, the floor that any producer of the same records must pay; and the packed
// placement beside the slot placement, with the exchange cycles each reaches against the bound
// (per phase, the most words one tile sends or receives), on these fixtures and on planned GEMM,
// attention and MLP schedules.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <variant>
#include <vector>

#include "bench_result.hpp"
#include "tile_program_copy.hpp"
#include "vesk/checks/composed_mlp.hpp"
#include "vesk/checks/exchange_schedule.hpp"
#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/compiler/mlp/blocked_mlp.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {
namespace {

const exchange::Topology& kelda() {
  static const exchange::Topology topology = exchange::Topology::kelda();
  return topology;
}

Schedule encoder_schedule() {
  return *compile(*encoder_graph(EncoderConfig{}), CompilerOptions::default_options());
}

Schedule all_tile_matching() {
  std::vector<Transfer> transfers;
  for (std::uint16_t i = 0; i < 736; ++i) {
    transfers.push_back({static_cast<TileId>(2 * i), static_cast<TileId>(2 * i + 1), i, 4});
  }
  Schedule schedule = tests::exchange_schedule(transfers);
  schedule.tile_count = 1472;
  return schedule;
}

// Every tile sends its own 256-byte tensor to 8 other random tiles.
Schedule board_multicast() {
  tests::SeededRandom random(7);
  std::vector<Transfer> transfers;
  for (std::uint16_t source = 0; source < 1472; ++source) {
    std::vector<TileId> chosen;
    while (chosen.size() < 8) {
      const auto tile = static_cast<TileId>(random.below(1472));
      if (tile != source && std::ranges::find(chosen, tile) == chosen.end()) {
        chosen.push_back(tile);
      }
    }
    for (TileId destination : chosen) {
      transfers.push_back({source, destination, source, 256});
    }
  }
  Schedule schedule = tests::exchange_schedule(transfers);
  schedule.tile_count = 1472;
  return schedule;
}

// `phase_count` exchange phases of 1472 random single-destination transfers each, every tensor
// homed on its source for the whole program and staged on its destination for its phase. The
// 64- and 256-phase twins show whether the cost per transfer stays flat as schedules grow.
Schedule random_phases(std::uint64_t phase_count) {
  tests::SeededRandom random(11);
  Schedule schedule;
  schedule.tile_count = 1472;
  TensorId tensor = 0;
  for (std::uint64_t phase = 0; phase < phase_count; ++phase) {
    std::vector<Transfer> transfers;
    for (int i = 0; i < 1472; ++i, ++tensor) {
      const auto source = static_cast<TileId>(random.below(1472));
      auto destination = static_cast<TileId>(random.below(1472));
      if (destination == source) {
        destination = static_cast<TileId>((destination + 1) % 1472);
      }
      const auto bytes = static_cast<std::uint32_t>(4 * random.in_closed_range(1, 64));
      transfers.push_back({source, destination, tensor, bytes});
      schedule.allocations.push_back(
          {tensor, source, 0x62000, bytes, 0, OPEN_END, AllocationKind::home()});
      schedule.allocations.push_back({tensor, destination, 0x52000, bytes, phase, phase + 1,
                                      AllocationKind::exchange_staging(phase)});
    }
    schedule.phases.push_back(ExchangePhase{std::move(transfers)});
  }
  return schedule;
}

// An FP16 GEMM of 512 token rows on the whole board, 64-wide blocks.
Schedule gemm_schedule(std::uint16_t inner_dimension, std::uint16_t columns) {
  constexpr std::uint16_t ROWS = 512;
  const auto row_block = choose_gemm_row_block_for_shape(ROWS, inner_dimension, 64, columns, 64,
                                                         1472, GemmDataType::f16());
  if (!row_block) {
    throw std::runtime_error("no row block for the GEMM fixture");
  }
  return must(plan_blocked_gemm({.rows = ROWS,
                                 .inner_dimension = inner_dimension,
                                 .columns = columns,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = *row_block,
                                 .tile_count = 1472,
                                 .data_base = 0x88000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::f16(),
                                 .retain_profile_metadata = false}))
      .schedule;
}

// Self-attention over 512 tokens, width 768 in 12 heads.
Schedule attention_schedule() {
  return must(attention::plan_flash_attention({.batch_size = 1,
                                               .query_sequence_length = 0,
                                               .sequence_length = 512,
                                               .hidden_size = 768,
                                               .attention_heads = 12,
                                               .query_block_rows = 0,
                                               .key_block_rows = 0,
                                               .tile_count = 1472,
                                               .data_base = 0xa0000,
                                               .data_limit = 0xe8000}))
      .schedule;
}

Schedule mlp_schedule() {
  return must(mlp::plan_blocked_mlp(*mlp::tests::composed_mlp_config(8))).schedule;
}

// The first five are the lowering's own fixtures; the others come from the planners.
constexpr std::int64_t LOWERING_FIXTURES = 5;
constexpr std::int64_t ALL_FIXTURES = 10;

const Schedule& fixture(std::int64_t which) {
  static const Schedule schedules[] = {encoder_schedule(),       all_tile_matching(),
                                       board_multicast(),        random_phases(64),
                                       random_phases(256),       gemm_schedule(768, 2304),
                                       gemm_schedule(768, 3072), gemm_schedule(3072, 768),
                                       attention_schedule(),     mlp_schedule()};
  static_assert(std::size(schedules) == ALL_FIXTURES);
  return schedules[which];
}

void set_label(benchmark::State& state) {
  static const char* const names[] = {"encoder",          "matching736",      "multicast8",
                                      "random64phases",   "random256phases",  "gemm512x768x2304",
                                      "gemm512x768x3072", "gemm512x3072x768", "attention512x768",
                                      "mlp8layers"};
  state.SetLabel(names[state.range(0)]);
}

// Reports the lowered exchange cycles summed over the phases, the sum of the phases' bounds, and
// their ratio; and the worst ratio of one phase among the phases whose bound is 1000 words or more.
void count_cycles(benchmark::State& state, const std::vector<LoweredExchangePhase>& lowered) {
  std::uint64_t cycles = 0;
  std::uint64_t bound = 0;
  double worst_large = 0;
  for (const LoweredExchangePhase& phase : lowered) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      const std::uint64_t words = busiest_tile_words(epoch);
      cycles += epoch.cost.estimated_cycles;
      bound += words;
      if (words >= 1000) {
        worst_large = std::max(worst_large, static_cast<double>(epoch.cost.estimated_cycles) /
                                                static_cast<double>(words));
      }
    }
  }
  state.counters["cycles"] = static_cast<double>(cycles);
  state.counters["bound"] = static_cast<double>(bound);
  state.counters["ratio"] =
      bound == 0 ? 0 : static_cast<double>(cycles) / static_cast<double>(bound);
  state.counters["worst_large_phase"] = worst_large;
}

// Reports the time per transfer of the schedule, as `per_transfer`.
void count_transfers(benchmark::State& state, const Schedule& schedule) {
  std::uint64_t transfers = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      transfers += exchange->transfers.size();
    }
  }
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LowerExchanges(benchmark::State& state) {
  const Schedule& schedule = fixture(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.lower_exchanges(kelda()));
  }
  set_label(state);
  count_transfers(state, schedule);
  count_cycles(state, *schedule.lower_exchanges(kelda()));
}

void BM_LowerExchangesPacked(benchmark::State& state) {
  const Schedule& schedule = fixture(state.range(0));
  const LoweringOptions packed{Packing::Packed};
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.lower_exchanges(kelda(), packed));
  }
  set_label(state);
  count_transfers(state, schedule);
  count_cycles(state, *schedule.lower_exchanges(kelda(), packed));
}

void BM_CopyLoweredExchanges(benchmark::State& state) {
  const auto lowered = *fixture(state.range(0)).lower_exchanges(kelda());
  for (auto _ : state) {
    auto copy = lowered;
    benchmark::DoNotOptimize(copy);
  }
  set_label(state);
}

void BM_LowerTilePrograms(benchmark::State& state) {
  const Schedule& schedule = fixture(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.lower_tile_programs(kelda()));
  }
  set_label(state);
  count_transfers(state, schedule);
}

// A deep copy: every shared stream is copied into a fresh list, as a program without sharing
// would hold it.
void BM_CopyTilePrograms(benchmark::State& state) {
  const auto programs = *fixture(state.range(0)).lower_tile_programs(kelda());
  for (auto _ : state) {
    std::vector<LoweredTileProgram> copy = programs;
    vesk::bench::unshare_streams(copy);
    benchmark::DoNotOptimize(copy);
  }
  set_label(state);
}

BENCHMARK(BM_LowerExchanges)->DenseRange(0, ALL_FIXTURES - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchangesPacked)->DenseRange(0, ALL_FIXTURES - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLoweredExchanges)
    ->DenseRange(0, LOWERING_FIXTURES - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerTilePrograms)
    ->DenseRange(0, LOWERING_FIXTURES - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTilePrograms)->DenseRange(0, LOWERING_FIXTURES - 1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::compiler

BENCHMARK_MAIN();
