// Exchange and tile-program lowering on the full board, each beside the cost of a plain deep copy
// of its result, the floor that any producer of the same records must pay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "tile_program_copy.hpp"
#include "vesk/checks/exchange_schedule.hpp"
#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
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

const Schedule& fixture(std::int64_t which) {
  static const Schedule schedules[] = {encoder_schedule(), all_tile_matching(), board_multicast(),
                                       random_phases(64), random_phases(256)};
  return schedules[which];
}

void set_label(benchmark::State& state) {
  static const char* const names[] = {"encoder", "matching736", "multicast8", "random64phases",
                                      "random256phases"};
  state.SetLabel(names[state.range(0)]);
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

BENCHMARK(BM_LowerExchanges)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLoweredExchanges)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerTilePrograms)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTilePrograms)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::compiler

BENCHMARK_MAIN();
