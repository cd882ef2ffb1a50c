// The bias add of a dense layer whose FP16 output lives on the tiles as C16 blocks (whole groups
// of 16 columns): one resident bias block per column block, copied to the other tiles holding
// that column, and one in-place bias-add kernel per output block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// `append_bias_f16_c16_in_arenas` with the single arena [data_base, data_limit).
Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base,
                                                        std::uint32_t data_limit);

// Appends one exchange phase and one compute phase that add a bias row to every block of
// `output`, and returns the bias blocks, one per column block 0 .. largest `block_column`, each a
// one-row FP16 block stored (resident, from phase 0 on) in the arenas of the tile of the first
// block of `output` with that column. Every other tile holding a block of the column receives
// one staged copy in the exchange window, which all of its blocks of that column read; the
// kernels then update the blocks in place, in the order of `output`.
// Requires: the arenas lie outside the exchange window, whose slots are taken by cursor.
// Errors: Graph("C16 bias add requires 16-column-aligned output blocks and aligned SRAM") for an
// empty `output`, arenas whose lowest base is not a multiple of 8 or not below their highest
// limit, or a block whose `columns` is 0 or not a multiple of 16; Graph("{what} tile {tile} is
// outside the schedule's {n} tiles") for a block on a tile the schedule lacks (both before
// anything changes); Graph("C16 output has a missing column block"); the allocator's error when
// a bias does not fit; Memory("C16 bias staging address overflow") and Memory("C16 bias staging
// exhausts tile {tile} exchange window"). After a failure the allocations already appended stay
// and no phase is appended; callers discard the schedule.
Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas);

}  // namespace vesk::compiler
