// Staging received data in the exchange window by per-tile cursor. Cursors start at the window's
// base in the phases a planner appends, so nothing of the schedule appended to may still be live
// in the window then: the cursors are handed out only by a claim that has checked exactly that.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/limits.hpp"

namespace vesk::compiler::planning {

// Staged copies start on this boundary, so every staged operand keeps the kernels' alignment.
inline constexpr std::uint32_t STAGING_ALIGNMENT = 32;
static_assert(exchange::EXCHANGE_WINDOW_BASE % STAGING_ALIGNMENT == 0);
static_assert(exchange::EXCHANGE_WINDOW_LIMIT % STAGING_ALIGNMENT == 0);

// Refuses a schedule that keeps data live in the exchange window [0x50000, 0x58000) beyond its
// last phase, where the appended phases would stage over it: Memory("{staging} staging would
// overwrite live data in the exchange window on tile {tile}"), for the first such allocation in
// list order. `staging` names the planner ("attention", "layer norm", ...). O(allocations).
Result<void> check_exchange_window_free(const Schedule& schedule, std::string_view staging);

// Whether any of the arenas meets the exchange window. A planner that stages there refuses such
// arenas for its own data, which the staging would overwrite; the refusal's text is its own.
bool arenas_meet_exchange_window(std::span<const MemoryArena> arenas);

// The texts of one planner's staging failures in `StagingCursors::take`.
struct StagingTexts {
  // The Memory text when a slot's end, rounded up, passes 32 bits.
  std::string_view overflow;
  // Names the staging in the Memory text "{exhausted} exhausts tile {tile} exchange window".
  std::string_view exhausted;

  bool operator==(const StagingTexts&) const = default;
};

// Receive slots of one exchange phase in the window [0x50000, 0x58000) of every tile, packed
// upwards from the window's base: each slot starts at its tile's cursor, which then moves past it
// to the next multiple of 32. A slot fits when its unaligned end lies within the window (the
// window's limit is aligned, so the rounded end then does too). The allocator is not consulted:
// staging lives only for one exchange phase and the compute phase after it, and each appended
// exchange phase takes a fresh set of cursors.
class StagingCursors {
 public:
  // The slot of `bytes` bytes on `tile`, or empty (and no change) when it does not fit.
  // Requires: tile < tile_count.
  std::optional<std::uint32_t> try_take(TileId tile, std::uint32_t bytes);

  // The slot of `bytes` bytes on `tile`; the texts' Memory errors when its end passes 32 bits or
  // it does not fit. Requires: tile < tile_count.
  Result<std::uint32_t> take(TileId tile, std::uint32_t bytes);

 private:
  friend class WindowStaging;
  StagingCursors(std::uint16_t tile_count, StagingTexts texts)
      : cursors_(tile_count, exchange::EXCHANGE_WINDOW_BASE), texts_(texts) {}

  std::vector<std::uint32_t> cursors_;
  StagingTexts texts_;
};

// Leave to stage in the exchange window above a schedule: obtained only from `claim`, which
// refuses a schedule with data still live there, and the only source of `StagingCursors`.
class WindowStaging {
 public:
  // The error of `check_exchange_window_free(schedule, staging)`, or the leave to stage.
  static Result<WindowStaging> claim(const Schedule& schedule, std::string_view staging);

  // Fresh cursors at the window's base for one appended exchange phase on `tile_count` tiles.
  StagingCursors phase_cursors(std::uint16_t tile_count, StagingTexts texts = {}) const {
    return StagingCursors(tile_count, texts);
  }

 private:
  WindowStaging() = default;
};

}  // namespace vesk::compiler::planning

namespace vesk::compiler {
using planning::check_exchange_window_free;
}  // namespace vesk::compiler
