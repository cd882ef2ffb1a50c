// The residual step of a transformer block on row-sharded FP16 matrices: an in-place add that
// stages only remote source shards, and an add fused with the affine layer norm for operands that
// already sit shard for shard on the same tiles.
#pragma once

#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::rowwise {

// Adds every source shard into the destination shard with the same `row_start` and `rows`, in
// one exchange and one compute phase; returns `destination`, whose tensors now hold the sums.
// Remote sources are stacked in the destination tile's exchange window, 32-byte aligned.
// Errors: "row-sharded add requires matching non-empty inputs"; "row-sharded add source is
// missing"; "row-sharded add inputs have incompatible columns"; "row-sharded add source exceeds
// the exchange window"; a tile at or beyond the schedule's tile count (named). A failure adds no
// phase but may leave staging allocations behind.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

// Layer norm of residual + right into new shards, in one exchange phase (the affine rows only)
// and one compute phase of "add_layer_norm_affine_f16" kernels.
// Errors: a residual or right tile at or beyond the schedule's tile count (named); "fused residual
// LayerNorm requires matching colocated row shards"; then those of the layer-norm append step.
Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual,
    std::span<const RowShardPlacement> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

}  // namespace vesk::compiler::rowwise
