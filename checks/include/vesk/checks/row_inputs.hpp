// Inputs of the row-wise checks: the home allocation of a shard or block that an earlier step
// left in tile memory, a schedule holding such inputs, and the two proofs every planned schedule
// must pass (sound allocations, and programs on the full board).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/checks/lowering_proof.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::checks {

// Its rows × columns FP16 values, live for the whole execution.
template <class Placement>
compiler::Allocation input_allocation(const Placement& placement) {
  return {.tensor = placement.tensor,
          .tile = placement.tile,
          .address = placement.address,
          .size = std::uint32_t{placement.rows} * placement.columns * 2,
          .live_from = 0,
          .live_until = compiler::OPEN_END,
          .kind = compiler::AllocationKind::home()};
}

// No layouts, no phases, the given allocations.
inline compiler::Schedule input_schedule(std::uint16_t tile_count,
                                         std::vector<compiler::Allocation> allocations = {}) {
  return {.layouts = {},
          .phases = {},
          .allocations = std::move(allocations),
          .tile_count = tile_count,
          .peak_sram = {}};
}

// The home allocations of `shards`, in order, on a schedule of `tile_count` tiles.
inline compiler::Schedule shard_schedule(
    std::span<const compiler::rowwise::RowShardPlacement> shards, std::uint16_t tile_count) {
  compiler::Schedule schedule = input_schedule(tile_count);
  for (const compiler::rowwise::RowShardPlacement& shard : shards) {
    schedule.allocations.push_back(input_allocation(shard));
  }
  return schedule;
}

inline void expect_validates(const compiler::Schedule& schedule) {
  expect_ok(schedule.validate_allocations(), "validate_allocations");
  expect_ok(schedule.check_dataflow(), "check_dataflow");
}

inline void expect_lowers(const compiler::Schedule& schedule) {
  expect_sound_lowering(schedule, "row-wise schedule");
  expect_ok(schedule.lower_tile_programs(exchange::Topology::kelda()), "lower_tile_programs");
}

}  // namespace vesk::checks
