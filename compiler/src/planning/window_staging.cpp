/*
 * Checks and hands out per-tile staging space in the exchange window. A schedule may stage there
 * only when no nonempty allocation that stays live past its last phase meets the window, and claim
 * runs that check before a WindowStaging exists. StagingCursors keep one bump cursor per tile,
 * rounded up to STAGING_ALIGNMENT after each block taken.
 */
#include "vesk/compiler/planning/window_staging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::planning {

Result<void> check_exchange_window_free(const Schedule& schedule, std::string_view staging) {
  const std::uint64_t phase_count = schedule.phases.size();
  for (const Allocation& allocation : schedule.allocations) {
    // Zero-sized allocations are skipped, the end is taken in 64 bits, and only the first
    // offending allocation's tile is reported.
    if (allocation.size != 0 && allocation.live_until > phase_count &&
        exchange::meets_exchange_window(allocation.address,
                                        std::uint64_t{allocation.address} + allocation.size)) {
      return std::unexpected(CompileError::memory(
          fmt::format("{} staging would overwrite live data in the exchange window on tile {}",
                      staging, allocation.tile)));
    }
  }
  return {};
}

bool arenas_meet_exchange_window(std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(arenas, [](const MemoryArena& arena) {
    return exchange::meets_exchange_window(arena.base, arena.limit);
  });
}

std::optional<std::uint32_t> StagingCursors::try_take(TileId tile, std::uint32_t bytes) {
  // A refused request leaves the cursor unchanged, so a smaller later request can still fit.
  std::uint32_t& cursor = cursors_[tile];
  // The cursor never passes the window's limit, which is aligned, so neither the end nor its
  // rounding can leave 32 bits once the end is within the window.
  if (bytes > exchange::EXCHANGE_WINDOW_LIMIT - cursor) {
    return std::nullopt;
  }
  const std::uint32_t address = cursor;
  cursor = (address + bytes + (STAGING_ALIGNMENT - 1)) / STAGING_ALIGNMENT * STAGING_ALIGNMENT;
  return address;
}

Result<std::uint32_t> StagingCursors::take(TileId tile, std::uint32_t bytes) {
  constexpr std::uint32_t LARGEST = std::numeric_limits<std::uint32_t>::max();
  // Checked first, so a request whose rounded end would pass 32 bits reports the overflow text
  // rather than window exhaustion.
  if (bytes > LARGEST - (STAGING_ALIGNMENT - 1) - cursors_[tile]) {
    return std::unexpected(CompileError::memory(std::string(texts_.overflow)));
  }
  const auto address = try_take(tile, bytes);
  if (!address) {
    return std::unexpected(CompileError::memory(
        fmt::format("{} exhausts tile {} exchange window", texts_.exhausted, tile)));
  }
  return *address;
}

Result<WindowStaging> WindowStaging::claim(const Schedule& schedule, std::string_view staging) {
  VESK_TRY(check_exchange_window_free(schedule, staging));
  return WindowStaging();
}

}  // namespace vesk::compiler::planning
