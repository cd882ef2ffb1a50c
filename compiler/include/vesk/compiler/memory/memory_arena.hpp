// An SRAM arena: one address range of a tile that a planner may allocate from. Policies list
// arenas in order of preference; the allocators never let a block span two of them.
#pragma once

#include <cstdint>

namespace vesk::compiler {

// The byte range [base, limit) of one tile's SRAM. Valid when base < limit.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;

  constexpr bool is_valid() const { return base < limit; }

  bool operator==(const MemoryArena&) const = default;
};

}  // namespace vesk::compiler
