// Plans a stack of fully connected layers, each a square blocked GEMM followed by GeLU, as one
// schedule: every layer is planned by the blocked GEMM planner on its own slice of tile SRAM, and
// consecutive layers are joined by an activation transition that moves each finished block to
// where the next layer reads it and applies GeLU on the way.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/gemm/gemm_data_type.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::mlp {

struct BlockedMlpConfig {
  // Rows of the activations: the `rows` of every layer's GEMM.
  std::uint16_t batch = 0;
  // Every weight matrix is `width` × `width`.
  std::uint16_t width = 0;
  // Number of layers, at least 1.
  std::uint16_t layers = 0;
  // Passed unchanged to every layer's GEMM. Consecutive layers chain only when
  // `block_dimension` == `inner_block_dimension`, so that a layer's output blocks are the next
  // layer's left blocks.
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  // Tiles 0 .. tile_count - 1; the schedule's `tile_count`.
  std::uint16_t tile_count = 0;
  // The resident data range [data_base, data_limit) on every tile. Layers take consecutive
  // slices of it from the bottom; the MLP's output blocks lie above the last layer's.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type;

  bool operator==(const BlockedMlpConfig&) const = default;
};

struct BlockedMlpPlan {
  // The whole MLP: no layouts, an empty per-tile peak SRAM map.
  Schedule schedule;
  // The first layer's left blocks: where the caller puts the input.
  std::vector<BlockPlacement> input;
  // Per layer, in layer order, that layer's resident weight (right) blocks.
  std::vector<std::vector<BlockPlacement>> weights;
  // The MLP's resident output blocks, laid out like `input`.
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedMlpPlan&) const = default;
};

// Every layer but the last must fit one wave of its GEMM (output blocks <= tile_count); its
// accumulators then feed the next layer's transition directly, without the GEMM's output move.
// Errors: those of the blocked GEMM planner, unchanged; "blocked MLP requires at least one
// layer"; layer chaining faults (single-wave forwarding, block counts or layouts differing
// between layers, two blocks moved to one tile in one transition) as `Graph`; resident data or
// output blocks that overflow, leave the data range, or meet the exchange window or the
// interleaved region, as `Memory`. Equal configurations give equal plans.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

}  // namespace vesk::compiler::mlp
