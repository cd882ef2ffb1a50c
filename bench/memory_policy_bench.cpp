// Cost of `MemoryPolicy::occupied_all` on a growing schedule of the full board: once the cache is
// warm, appending k allocations and asking again should cost time in proportion to k (plus the
// copy of the returned lists), not to the number of allocations already in the schedule.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "vesk/compiler/memory/memory_policy.hpp"

namespace {

using vesk::compiler::Allocation;
using vesk::compiler::AllocationKind;
using vesk::compiler::MemoryPolicy;
using vesk::compiler::Schedule;
using vesk::compiler::TileId;
using vesk::compiler::TileOccupancy;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint32_t BASE = 0x60000;
constexpr std::uint32_t LIMIT = 0xe0000;
constexpr std::uint32_t SLOTS = 16;  // distinct blocks per tile: 16 merged intervals per tile

// The i-th allocation: tiles in turn, each tile cycling through its slots over shifting phases,
// as a planner reusing the same addresses across phases would produce.
Allocation nth_allocation(std::uint64_t i) {
  const auto tile = static_cast<TileId>(i % TILES);
  const auto slot = static_cast<std::uint32_t>((i / TILES) % SLOTS);
  const std::uint64_t phase = (i / (TILES * SLOTS)) % 64;
  return {i, tile, BASE + slot * 0x1000, 0xc00, phase, phase + 3, AllocationKind::home()};
}

Schedule schedule_of(std::uint64_t allocations) {
  Schedule schedule;
  schedule.tile_count = TILES;
  schedule.allocations.reserve(allocations);
  for (std::uint64_t i = 0; i < allocations; ++i) {
    schedule.allocations.push_back(nth_allocation(i));
  }
  return schedule;
}

// Arguments: allocations already in the schedule, allocations appended before each call.
void BM_OccupiedAllAfterAppending(benchmark::State& state) {
  const auto existing = static_cast<std::uint64_t>(state.range(0));
  const auto appended = static_cast<std::uint64_t>(state.range(1));
  Schedule schedule = schedule_of(existing);
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  benchmark::DoNotOptimize(policy.occupied_all(schedule, BASE, LIMIT));
  std::uint64_t next = existing;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t i = 0; i < appended; ++i) {
      schedule.allocations.push_back(nth_allocation(next++));
    }
    state.ResumeTiming();
    TileOccupancy occupied = policy.occupied_all(schedule, BASE, LIMIT);
    benchmark::DoNotOptimize(occupied);
  }
  state.counters["appended"] = static_cast<double>(appended);
}
// A fixed iteration count bounds how far the schedule grows during the run.
BENCHMARK(BM_OccupiedAllAfterAppending)
    ->ArgsProduct({{16'384, 131'072, 1'048'576}, {0, 64, 1024, 16'384}})
    ->Iterations(64)
    ->Unit(benchmark::kMicrosecond);

// The answer without a cache: every call folds in the whole schedule.
void BM_OccupiedAllFromScratch(benchmark::State& state) {
  const Schedule schedule = schedule_of(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
    TileOccupancy occupied = policy.occupied_all(schedule, BASE, LIMIT);
    benchmark::DoNotOptimize(occupied);
  }
}
BENCHMARK(BM_OccupiedAllFromScratch)
    ->Arg(16'384)
    ->Arg(131'072)
    ->Arg(1'048'576)
    ->Unit(benchmark::kMicrosecond);

// The floor of every call: copying the per-tile lists it returns.
void BM_CopyOccupancy(benchmark::State& state) {
  const Schedule schedule = schedule_of(TILES * SLOTS);
  const TileOccupancy occupied =
      MemoryPolicy::contiguous(BASE, LIMIT).occupied_all(schedule, BASE, LIMIT);
  for (auto _ : state) {
    TileOccupancy copy = occupied;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOccupancy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
