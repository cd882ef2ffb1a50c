// What exchange lowering produces for one exchange phase: the groups of one sender feeding one or
// more receivers with their encoded rows, every taking-part tile's finished instruction stream,
// and the phase's cost. Plain values, compared field by field.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "vesk/compiler/ids.hpp"
#include "vesk/exchange/epoch_check.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {

// The row a tile with no part in an epoch runs: three untimed words padded with zeros.
inline constexpr exchange::Row INACTIVE_ROW = {0x40C00000, 0x41800001, 0x43A00000, 0, 0,
                                               0,          0,          0,          0};

// How rows address SRAM. Lowering always produces `Absolute`; `Relative` is reserved.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct ExchangeCost {
  std::uint32_t launches = 0;  // 1 for a phase with at least one transfer, else 0
  // Cycles from the start of the exchange until every tile's stream ends (the horizon).
  std::uint64_t estimated_cycles = 0;
  // Sum over the groups of bytes / 4; a multicast group counts once.
  std::uint64_t payload_words = 0;

  bool operator==(const ExchangeCost&) const = default;
};

// One sender feeding one or more receivers with one tensor region.
struct LoweredExchangeGroup {
  TileId source_tile = 0;
  std::vector<TileId> destination_tiles;  // ascending, without repeats
  TensorId tensor = 0;
  std::uint32_t bytes = 0;  // bytes to each receiver; a multiple of 4
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  // As scheduled: shifted to the group's slot, with the SRAM addresses patched in.
  exchange::Row sender{};
  std::vector<exchange::Row> receivers;  // in the order of `destination_tiles`

  bool operator==(const LoweredExchangeGroup&) const = default;
};

// One synchronised exchange launch. Every stream in `tile_rows` has the same total advance, the
// epoch's horizon.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // in placement order
  std::map<TileId, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  // The tile's stream, or a nine-word inactive row when the tile has no part in the epoch.
  std::vector<std::uint32_t> row_for(TileId tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

// The fewest cycles in which any placement could move the epoch's words: the most words one tile
// sends, or one tile receives, a multicast counted once at its sender. The epoch's
// `estimated_cycles` set beside it measures how well its groups are packed.
std::uint64_t busiest_tile_words(const LoweredExchangeEpoch& epoch);

// Proves the epoch's streams sound from their words alone (`exchange::check_epoch`), against the
// epoch's horizon `cost.estimated_cycles`; the first fault otherwise.
std::expected<void, exchange::EpochFault> check_lowered_epoch(const exchange::Topology& topology,
                                                              const LoweredExchangeEpoch& epoch);

struct LoweredExchangePhase {
  std::uint64_t phase = 0;  // index of the exchange phase in the schedule
  // Empty when the phase has no transfers; otherwise exactly one epoch.
  std::vector<LoweredExchangeEpoch> epochs;
  ExchangeCost cost;  // the epoch's cost, or all zero without an epoch

  bool operator==(const LoweredExchangePhase&) const = default;
};

}  // namespace vesk::compiler
