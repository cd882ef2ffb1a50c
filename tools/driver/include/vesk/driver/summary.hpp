// The human-readable account of a schedule behind `vesk summary`: its tiles and phases, the
// transfers and bytes they move, its allocations by kind, the spread of peak SRAM over the tiles,
// how far each tile's peak lies above the bytes truly live at once and, when the schedule lowers
// on the Kelda board, the exchange cost of every phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::driver {

// The first value in `document`, depth first in document order, that has the fields of a
// schedule: the document itself, or a schedule inside an answer or a record that holds one.
const json::Json* find_schedule(const json::Json& document);

// One tile's SRAM: its peak footprint beside the least any plan of the same lifetimes could use.
struct TileMemory {
  compiler::TileId tile = 0;
  // The planner's recorded peak (`Schedule::peak_sram`) or, when it recorded none for the tile,
  // the extent of the tile's storage: highest end minus lowest address.
  std::uint64_t peak = 0;
  bool peak_recorded = false;
  // The largest sum of bytes of the tile's storage-holding, non-alias allocations live at one
  // phase, and the first phase at which that sum is reached.
  std::uint64_t lower_bound = 0;
  std::uint64_t lower_bound_phase = 0;

  bool operator==(const TileMemory&) const = default;
};

struct MemoryReport {
  // Every tile with a recorded peak or a storage-holding allocation, ascending.
  std::vector<TileMemory> tiles;
  // Indices into `tiles` of the tiles with a non-zero lower bound, the largest peak / lower_bound
  // first (equal ratios: the smaller tile); the first is the worst tile. Empty when no tile holds
  // live bytes.
  std::vector<std::size_t> worst_first;
  // The allocations live on the worst tile at its lower-bound phase, largest first (equal sizes
  // in ascending tensor, then address order).
  std::vector<compiler::Allocation> live_at_worst;

  bool operator==(const MemoryReport&) const = default;
};

// O(n log n) in the allocations: one sort of lifetime events for all tiles.
MemoryReport memory_report(const compiler::Schedule& schedule);

// The table for one schedule, one line per measure; the exchange cost comes from lowering the
// schedule on the Kelda board, or the table says why it could not be lowered.
std::string summary_table(const compiler::Schedule& schedule);

// Finds and reads the schedule in `document`; the error says why there is none or where it is
// malformed.
std::expected<compiler::Schedule, std::string> read_schedule(const json::Json& document);

// Finds, reads and describes the schedule in `document`; the error says why there is none.
std::expected<std::string, std::string> summarize(const json::Json& document);

}  // namespace vesk::driver
