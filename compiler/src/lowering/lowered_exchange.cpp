/*
 * Queries over a lowered exchange epoch: the row a tile runs, the word count of its busiest tile,
 * and a check of its streams against the topology using the epoch's estimated cycles.
 */
#include "vesk/compiler/lowering/lowered_exchange.hpp"

#include <algorithm>
#include <vector>

namespace vesk::compiler {

// Returns a copy of the tile's row; a tile with no row gets the words of INACTIVE_ROW.
std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(TileId tile) const {
  if (const auto found = tile_rows.find(tile); found != tile_rows.end()) {
    return found->second;
  }
  return {INACTIVE_ROW.begin(), INACTIVE_ROW.end()};
}

std::uint64_t busiest_tile_words(const LoweredExchangeEpoch& epoch) {
  // A tile's sends and its receives are counted apart: it sends and receives at the same time.
  std::vector<std::uint64_t> sent;      // by tile
  std::vector<std::uint64_t> received;  // by tile
  // Grows the vector on demand so tile ids index it directly; tiles never named keep zero.
  auto add = [](std::vector<std::uint64_t>& words_of, TileId tile, std::uint64_t words) {
    if (tile >= words_of.size()) {
      words_of.resize(std::size_t{tile} + 1, 0);
    }
    words_of[tile] += words;
  };
  for (const LoweredExchangeGroup& group : epoch.groups) {
    // Bytes become 32-bit words, dropping any remainder, and each destination is charged the
    // group's full size.
    add(sent, group.source_tile, group.bytes / 4);
    for (TileId destination : group.destination_tiles) {
      add(received, destination, group.bytes / 4);
    }
  }
  const std::uint64_t most_sent = sent.empty() ? 0 : std::ranges::max(sent);
  const std::uint64_t most_received = received.empty() ? 0 : std::ranges::max(received);
  // Example: tile 0 sends 8 words to tiles 1 and 2, and tile 1 sends 3 to tile 2; sent is {8, 3},
  // received {0, 8, 11}, so the result is 11.
  return std::max(most_sent, most_received);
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
