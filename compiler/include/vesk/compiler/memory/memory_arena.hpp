// An SRAM arena: one address range of a tile that a planner may allocate from. Policies list
// arenas in order of preference; the allocators never let a block span two of them.
#pragma once

#include <cstdint>
#include <span>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/torv_memory_map.hpp"

namespace vesk::compiler {

// The byte range [base, limit) of one tile's SRAM. Valid when base < limit <= the SRAM's end.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;

  constexpr bool is_valid() const {
    return base < limit && limit <= vesk_package::TORV_MEMORY_LIMIT;
  }

  bool operator==(const MemoryArena&) const = default;
};

// Refuses planner memory that reaches past the end of a tile's SRAM, where no block may lie:
// Graph("data range ends at 0x{limit}, past the tile SRAM's end at 0xe8000"), for a data range's
// limit or the highest limit among arenas.
Result<void> check_within_tile_sram(std::uint32_t limit);
Result<void> check_within_tile_sram(std::span<const MemoryArena> arenas);

}  // namespace vesk::compiler
