// Plans one matrix product `output = left × right` over the tiles: cuts the operands into blocks,
// keeps every block resident on a home tile, streams operand pairs to the compute tiles wave by
// wave, runs one GEMM kernel per (output block, inner block) and moves every finished output
// block from its accumulator to its home. Also the renumbering transforms on a finished plan.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/gemm/gemm_data_type.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

struct BlockedGemmConfig {
  // `left` is rows × inner_dimension, `right` inner_dimension × columns, `output` rows × columns.
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  // Column width of every right and output block; divides `columns`.
  std::uint16_t block_dimension = 0;
  // Inner width of every left block and height of every right block; divides `inner_dimension`.
  std::uint16_t inner_block_dimension = 0;
  // Target row-shard height: the rows split into ⌈rows / row_block_dimension⌉ balanced shards.
  std::uint16_t row_block_dimension = 0;
  // Tiles 0 .. tile_count - 1 take part; at least 2.
  std::uint16_t tile_count = 0;
  // The resident data range [data_base, data_limit) on every tile; data_base a multiple of 32.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type;
  // When true every kernel command carries descriptive metadata and each output copy its own
  // specialisation; when false metadata maps are empty.
  bool retain_profile_metadata = false;

  bool operator==(const BlockedGemmConfig&) const = default;
};

struct BlockedGemmPlan {
  Schedule schedule;
  // Left blocks by (block row, inner block), right blocks by (inner block, column block), output
  // blocks by (block row, column block), each in row-major order.
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedGemmPlan&) const = default;
};

// A fresh plan numbers its tensors from 0: left blocks, right blocks, output blocks,
// accumulators, widened weights (reserved for every data type) and two output-move chunks per
// output block, in consecutive ranges. Every wave contributes 2 × inner_batches + 2 phases,
// alternating exchange and compute. Equal configurations give equal plans.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

// Adds `base` to every tensor identifier of the plan (placements, allocations and their alias
// sources, transfers, command outputs and inputs). Stops at the first overflow, leaving what it
// already changed.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base);

// Renumbers every tile t of the plan as (t + rotation) mod schedule.tile_count, and re-keys the
// per-tile peak SRAM map. Requires a nonzero tile count unless `rotation` is 0.
Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

}  // namespace vesk::compiler
