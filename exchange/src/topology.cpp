#include "vesk/exchange/topology.hpp"

namespace vesk::exchange {
namespace {

// The Kelda board: 23 rows of 64 tiles.
constexpr std::uint32_t KELDA_ROWS = 23;
constexpr std::uint32_t KELDA_ROW_TILES = 64;

}  // namespace

std::uint16_t kelda_logical_to_physical(std::uint16_t logical) {
  // Logical tiles come in pairs; a pair runs up the rows of one block of columns and the next
  // block runs back down, so consecutive pairs stay neighbours. Every value below stays under
  // 4300 for any 16-bit input.
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t lane = logical % 2u;
  const std::uint32_t block = pair / KELDA_ROWS;
  std::uint32_t row = pair % KELDA_ROWS;
  if (block % 2 == 1) {
    row = KELDA_ROWS - 1 - row;
  }
  const std::uint32_t column = (block / 2) * 4 + block % 2;
  return static_cast<std::uint16_t>(row * KELDA_ROW_TILES + column + lane * 2);
}

Topology Topology::kelda() {
  Topology topology;
  topology.logical_to_physical.reserve(KELDA_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < KELDA_TILE_COUNT; ++logical) {
    topology.logical_to_physical.push_back(kelda_logical_to_physical(logical));
  }
  return topology;
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError::tile(logical));
  }
  return logical_to_physical[logical];
}

}  // namespace vesk::exchange
