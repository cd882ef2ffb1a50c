// From the C16 output blocks of a blocked GEMM to the A16 layout the next stage reads: a GeLU that
// rewrites every block where it lies, and a reblocking that gathers the blocks into balanced,
// full-width row shards, one per tile, through the exchange window.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::rowwise {

// The `_in_arenas` form with the single arena [data_base, data_limit).
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit);

// Appends one compute phase with one "gelu_f16_c16_to_a16" per block on the block's own tile;
// returns the output blocks (the source coordinates, new tensors and addresses) in source order.
// Outputs live from that phase to the open end.
// Errors: "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM" (also for
// an empty arena list); a block tile at or beyond the schedule's tile count (named); the
// allocator's.
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source,
    std::span<const MemoryArena> arenas);

// Gathers `source` (a tiling of rows × `columns`) into ceil(rows / row_block_dimension) row
// shards of heights differing by at most one, the taller first, shard i on tile i. Copies run in
// exchange/compute passes; a shard's pass ends when its next remote copy would overflow the
// exchange window. Returns the shards in row order, live from the first pass's compute phase.
// Errors: "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM" (also
// for a source with no rows); "C16 row reblocking arenas must not overlap the exchange window"
// (where remote copies are staged); "C16 row reblocking needs more destination tiles"; "C16 row
// shard {row_start}..{row_end} has incomplete source coverage"; "C16 reblocking requires source
// blocks divisible into 16-column panels"; "C16 reblocking fragment of {bytes} bytes exceeds the
// exchange window"; a block tile at or beyond the schedule's tile count (named); those of
// `pack_reblock_row_pair` and of the allocator.
Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

}  // namespace vesk::compiler::rowwise
