// The append step shared by the plain and the fused residual layer norm: one exchange phase that
// stages the affine rows and one compute phase with a kernel per shard.
#pragma once

#include <optional>
#include <span>

#include "vesk/compiler/rowwise/affine_layer_norm.hpp"

namespace vesk::compiler::rowwise {

// With `residual_right`, each input shard is added to its right shard (same tile, rows and
// columns) before the normalisation.
// Requires: every input shard has such a right shard (the fused form has checked it).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> residual_right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory);

}  // namespace vesk::compiler::rowwise
