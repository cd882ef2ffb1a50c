#include "vesk/compiler/lowering/lowered_exchange.hpp"

#include <vector>

namespace vesk::compiler {

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(TileId tile) const {
  if (const auto found = tile_rows.find(tile); found != tile_rows.end()) {
    return found->second;
  }
  return {INACTIVE_ROW.begin(), INACTIVE_ROW.end()};
}

std::expected<void, exchange::EpochFault> check_lowered_epoch(const exchange::Topology& topology,
                                                              const LoweredExchangeEpoch& epoch) {
  std::vector<exchange::TileStream> streams;
  streams.reserve(epoch.tile_rows.size());
  for (const auto& [tile, words] : epoch.tile_rows) {
    streams.push_back(exchange::TileStream{tile, words});
  }
  return exchange::check_epoch(topology, streams, epoch.cost.estimated_cycles);
}

}  // namespace vesk::compiler
