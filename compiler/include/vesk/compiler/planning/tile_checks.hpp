// The refusal of inputs on tiles the schedule does not have: every planner that appends to a
// schedule names the offending input with "{what} tile {tile} is outside the schedule's {count}
// tiles", in one spelling.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"

namespace vesk::compiler::planning {

// Graph("{what} tile {tile} is outside the schedule's {tile_count} tiles") when tile >= tile_count.
Result<void> check_input_tile(TileId tile, std::uint16_t tile_count, std::string_view what);

// The error of `check_input_tile` for the first placement, in list order, whose tile is at or
// beyond `tile_count`.
template <class Placement>
Result<void> check_input_tiles(std::span<const Placement> placements, std::uint16_t tile_count,
                               std::string_view what) {
  for (const Placement& placement : placements) {
    if (auto inside = check_input_tile(placement.tile, tile_count, what); !inside) {
      return inside;
    }
  }
  return {};
}

}  // namespace vesk::compiler::planning
