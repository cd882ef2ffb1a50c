// Inputs shared by the row-wise planner tests: schedules holding the home storage of shards and
// blocks, and the proofs that a planned schedule is sound and lowers on the full board.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {

// Readable failure output for the records these tests compare.
inline void PrintTo(const CompileError& error, std::ostream* out) {
  *out << error.display();
}
inline void PrintTo(const Allocation& allocation, std::ostream* out) {
  *out << debug_string(allocation);
}
inline void PrintTo(const Transfer& transfer, std::ostream* out) {
  *out << debug_string(transfer);
}
inline void PrintTo(const BlockPlacement& block, std::ostream* out) {
  *out << debug_string(block);
}

}  // namespace vesk::compiler

namespace vesk::compiler::rowwise {

inline void PrintTo(const RowShardPlacement& shard, std::ostream* out) {
  *out << debug_string(shard);
}

// A copy of `record` with one change: the cases of an error table each differ from a good input by
// a field or two.
template <class T, class Change>
T changed(T record, Change change) {
  change(record);
  return record;
}

template <class Placement>
Allocation input_allocation(const Placement& p) {
  return {p.tensor,
          p.tile,
          p.address,
          std::uint32_t{p.rows} * p.columns * 2,
          0,
          OPEN_END,
          AllocationKind::home()};
}

// A schedule holding the home storage of every placement, for `tile_count` tiles.
template <class Placement>
Schedule schedule_holding(std::uint16_t tile_count, const std::vector<Placement>& placements) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const Placement& placement : placements) {
    schedule.allocations.push_back(input_allocation(placement));
  }
  return schedule;
}

inline void expect_sound_and_lowered(const Schedule& schedule) {
  const auto valid = schedule.validate_allocations();
  EXPECT_TRUE(valid) << valid.error().display();
  const auto dataflow = schedule.check_dataflow();
  EXPECT_TRUE(dataflow) << dataflow.error().display();
  const auto programs = schedule.lower_tile_programs(exchange::Topology::kelda());
  EXPECT_TRUE(programs) << programs.error().display();
}

inline const ExchangePhase& exchange_at(const Schedule& schedule, std::size_t index) {
  return std::get<ExchangePhase>(schedule.phases.at(index));
}

inline const ComputePhase& compute_at(const Schedule& schedule, std::size_t index) {
  return std::get<ComputePhase>(schedule.phases.at(index));
}

}  // namespace vesk::compiler::rowwise
