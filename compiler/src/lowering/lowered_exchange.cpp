#include "vesk/compiler/lowering/lowered_exchange.hpp"

namespace vesk::compiler {

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(TileId tile) const {
  if (const auto found = tile_rows.find(tile); found != tile_rows.end()) {
    return found->second;
  }
  return {INACTIVE_ROW.begin(), INACTIVE_ROW.end()};
}

}  // namespace vesk::compiler
