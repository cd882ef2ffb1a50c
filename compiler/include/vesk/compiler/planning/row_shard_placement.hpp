// Where one row shard of a row-sharded FP16 matrix lives: one tile's full-width slice of rows.
// Every row-sharded planner (layer norm, residual add, reblocking, GEMM on A16 inputs, attention)
// names its inputs and outputs with it.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/compiler/ids.hpp"

// The record keeps the namespace its users and the JSON codec have always named it by.
namespace vesk::compiler::rowwise {

// The shard holds matrix rows [row_start, row_start + rows), all `columns` of them, as FP16 values
// at [address, address + rows × columns × 2) on `tile`.
struct RowShardPlacement {
  TileId tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  TensorId tensor = 0;
  std::uint32_t address = 0;

  bool operator==(const RowShardPlacement&) const = default;
};

// "RowShardPlacement { tile: 0, row_start: 0, ... }", for check failures.
std::string debug_string(const RowShardPlacement& placement);

}  // namespace vesk::compiler::rowwise
