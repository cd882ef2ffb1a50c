// Cost of proving a large SRAM plan sound, against its floor: validating a valid schedule of
// 200,000 allocations over 1472 tiles, and a plain sort of the same allocations by
// (tile, live_from), timed in the same iterations. Reported: validate_ms, sort_ms and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "vesk/compiler/schedule/schedule.hpp"

namespace {

using vesk::compiler::Allocation;
using vesk::compiler::AllocationKind;
using vesk::compiler::Schedule;

constexpr std::uint16_t TILES = 1472;
constexpr std::size_t ALLOCATIONS = 200'000;

// Per tile: one resident block at the bottom, then transient blocks j = 0, 1, ... each live over
// [j, j + 3) at slot j mod 3 above it, so three transients and the resident block are live at
// once without overlap and every slot is reused every third phase. The list is shuffled so that
// the validator has to group and sort for real.
Schedule valid_schedule() {
  constexpr std::uint32_t base = 0x58000;
  constexpr std::uint32_t block = 0x400;
  Schedule schedule;
  schedule.tile_count = TILES;
  schedule.allocations.reserve(ALLOCATIONS);
  for (std::uint16_t tile = 0; tile < TILES; ++tile) {
    schedule.allocations.push_back(
        {tile, tile, base, block, 0, vesk::compiler::OPEN_END, AllocationKind::home()});
  }
  for (std::size_t i = 0; schedule.allocations.size() < ALLOCATIONS; ++i) {
    const auto tile = static_cast<std::uint16_t>(i % TILES);
    const std::uint64_t j = i / TILES;
    const auto slot = static_cast<std::uint32_t>(j % 3);
    schedule.allocations.push_back(
        {TILES + i, tile, base + block * (1 + slot), block, j, j + 3,
         j % 5 == 0 ? AllocationKind::exchange_staging(j) : AllocationKind::home()});
  }
  std::mt19937_64 random(1);
  std::ranges::shuffle(schedule.allocations, random);
  return schedule;
}

void BM_ValidateAllocationsAgainstSortFloor(benchmark::State& state) {
  const Schedule schedule = valid_schedule();
  if (!schedule.validate_allocations()) {
    throw std::logic_error("the benchmark schedule must be valid");
  }
  using Clock = std::chrono::steady_clock;
  double validate_seconds = 0;
  double sort_seconds = 0;
  std::vector<Allocation> copy;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(schedule.validate_allocations());
    const auto validated = Clock::now();

    copy = schedule.allocations;
    const auto copied = Clock::now();
    std::ranges::sort(copy, [](const Allocation& a, const Allocation& b) {
      return a.tile != b.tile ? a.tile < b.tile : a.live_from < b.live_from;
    });
    benchmark::DoNotOptimize(copy.data());
    const auto sorted = Clock::now();

    const double validate = std::chrono::duration<double>(validated - start).count();
    validate_seconds += validate;
    sort_seconds += std::chrono::duration<double>(sorted - copied).count();
    state.SetIterationTime(validate);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["validate_ms"] = 1e3 * validate_seconds / iterations;
  state.counters["sort_ms"] = 1e3 * sort_seconds / iterations;
  state.counters["ratio"] = validate_seconds / sort_seconds;
}
BENCHMARK(BM_ValidateAllocationsAgainstSortFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
