// The schedule builder shared by the lowering checks and the lowering benchmarks: one exchange
// phase with the given transfers, a home block for each sent tensor on its source and a staging
// block on each destination, on a 16-tile schedule.
#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::tests {

Schedule exchange_schedule(std::span<const Transfer> transfers);

// A seeded generator that draws the same values on every machine: the standard 64-bit Mersenne
// twister, with ranges drawn by rejection sampling rather than by a library distribution.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}

  // Uniform over [0, bound); bound must be non-zero.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    std::uint64_t value = engine_();
    while (value >= limit) {
      value = engine_();
    }
    return value % bound;
  }

  // Uniform over the half-open range [low, high).
  std::uint64_t in_range(std::uint64_t low, std::uint64_t high) { return low + below(high - low); }
  // Uniform over the closed range [low, high].
  std::uint64_t in_closed_range(std::uint64_t low, std::uint64_t high) {
    return low + below(high - low + 1);
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace vesk::compiler::tests
