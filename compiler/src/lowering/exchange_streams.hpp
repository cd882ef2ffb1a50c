// The exchange lowering as both lowerings share it: every exchange phase turned into its tiles'
// finished streams and its cost, with the group records only when the caller keeps them. The
// exchange lowering files the streams by tile into its epochs; the tile-program lowering copies
// them into the programs and has no use for the records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/lowering/lowered_exchange.hpp"
#include "vesk/compiler/lowering/lowering_options.hpp"
#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {

enum class GroupRecords : std::uint8_t { Kept, Dropped };

// One lowered exchange phase.
struct LoweredPhaseStreams {
  std::uint64_t phase = 0;                   // index of the exchange phase in the schedule
  bool has_epoch = false;                    // false when the phase has no transfers
  std::vector<LoweredExchangeGroup> groups;  // in placement order; empty when dropped
  std::vector<TileId> tiles;                 // the taking-part tiles, ascending
  // The tiles' streams one after another, in the order of `tiles`: stream i is
  // words[stream_start[i] .. stream_start[i + 1]). The caller copies each where it keeps it, in
  // the order in which it will read it.
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> stream_start;
  ExchangeCost cost;

  std::span<const std::uint32_t> stream(std::size_t i) const {
    return {words.data() + stream_start[i], words.data() + stream_start[i + 1]};
  }
};

// The exchange phases of `schedule` in phase order, with the errors and events of
// `Schedule::lower_exchanges_with_index`, the groups placed as `options` asks.
Result<std::vector<LoweredPhaseStreams>> lower_exchange_streams(
    const Schedule& schedule, const exchange::Topology& topology,
    const AllocationIndex& allocation_index, GroupRecords records, const LoweringOptions& options);

}  // namespace vesk::compiler
