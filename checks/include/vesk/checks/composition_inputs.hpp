// Inputs of the composition checks and benchmark: schedules that hold nothing but resident
// activation blocks or row shards, and the soundness test every composed schedule must pass.
#pragma once

#include <span>

#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::tests {

// The `Home` allocation of a block or shard of FP16 values, resident from phase 0 on.
Allocation resident_input_allocation(const BlockPlacement& block);
Allocation resident_input_allocation(const rowwise::RowShardPlacement& shard);

// A schedule of `tile_count` tiles without layouts or phases, holding the resident allocation of
// every given block or shard.
Schedule input_schedule(std::uint16_t tile_count, std::span<const BlockPlacement> blocks);
Schedule input_schedule(std::uint16_t tile_count,
                        std::span<const rowwise::RowShardPlacement> shards);

// Fails the check unless the schedule's SRAM plan validates and it lowers to tile programs on
// the Kelda board.
void expect_validates_and_lowers(const Schedule& schedule, std::string_view what);

}  // namespace vesk::compiler::tests
