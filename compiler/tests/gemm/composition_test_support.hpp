// What the tests of the composing planners share: schedules that hold nothing but resident FP16
// blocks or row shards, and the soundness expectation every composed schedule must meet.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::testing {

// A `Home` allocation over [0, live_until).
inline Allocation resident(TensorId tensor, TileId tile, std::uint32_t address, std::uint32_t size,
                           std::uint64_t live_until = OPEN_END) {
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = 0,
          .live_until = live_until,
          .kind = AllocationKind::home()};
}

// A schedule of `tile_count` tiles without phases, holding every block or shard resident as
// rows × columns FP16 values.
template <class Placement>
Schedule holding(std::span<const Placement> placements, std::uint16_t tile_count) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const Placement& p : placements) {
    schedule.allocations.push_back(
        resident(p.tensor, p.tile, p.address, std::uint32_t{p.rows} * p.columns * 2));
  }
  return schedule;
}

inline void expect_sound(const Schedule& schedule) {
  const auto valid = schedule.validate_allocations();
  EXPECT_TRUE(valid.has_value()) << valid.error().display();
  const auto dataflow = schedule.check_dataflow();
  EXPECT_TRUE(dataflow.has_value()) << dataflow.error().display();
  const auto programs = schedule.lower_tile_programs(exchange::Topology::kelda());
  EXPECT_TRUE(programs.has_value()) << programs.error().display();
}

}  // namespace vesk::compiler::testing
