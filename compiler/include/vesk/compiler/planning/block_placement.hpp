// Where one block of a blocked matrix lives: its tensor, its home tile and SRAM address, and the
// rows and columns of the matrix it covers. Every planner that reads or writes blocked matrices
// (GEMM, MLP, bias, reblocking, the encoder) names its inputs and outputs with it.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/compiler/ids.hpp"

// The record keeps the namespace its users and the JSON codec have always named it by.
namespace vesk::compiler {

// The block holds `rows` × `columns` elements at [address, address + rows × columns × element
// size) on `tile`; the element order inside the block belongs to the kernels.
struct BlockPlacement {
  TensorId tensor = 0;
  TileId tile = 0;
  std::uint32_t address = 0;
  // Block coordinates along the matrix rows and columns.
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  // Matrix rows [row_start, row_start + rows) and columns [column_start, column_start + columns).
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  bool operator==(const BlockPlacement&) const = default;
};

// "BlockPlacement { tensor: TensorId(3), tile: 1, ... }", for check failures.
std::string debug_string(const BlockPlacement& placement);

}  // namespace vesk::compiler
