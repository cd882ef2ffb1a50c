/*
 * Renders a RowShardPlacement as a one-line string of all its fields, with doubled braces printing
 * literal braces.
 */
#include "vesk/compiler/planning/row_shard_placement.hpp"

#include <fmt/format.h>

namespace vesk::compiler::rowwise {

std::string debug_string(const RowShardPlacement& p) {
  return fmt::format(
      "RowShardPlacement {{ tile: {}, row_start: {}, rows: {}, columns: {}, tensor: TensorId({}), "
      "address: {} }}",
      p.tile, p.row_start, p.rows, p.columns, p.tensor, p.address);
}

}  // namespace vesk::compiler::rowwise
