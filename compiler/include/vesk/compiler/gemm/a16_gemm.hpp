// A blocked GEMM appended to a schedule whose left operand comes from FP16 activations already in
// tile memory, in the A16 layout (16-column panels of 32-byte row records): row shards of a
// row-wise step, or blocks of an earlier blocked step. Placement passes move the needed rows to
// each GEMM left block and rewrite them into its layout before the GEMM runs.
#pragma once

#include <cstdint>
#include <span>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/gemm/appended_gemm.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// Row-shard input: every shard spans all `config.inner_dimension` columns.

// `..._in_arenas` with the single arena [config.data_base, config.data_limit).
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config);

// `..._with_memory_policy` with weights in `arenas`, transient blocks in the configuration's data
// range, tiles balanced, and a fresh occupancy cache.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, std::span<const MemoryArena> arenas);

// Appends the GEMM of `config` (F16, F16F8Weights or F8F143) behind `schedule`, placed by
// `plan_appended_blocked_gemm_with_memory_policy`, with placement passes in front of it: each
// pass an exchange phase that stages, in the exchange window of each left block's tile, the rows
// that other tiles supply, and a compute phase that copies or reblocks (for F8F143: quantises)
// them into the left block. Passes are cut so that no tile's staging exceeds the window.
// Every input tile must lie below the schedule's tile count, and every left block's rows must be
// supplied exactly once.
// Errors: Graph("A16 composition requires an FP16 GEMM") before anything changes; the policy's
// validation error; Graph("A16 input shard tile {tile} is outside the schedule's {n} tiles"); the
// errors of planning and relocation, of `remap_gemm_tensors`, `partition_address_window` and
// `append_child_schedule`; Graph("A16 input columns do not all match {inner_dimension}");
// Graph("GEMM row block {row_start}..{row_end} has only {covered} A16 source rows") with {covered}
// the distinct rows supplied; Memory("A16 staging address overflow"); Memory("A16 GEMM input
// staging exhausts tile {tile} exchange window"); the reblock packing errors. A failure once the
// passes have begun leaves what was appended; callers discard the schedule.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory);

// Block input: A16 blocks, each supplying the left blocks with the same columns whose rows it
// overlaps, fragments ordered by their first row in the left block (equal starts in input
// order). Errors as for row shards, with Graph("A16 block composition requires an FP16 GEMM"),
// Graph("A16 input block tile {tile} is outside the schedule's {n} tiles"),
// Graph("GEMM input block ({block_row}, {block_column}) has only {covered} source rows") and
// Memory("distributed A16 GEMM input staging exhausts tile {tile} exchange window"); there is no
// column check.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config);

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

}  // namespace vesk::compiler
