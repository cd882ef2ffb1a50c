// The lowering half of a planner target's contract: a planned or composed schedule lowers to the
// same tile programs twice. Lowering is the slow half of checking a plan, so only schedules of up
// to 2000 allocations are lowered, and only by inputs that run their repeats.
#pragma once

#include <string_view>

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/fuzz/input.hpp"

namespace vesk::fuzz {

inline void require_equal_lowering(const Input& input, const compiler::Schedule& schedule,
                                   std::string_view what) {
  if (!input.repeats() || schedule.allocations.size() > 2000) {
    return;
  }
  static const exchange::Topology kelda = exchange::Topology::kelda();
  const auto programs = schedule.lower_tile_programs(kelda);
  require(programs == schedule.lower_tile_programs(kelda), what);
}

}  // namespace vesk::fuzz
