/*
 * Renders a BlockPlacement as one line naming each of its fields, with doubled braces printing
 * literal braces through fmt.
 */
#include "vesk/compiler/planning/block_placement.hpp"

#include <fmt/format.h>

namespace vesk::compiler {

std::string debug_string(const BlockPlacement& p) {
  return fmt::format(
      "BlockPlacement {{ tensor: TensorId({}), tile: {}, address: {}, block_row: {}, "
      "block_column: {}, row_start: {}, rows: {}, column_start: {}, columns: {} }}",
      p.tensor, p.tile, p.address, p.block_row, p.block_column, p.row_start, p.rows, p.column_start,
      p.columns);
}

}  // namespace vesk::compiler
