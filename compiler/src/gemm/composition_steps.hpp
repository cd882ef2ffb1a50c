// The hull of the arenas a composing GEMM planner plans in; the other steps these planners share
// (tensor numbering, tile checks, window staging) live in planning/.
#pragma once

#include <optional>
#include <span>

#include "vesk/compiler/memory/memory_arena.hpp"

namespace vesk::compiler::detail {

// [smallest base, largest limit) over all the arenas; empty when there are none.
std::optional<MemoryArena> arena_hull(std::span<const MemoryArena> arenas);

}  // namespace vesk::compiler::detail
