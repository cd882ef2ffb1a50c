/*
 * Builds test fixtures that place GEMM blocks or row shards as resident inputs, and checks a
 * finished schedule. Each placement becomes one home allocation sized at two bytes per element.
 * input_schedule collects these into a schedule that has no phases. expect_validates_and_lowers
 * runs the allocation, dataflow, lowering-proof and Kelda tile-lowering checks in turn, and tags
 * each failure with the caller's label.
 */
#include "vesk/checks/composition_inputs.hpp"

#include <fmt/format.h>

#include "vesk/checks/check.hpp"
#include "vesk/checks/lowering_proof.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::tests {
namespace {

Allocation resident(TensorId tensor, TileId tile, std::uint32_t address, std::uint32_t rows,
                    std::uint32_t columns) {
  // Two bytes per element, so a 24 × 32 block takes 1536 bytes; the lifetime runs from 0 to
  // OPEN_END.
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .size = rows * columns * 2,
          .live_from = 0,
          .live_until = OPEN_END,
          .kind = AllocationKind::home()};
}

}  // namespace

Allocation resident_input_allocation(const BlockPlacement& block) {
  return resident(block.tensor, block.tile, block.address, block.rows, block.columns);
}

Allocation resident_input_allocation(const rowwise::RowShardPlacement& shard) {
  return resident(shard.tensor, shard.tile, shard.address, shard.rows, shard.columns);
}

Schedule input_schedule(std::uint16_t tile_count, std::span<const BlockPlacement> blocks) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  // One allocation per placement, in input order; duplicates are kept as given.
  for (const BlockPlacement& block : blocks) {
    schedule.allocations.push_back(resident_input_allocation(block));
  }
  return schedule;
}

Schedule input_schedule(std::uint16_t tile_count,
                        std::span<const rowwise::RowShardPlacement> shards) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const rowwise::RowShardPlacement& shard : shards) {
    schedule.allocations.push_back(resident_input_allocation(shard));
  }
  return schedule;
}

void expect_validates_and_lowers(const Schedule& schedule, std::string_view what) {
  checks::expect_ok(schedule.validate_allocations(), fmt::format("{}: validate_allocations", what));
  checks::expect_ok(schedule.check_dataflow(), fmt::format("{}: check_dataflow", what));
  checks::expect_sound_lowering(schedule, what);
  checks::expect_ok(schedule.lower_tile_programs(exchange::Topology::kelda()),
                    fmt::format("{}: lower_tile_programs", what));
}

}  // namespace vesk::compiler::tests
