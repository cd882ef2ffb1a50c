// FP16 affine layer normalisation over a row-sharded matrix: a stand-alone plan that places the
// shards itself, and the append forms that normalise shards left by an earlier planner. The two
// affine rows are placed once and staged on every other tile that holds a shard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::rowwise {

// Input of the stand-alone plan.
struct AffineLayerNormConfig {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;  // a nonzero multiple of 16
  // Rows per shard; only the last shard may hold fewer.
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  // The usable SRAM range [data_base, data_limit) of every tile; data_base a multiple of 8.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  // Bit pattern of the single-precision epsilon.
  std::uint32_t epsilon_bits = 0;

  bool operator==(const AffineLayerNormConfig&) const = default;
};

// Input of the append forms; the fields mean what they mean in `AffineLayerNormConfig`.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;

  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

struct AffineLayerNormPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;  // one per shard, in shard order
  // The two affine rows, row 0 then row 1, back to back on one tile.
  std::vector<RowShardPlacement> affine;
  std::vector<RowShardPlacement> output;  // one per input shard, in input order

  bool operator==(const AffineLayerNormPlan&) const = default;
};

struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;  // row 0, then row 1
  std::vector<RowShardPlacement> output;  // one per input shard, in input order

  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

// Shards of `row_block_dimension` rows on tiles 0, 1, ..., each at `data_base`, normalised in one
// exchange and one compute phase.
// Errors: "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles,
// and aligned SRAM"; "FP16 affine layer norm needs {shards} tiles for its row shards but only
// {tile_count} are available"; Memory "FP16 affine layer norm shard {s} exceeds 0x{data_limit}";
// Memory "FP16 affine layer norm shard {s} meets the exchange window [0x50000, 0x58000)", where
// the affine rows are received; then those of the append step.
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

// The `_in_arenas` form with the single arena [config.data_base, config.data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config);

// The `_with_memory_policy` form with the affine rows placed in `affine_arenas` and the outputs in
// [config.data_base, config.data_limit), balanced, with a fresh occupancy cache.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas);

// Appends one exchange phase (the affine rows to every other tile holding a shard) and one
// compute phase (one "layer_norm_affine_f16" per shard) to `schedule`. The affine rows take the
// highest free place in `memory.resident` on the least-loaded shard tile; each output takes the
// lowest free place in `memory.transient` from the new compute phase on.
// Errors: those of `MemoryPolicy::validate`; "appended FP16 affine layer norm has incompatible row
// shards, SRAM, or epsilon"; a shard tile at or beyond the schedule's tile count (named);
// "FP16 affine layer norm rows of {bytes} bytes exceed the exchange window" when a shard off the
// owner tile needs both rows (more than 8192 columns) received; the allocator's. A failure adds
// no phase but may leave allocations behind.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory);

}  // namespace vesk::compiler::rowwise
