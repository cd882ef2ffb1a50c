/*
 * Appends a row-sharded FP16 residual add to a schedule as one exchange phase followed by one
 * compute phase, and checks the inputs of the fused add-and-LayerNorm path before passing them on.
 * Each destination shard is paired with the source shard covering the same rows. A source on
 * another tile is copied once per (source tensor, destination tile) into the claimed exchange
 * window. The copy is recorded as a transfer plus a staging allocation live from the exchange
 * phase to the compute phase. Each pair then becomes one add_f16 command that writes into the
 * destination tensor, so the result placements equal the destination's.
 */
#include "vesk/compiler/rowwise/residual_add.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "affine_layer_norm_step.hpp"
#include "row_planning.hpp"
#include "vesk/compiler/planning/tile_checks.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::rowwise {
namespace {

constexpr std::uint32_t ADD_ALIGNMENT = 4;

// A source shard pairs with the destination shard of the same rows, on whatever tile.
struct SameRows {
  // Columns are not part of the key: a pair with unequal columns is still found here, and the
  // caller then refuses it.
  auto operator()(const RowShardPlacement& shard) const {
    return std::pair{shard.row_start, shard.rows};
  }
};
using SourceShardIndex = FirstShardWithKey<SameRows>;

// The receive buffers of the add's exchange phase: one cursor per destination tile, and one copy
// per (source tensor, destination tile), which every destination shard on that tile reads.
struct AddStaging {
  struct Key {
    TensorId tensor = 0;
    TileId tile = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      // XOR of the tensor hash with the tile shifted left by one; keys that collide are told apart
      // by operator==.
      return std::hash<TensorId>{}(key.tensor) ^ (std::size_t{key.tile} << 1);
    }
  };

  // Per destination tile, `try_take` hands out the next address of the window or nothing once the
  // request no longer fits.
  planning::StagingCursors cursors;
  // A key that is absent reads as false through operator[].
  std::unordered_map<Key, bool, KeyHash> staged;  // looked up only
};

// Destination tiles are checked first, so when both lists are bad, the destination's error is the
// one returned.
Result<void> require_known_tiles(const Schedule& schedule,
                                 std::span<const RowShardPlacement> destination,
                                 std::span<const RowShardPlacement> source) {
  if (auto valid = planning::check_input_tiles(destination, schedule.tile_count,
                                               "row-sharded add destination");
      !valid) {
    return valid;
  }
  return planning::check_input_tiles(source, schedule.tile_count, "row-sharded add source");
}

// Each unit is two FP16 values (4 bytes), split across the kernel workers. For example, 3 rows × 8
// columns is 48 bytes, which gives 12 units. The destination is both the output and the first
// input, so the sum overwrites it.
KernelCommand add_command(const RowShardPlacement& destination, const RowShardPlacement& source,
                          std::uint64_t bytes) {
  // Pairs of FP16 values: at most 65535 × 65534 / 2, below 2^31.
  const auto units = *checked_cast<std::uint32_t>(bytes / 4);
  return {
      .tile = destination.tile,
      .output = destination.tensor,
      .inputs = {destination.tensor, source.tensor},
      .arguments = planning::worker_split(units),
      .specialization = {.operation = "add_f16",
                         .shape = {destination.rows, destination.columns},
                         .worker_count = KERNEL_WORKERS,
                         .role = "row-sharded-residual",
                         .alignment = ADD_ALIGNMENT},
      .metadata = kernel_metadata("row-sharded residual add", {{"row_start", destination.row_start},
                                                               {"rows", destination.rows},
                                                               {"columns", destination.columns}}),
  };
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
  // Refused before the schedule is touched.
  if (destination.empty() || destination.size() != source.size()) {
    return std::unexpected(
        CompileError::graph("row-sharded add requires matching non-empty inputs"));
  }
  VESK_TRY(require_known_tiles(schedule, destination, source));
  const auto window = planning::WindowStaging::claim(schedule, "residual add");
  VESK_TRY(window);
  // The two phases are pushed at the end of this function, so their indices are known in advance.
  // For example, a schedule with 5 phases gets its exchange at 5 and its compute at 6.
  const std::uint64_t exchange_phase = phase_count(schedule);
  const std::uint64_t compute_phase = exchange_phase + 1;
  // Built once over the source list. When two source shards share rows, the first in list order is
  // the one every lookup returns.
  const SourceShardIndex sources(source);
  AddStaging staging{.cursors = window->phase_cursors(schedule.tile_count), .staged = {}};
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(destination.size());
  for (const RowShardPlacement& shard : destination) {
    const RowShardPlacement* from = sources.find(shard);
    if (from == nullptr) {
      return std::unexpected(CompileError::graph("row-sharded add source is missing"));
    }
    // With an even column count, rows × columns × 2 is a multiple of 4, so the `bytes / 4` in
    // add_command drops no value.
    if (from->columns != shard.columns || shard.columns % 2 != 0) {
      return std::unexpected(
          CompileError::graph("row-sharded add inputs have incompatible columns"));
    }
    // A colocated shard of any size is added where it lies; only a staged copy must fit 32 bits
    // (and the window).
    const std::uint64_t bytes = std::uint64_t{shard.rows} * shard.columns * 2;
    const bool remote = from->tile != shard.tile;
    // A later destination shard on the same tile that reads the same source tensor reuses the
    // first copy and adds no transfer or allocation.
    if (remote && !staging.staged[{from->tensor, shard.tile}]) {
      // Several remote sources of one tile are stacked; each must still fit the window.
      const std::optional<std::uint32_t> staged_bytes = checked_cast<std::uint32_t>(bytes);
      // Too many bytes for 32 bits and no room left in the window both end in the same error.
      const std::optional<std::uint32_t> address =
          staged_bytes ? staging.cursors.try_take(shard.tile, *staged_bytes) : std::nullopt;
      if (!address) {
        return std::unexpected(
            CompileError::graph("row-sharded add source exceeds the exchange window"));
      }
      staging.staged[{from->tensor, shard.tile}] = true;
      transfers.push_back({from->tile, shard.tile, from->tensor, *staged_bytes});
      // The staging lives from the exchange phase to the compute phase. Its kind records the
      // exchange phase that fills it.
      schedule.allocations.push_back({.tensor = from->tensor,
                                      .tile = shard.tile,
                                      .address = *address,
                                      .size = *staged_bytes,
                                      .live_from = exchange_phase,
                                      .live_until = compute_phase,
                                      .kind = AllocationKind::exchange_staging(exchange_phase)});
    }
    // Colocated and remote pairs get the same command: inputs name tensors, not addresses.
    commands.push_back(add_command(shard, *from, bytes));
  }
  // The exchange phase is pushed even when it has no transfers, so the compute phase keeps the
  // index `exchange_phase + 1` used above.
  schedule.phases.push_back(ExchangePhase{std::move(transfers)});
  schedule.phases.push_back(ComputePhase{compute_phase, std::move(commands)});
  // The add is done in place, so the result shards are the destination shards.
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual,
    std::span<const RowShardPlacement> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  // True when both lists have the same nonzero length and every residual shard has an exact (tile,
  // row_start, rows, columns) match in `right`. The check sorts the keys and binary-searches them,
  // O(n log n).
  const auto colocated = [&] {
    if (residual.empty() || residual.size() != right.size()) {
      return false;
    }
    const auto key = [](const RowShardPlacement& shard) {
      return std::tuple{shard.tile, shard.row_start, shard.rows, shard.columns};
    };
    std::vector<std::tuple<TileId, std::uint16_t, std::uint16_t, std::uint16_t>> right_keys;
    right_keys.reserve(right.size());
    for (const RowShardPlacement& shard : right) {
      right_keys.push_back(key(shard));
    }
    std::ranges::sort(right_keys);
    return std::ranges::all_of(residual, [&](const RowShardPlacement& shard) {
      return std::ranges::binary_search(right_keys, key(shard));
    });
  };
  // Tile checks run before the colocation test, so an out-of-range tile is reported as such and
  // not as a mismatch.
  VESK_TRY(planning::check_input_tiles(residual, schedule.tile_count, "layer norm input shard"));
  VESK_TRY(planning::check_input_tiles(right, schedule.tile_count, "residual right shard"));
  if (!colocated()) {
    return std::unexpected(
        CompileError::graph("fused residual LayerNorm requires matching colocated row shards"));
  }
  // Every pair is colocated, so no exchange phase is needed ahead of the LayerNorm.
  return append_affine_layer_norm_f16_impl(schedule, residual, right, config, memory);
}

}  // namespace vesk::compiler::rowwise
