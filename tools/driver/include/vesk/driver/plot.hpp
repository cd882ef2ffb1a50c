// The pictures behind `vesk plot`, written as SVG: one tile's SRAM over the phases, the peak SRAM
// of every tile on the board's physical grid, and one exchange phase's lowered epoch on the Kelda
// board. Each function returns the whole document, or says why it cannot draw it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/driver/summary.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::driver {

// The addresses a tile picture spans: those its allocations use (with a small margin), or the
// whole TORV memory map.
enum class TileExtent : std::uint8_t { Used, Full };

// x = phase, y = address over the tile's used range or the TORV memory map, with its regions
// marked; one box per allocation of the tile that holds storage, coloured by kind, with a hover
// title giving tensor, kind, address range and lifetime; the live peak in the subtitle. Fails
// when `tile` is not below the schedule's tile count.
std::expected<std::string, std::string> plot_tile_memory(const compiler::Schedule& schedule,
                                                         compiler::TileId tile,
                                                         TileExtent extent = TileExtent::Used);

// Every tile of the schedule at its physical place on the Kelda board (23 rows of 64), coloured
// by its live peak (the most bytes live at one phase, as `memory_report` measures it), with the
// recorded peak or the storage extent as a second figure in each hover title. Fails when the
// schedule has more tiles than the board.
std::expected<std::string, std::string> plot_heat_map(const compiler::Schedule& schedule);
// The same from the tiles' figures measured already, as `memory_report` gives them.
std::expected<std::string, std::string> plot_heat_map(const compiler::Schedule& schedule,
                                                      std::span<const TileMemory> tiles);

// The epoch of exchange phase `phase` lowered on the Kelda board: one lane per taking-part tile
// (the 64 with the most bytes sent or received, whichever is larger, when there are more), the
// slots as bands, and every group's send and receive rows as bars. A send bar spans the row's send
// words; a receive bar runs from the arrival of the first word (the end of the first multiplexer
// selection) to the end of the last receive word. Fails when the phase is not an exchange phase
// (naming those that are) or does not lower.
std::expected<std::string, std::string> plot_exchange_epoch(const compiler::Schedule& schedule,
                                                            std::uint64_t phase);
// The same from the schedule's phases already lowered on the Kelda board, so that a caller
// drawing several phases lowers once.
std::expected<std::string, std::string> plot_exchange_epoch(
    const compiler::Schedule& schedule, std::uint64_t phase,
    std::span<const compiler::LoweredExchangePhase> lowered);

enum class PlotView : std::uint8_t { Tile, Heat, Exchange };

struct PlotRequest {
  PlotView view = PlotView::Heat;
  // The tile of `Tile`, the phase of `Exchange`; unused by `Heat`.
  std::uint64_t number = 0;
  // `Tile` only: the whole memory map instead of the used addresses.
  bool full = false;

  bool operator==(const PlotRequest&) const = default;
};

// Finds and reads the schedule in `document` as `summarize` does, then draws the requested view.
std::expected<std::string, std::string> plot(const json::Json& document,
                                             const PlotRequest& request);

}  // namespace vesk::driver
