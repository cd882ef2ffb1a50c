/*
 * Computes one range covering all given arenas, from the lowest base to the highest limit.
 */
#include "composition_steps.hpp"

#include <algorithm>

namespace vesk::compiler::detail {

std::optional<MemoryArena> arena_hull(std::span<const MemoryArena> arenas) {
  std::optional<MemoryArena> hull;
  for (const MemoryArena& arena : arenas) {
    if (!hull) {
      // The first arena seeds the hull, so its own pass compares it with itself.
      hull = arena;
    }
    hull->base = std::min(hull->base, arena.base);
    hull->limit = std::max(hull->limit, arena.limit);
  }
  return hull;
}

}  // namespace vesk::compiler::detail
