/*
 * Rejects a tile index at or above the schedule's tile count with a graph error that names the
 * caller's `what`.
 */
#include "vesk/compiler/planning/tile_checks.hpp"

#include <fmt/format.h>

namespace vesk::compiler::planning {

Result<void> check_input_tile(TileId tile, std::uint16_t tile_count, std::string_view what) {
  if (tile >= tile_count) {
    return std::unexpected(CompileError::graph(
        fmt::format("{} tile {} is outside the schedule's {} tiles", what, tile, tile_count)));
  }
  return {};
}

}  // namespace vesk::compiler::planning
