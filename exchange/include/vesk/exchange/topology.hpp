// Where the tiles sit on the exchange fabric: the table from the compiler's logical tile numbers
// to the physical numbers that instruction words use, the fixed numbering of the Kelda board, and
// the two plan builders that turn one transfer into instruction rows for its tiles.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/exchange/exchange_error.hpp"
#include "vesk/exchange/exchange_plan.hpp"

namespace vesk::exchange {

inline constexpr std::uint16_t KELDA_TILE_COUNT = 1472;

struct Topology {
  // Entry i is the physical tile number of logical tile i; the length is the tile count.
  std::vector<std::uint16_t> logical_to_physical;

  // The 1472-tile board: entry i = kelda_logical_to_physical(i).
  static Topology kelda();

  std::uint64_t tile_count() const { return logical_to_physical.size(); }

  // The physical number of `logical`, or Tile(logical) when logical >= tile_count().
  ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

  // Plans `count` 32-bit words from one tile to another on a fixed timeline; the sender's and
  // receiver's buffer addresses are left zero for the caller to patch.
  // Requires: 1 <= count <= MAX_TRANSFER_WORDS, distinct tiles that both exist.
  ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const;

  // Plans `count` words from one tile to every receiver, aligned so that the earliest arrival is
  // received at the first cycle the timing allows, plus `schedule_offset` cycles. Receiver rows
  // come in input order, with the receive buffer address still zero.
  // Requires: a non-empty list of distinct existing receivers that excludes the sender.
  ExchangeResult<MulticastPlan> multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

// The Kelda board's numbering: logical tiles in pairs running up one column of rows and down the
// next. A permutation of 0..1471 over logical 0..1471; defined (and in range of 16 bits) for every
// input.
std::uint16_t kelda_logical_to_physical(std::uint16_t logical);

}  // namespace vesk::exchange
