/*
 * Rejects any data range or arena whose limit passes TORV_MEMORY_LIMIT; an arena list fails with
 * the first such arena's error, and an empty list passes.
 */
#include "vesk/compiler/memory/memory_arena.hpp"

#include <fmt/format.h>

namespace vesk::compiler {

Result<void> check_within_tile_sram(std::uint32_t limit) {
  if (limit > vesk_package::TORV_MEMORY_LIMIT) {
    return std::unexpected(CompileError::graph(
        fmt::format("data range ends at 0x{:x}, past the tile SRAM's end at 0x{:x}", limit,
                    vesk_package::TORV_MEMORY_LIMIT)));
  }
  return {};
}

Result<void> check_within_tile_sram(std::span<const MemoryArena> arenas) {
  for (const MemoryArena& arena : arenas) {
    if (auto within = check_within_tile_sram(arena.limit); !within) {
      return within;
    }
  }
  return {};
}

}  // namespace vesk::compiler
