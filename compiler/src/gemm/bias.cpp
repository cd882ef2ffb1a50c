/*
 * Appends a C16 bias add to a schedule. It first checks that the output blocks are 16-column
 * aligned and that the arenas' hull is 8-byte aligned and non-empty. It then stores one resident
 * FP16 bias row per column block on the tile of that column's first block. Next it builds an
 * exchange phase that copies each bias once to every other tile holding that column. A compute
 * phase after it issues one bias-add command per output block. Both phases are appended only after
 * staging succeeds, at the indices reserved before `store_biases` runs.
 */
#include "vesk/compiler/gemm/bias.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "composition_steps.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/planning/tensor_numbering.hpp"
#include "vesk/compiler/planning/tile_checks.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

// Bias addresses are placed on 8-byte boundaries, and the arenas' hull base must be a multiple of
// 8 as well.
constexpr std::uint32_t BIAS_ALIGNMENT = 8;
// Each output block must have a nonzero multiple of 16 columns. The kernel's worker split counts
// columns / 16 groups, so 48 columns pass as 3 groups and 40 columns fail.
constexpr std::uint32_t COLUMN_GROUP = 16;

// The arenas' hull, [0, 0) without arenas.
struct DataRange {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
};

DataRange data_range(std::span<const MemoryArena> arenas) {
  const auto hull = detail::arena_hull(arenas);
  return hull ? DataRange{hull->base, hull->limit} : DataRange{};
}

Result<void> validate_request(const Schedule& schedule, std::span<const BlockPlacement> output,
                              const DataRange& range) {
  const bool aligned_blocks = std::ranges::all_of(output, [](const BlockPlacement& block) {
    return block.columns != 0 && block.columns % COLUMN_GROUP == 0;
  });
  // An empty arena hull has base == limit, so it is rejected here, as is an empty `output`.
  if (output.empty() || range.base % BIAS_ALIGNMENT != 0 || range.base >= range.limit ||
      !aligned_blocks) {
    return std::unexpected(CompileError::graph(
        "C16 bias add requires 16-column-aligned output blocks and aligned SRAM"));
  }
  return planning::check_input_tiles(output, schedule.tile_count, "C16 output block");
}

// Stores one resident bias per column block on the tile of the column's first block (its owner),
// in the arenas, below everything any allocation of the schedule ever holds.
Result<std::vector<BlockPlacement>> store_biases(Schedule& schedule,
                                                 std::span<const BlockPlacement> output,
                                                 std::span<const MemoryArena> arenas,
                                                 const DataRange& range) {
  // Fresh tensor ids are numbered above those the schedule already uses. One id is taken per
  // column block.
  auto tensors = planning::TensorNumbering::above(schedule, "C16 bias tensor ID overflow");
  VESK_TRY(tensors);
  std::uint16_t last_column = 0;
  for (const BlockPlacement& block : output) {
    last_column = std::max(last_column, block.block_column);
  }
  // The owner of column c is the first block of `output` with that column.
  std::vector<std::optional<std::size_t>> owners(std::size_t{last_column} + 1);
  for (std::size_t index = 0; index < output.size(); ++index) {
    auto& owner = owners[output[index].block_column];
    if (!owner) {
      owner = index;
    }
  }

  // Occupancy covers every phase [0, OPEN_END) within the hull, so a bias avoids every existing
  // allocation on its tile regardless of lifetime.
  TileOccupancy occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0,
                                                      OPEN_END, range.base, range.limit);
  std::vector<BlockPlacement> biases;
  biases.reserve(owners.size());
  for (const auto& owner_index : owners) {
    const auto tensor = tensors->take();
    VESK_TRY(tensor);
    if (!owner_index) {
      return std::unexpected(CompileError::graph("C16 output has a missing column block"));
    }
    const BlockPlacement& owner = output[*owner_index];
    // Two bytes per FP16 column for a single row: 64 columns take 128 bytes.
    const std::uint32_t size = std::uint32_t{owner.columns} * 2;
    const auto address = allocate_from_occupied_arenas(occupied[owner.tile], size, arenas,
                                                       BIAS_ALIGNMENT, MemoryPlacement::Low);
    VESK_TRY(address);
    // The resident bias lives for the whole schedule, since any later phase may read it.
    schedule.allocations.push_back({.tensor = *tensor,
                                    .tile = owner.tile,
                                    .address = *address,
                                    .size = size,
                                    .live_from = 0,
                                    .live_until = OPEN_END,
                                    .kind = AllocationKind::home()});
    // Biases are pushed in column order, so `biases[c]` is column block c's bias, which
    // `stage_and_add` relies on.
    biases.push_back({.tensor = *tensor,
                      .tile = owner.tile,
                      .address = *address,
                      .block_row = owner.block_row,
                      .block_column = owner.block_column,
                      .row_start = 0,
                      .rows = 1,
                      .column_start = owner.column_start,
                      .columns = owner.columns});
  }
  return biases;
}

KernelCommand bias_command(const BlockPlacement& out, TensorId bias) {
  const std::uint32_t groups = out.columns / COLUMN_GROUP;
  return planning::kernel_command(
      out.tile, out.tensor, {out.tensor, bias}, planning::worker_split_rows(out.rows, groups),
      "add_bias_f16_c16", {out.rows, out.columns}, "blocked-bias",
      planning::kernel_metadata(
          "blocked bias add", {{"row_start", out.row_start}, {"column_start", out.column_start}}));
}

// The exchange that brings each bias to every other tile holding its column, once per tile
// (a second send of one tensor to one tile in a phase is invalid, and one copy serves all the
// tile's blocks of that column), and the bias-add command of every block.
struct BiasPhases {
  ExchangePhase exchange;
  ComputePhase compute;
};

Result<BiasPhases> stage_and_add(Schedule& schedule, std::span<const BlockPlacement> output,
                                 std::span<const BlockPlacement> biases,
                                 const planning::WindowStaging& window,
                                 std::uint64_t exchange_phase) {
  BiasPhases phases;
  // The compute phase takes the index right after the exchange phase that feeds it.
  phases.compute.op = exchange_phase + 1;
  planning::StagingCursors cursors = window.phase_cursors(
      schedule.tile_count,
      {.overflow = "C16 bias staging address overflow", .exhausted = "C16 bias staging"});
  // (tile, column block) pairs already staged; only looked up, never iterated.
  std::unordered_set<std::uint32_t> staged;
  for (const BlockPlacement& out : output) {
    const BlockPlacement& bias = biases[out.block_column];
    const std::uint32_t bytes = std::uint32_t{out.columns} * 2;
    // Packs the tile above the column block. For example, tile 3 with column 5 gives 3 << 16 | 5 =
    // 196613.
    const std::uint32_t key = std::uint32_t{out.tile} << 16 | out.block_column;
    // The owner tile reads its resident copy without a transfer. Because of short-circuiting, only
    // non-owner tiles enter the set, and only their first block of a column stages a copy.
    if (bias.tile != out.tile && staged.insert(key).second) {
      const auto address = cursors.take(out.tile, bytes);
      VESK_TRY(address);
      phases.exchange.transfers.push_back({.source_tile = bias.tile,
                                           .destination_tile = out.tile,
                                           .tensor = bias.tensor,
                                           .bytes = bytes});
      // The staged copy spans exchange_phase to exchange_phase + 1, the compute phase that reads
      // it, in window memory taken from the cursors.
      schedule.allocations.push_back({.tensor = bias.tensor,
                                      .tile = out.tile,
                                      .address = *address,
                                      .size = bytes,
                                      .live_from = exchange_phase,
                                      .live_until = exchange_phase + 1,
                                      .kind = AllocationKind::exchange_staging(exchange_phase)});
    }
    // Every block gets a bias-add command, owner blocks included. The bias tensor id is the same
    // whether the copy is resident or staged.
    phases.compute.commands.push_back(bias_command(out, bias.tensor));
  }
  return phases;
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base,
                                                        std::uint32_t data_limit) {
  // Treats [data_base, data_limit) as the only arena.
  const MemoryArena arena{data_base, data_limit};
  return append_bias_f16_c16_in_arenas(schedule, output, std::span(&arena, 1));
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas) {
  const DataRange range = data_range(arenas);
  VESK_TRY(validate_request(schedule, output, range));
  VESK_TRY(check_within_tile_sram(arenas));
  const auto window = planning::WindowStaging::claim(schedule, "bias");
  VESK_TRY(window);
  // The exchange phase will land at this index once both phases are appended below.
  const std::uint64_t exchange_phase = schedule.phases.size();
  auto biases = store_biases(schedule, output, arenas, range);
  // Passes the storage error on unchanged.
  if (!biases) {
    return biases;
  }
  auto phases = stage_and_add(schedule, output, *biases, *window, exchange_phase);
  VESK_TRY(phases);
  schedule.phases.emplace_back(std::move(phases->exchange));
  schedule.phases.emplace_back(std::move(phases->compute));
  // Returns the resident bias placements, one per column block in column order.
  return biases;
}

}  // namespace vesk::compiler
