#include "vesk/compiler/rowwise/c16_reblocking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "row_planning.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/planning/arena_space.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/compiler/planning/tile_checks.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::rowwise {
namespace {

// A16 and C16 panels are 16 columns wide; one row of a panel is a 32-byte record.
constexpr std::uint32_t PANEL_COLUMNS = 16;
constexpr std::uint32_t ROW_RECORD_BYTES = 32;
// The reblocked matrix must be a whole number of 64-column GEMM blocks wide.
constexpr std::uint32_t REBLOCK_COLUMN_GROUP = 64;

bool arenas_aligned(std::span<const MemoryArena> arenas) {
  return std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % KERNEL_ALIGNMENT == 0 && arena.is_valid();
  });
}

// Occupancy of tiles 0 to `tiles` - 1, over the arenas' hull, of every allocation live from
// `live_from` on.
TileOccupancy occupancy_from(const Schedule& schedule, std::uint16_t tiles, std::uint64_t live_from,
                             std::span<const MemoryArena> arenas) {
  const MemoryArena hull = planning::arena_hull(arenas).value_or(MemoryArena{});
  return occupied_intervals_by_tile(schedule.allocations, tiles, live_from, OPEN_END, hull.base,
                                    hull.limit);
}

// Appends a `Home` allocation of `bytes` on `tile`, live from `live_from` to the open end, at the
// lowest free place of the arenas.
Result<std::uint32_t> place_home(Schedule& schedule, TileOccupancy& occupied, TileId tile,
                                 TensorId tensor, std::uint32_t bytes, std::uint64_t live_from,
                                 std::span<const MemoryArena> arenas) {
  const auto address = allocate_from_occupied_arenas(occupied[tile], bytes, arenas,
                                                     KERNEL_ALIGNMENT, MemoryPlacement::Low);
  VESK_TRY(address);
  schedule.allocations.push_back({.tensor = tensor,
                                  .tile = tile,
                                  .address = *address,
                                  .size = bytes,
                                  .live_from = live_from,
                                  .live_until = OPEN_END,
                                  .kind = AllocationKind::home()});
  return *address;
}

// ---- blocked GeLU ----

KernelCommand gelu_command(const BlockPlacement& block, TensorId output) {
  const std::uint32_t panels = block.columns / PANEL_COLUMNS;
  return {
      .tile = block.tile,
      .output = output,
      .inputs = {block.tensor, block.tensor},
      .arguments = planning::worker_split_rows(block.rows, panels),
      .specialization = {.operation = "gelu_f16_c16_to_a16",
                         .shape = {block.rows, block.columns},
                         .worker_count = KERNEL_WORKERS,
                         .role = "blocked-gelu",
                         .alignment = KERNEL_ALIGNMENT},
      .metadata = kernel_metadata(
          "blocked GeLU", {{"row_start", block.row_start}, {"column_start", block.column_start}}),
  };
}

// ---- reblocking into row shards ----

// The part of one source block that falls into one destination shard.
struct Fragment {
  const BlockPlacement* block = nullptr;
  std::uint16_t source_row_start = 0;       // from the block's row_start
  std::uint16_t destination_row_start = 0;  // from the shard's row_start
  std::uint16_t copy_rows = 0;
};

// One destination shard with the fragments that fill it, in (block column, matrix row) order.
struct Group {
  RowShardPlacement shard;
  std::vector<Fragment> fragments;
  std::size_t cursor = 0;  // the first fragment not yet copied
};

// Shard heights differ by at most one, the taller first: shard i starts at
// i × base + min(i, larger).
struct RowSplit {
  std::uint32_t rows = 0;
  std::uint32_t shard_count = 0;
  std::uint32_t base_rows = 0;
  std::uint32_t larger_shards = 0;

  std::uint32_t start(std::uint32_t shard) const {
    return shard * base_rows + std::min(shard, larger_shards);
  }
  std::uint32_t height(std::uint32_t shard) const {
    return base_rows + (shard < larger_shards ? 1 : 0);
  }
  // The shard that holds matrix row `row` (< rows).
  std::uint32_t shard_of(std::uint32_t row) const {
    const std::uint32_t tall_rows = larger_shards * (base_rows + 1);
    if (row < tall_rows) {
      return row / (base_rows + 1);
    }
    return larger_shards + (row - tall_rows) / base_rows;
  }
};

CompileError reblocking_requirements() {
  return CompileError::graph(
      "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM");
}

Result<RowSplit> split_rows(std::span<const BlockPlacement> source,
                            std::uint16_t row_block_dimension) {
  std::uint32_t rows = 0;
  for (const BlockPlacement& block : source) {
    rows = std::max(rows, std::uint32_t{block.row_start} + block.rows);
  }
  // A source without rows has nothing to reblock.
  if (rows == 0) {
    return std::unexpected(reblocking_requirements());
  }
  // Shard rows are 16-bit matrix rows.
  if (rows > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(CompileError::graph("C16 row reblocking row overflow"));
  }
  const std::uint32_t shard_count = (rows + row_block_dimension - 1) / row_block_dimension;
  return RowSplit{rows, shard_count, rows / shard_count, rows % shard_count};
}

// Every block's overlap with each of the first `shards` shards, found through the shards its rows
// reach, so the work is proportional to the fragments. Within a shard, fragments come in source
// order before the sort.
std::vector<std::vector<Fragment>> cut_fragments(std::span<const BlockPlacement> source,
                                                 const RowSplit& split, std::uint32_t shards) {
  std::vector<std::vector<Fragment>> fragments(shards);
  for (const BlockPlacement& block : source) {
    const std::uint32_t block_start = block.row_start;
    const std::uint32_t block_end = block_start + block.rows;
    if (block.rows == 0) {
      continue;
    }
    for (std::uint32_t shard = split.shard_of(block_start);
         shard < shards && split.start(shard) < block_end; ++shard) {
      const std::uint32_t a = std::max(block_start, split.start(shard));
      const std::uint32_t b = std::min(block_end, split.start(shard) + split.height(shard));
      // All three are below 2^16: rows and offsets inside a 16-bit block and a 16-bit matrix.
      fragments[shard].push_back({&block, *checked_cast<std::uint16_t>(a - block_start),
                                  *checked_cast<std::uint16_t>(a - split.start(shard)),
                                  *checked_cast<std::uint16_t>(b - a)});
    }
  }
  // Panels are copied column group by column group, top to bottom; a proper tiling has no equal
  // keys, so no tie-break is needed for equal results on proper input. Ties fall back to the
  // source order to keep even improper input deterministic.
  for (std::vector<Fragment>& list : fragments) {
    std::ranges::stable_sort(list, {}, [](const Fragment& fragment) {
      return std::tuple{fragment.block->column_start,
                        std::uint32_t{fragment.block->row_start} + fragment.source_row_start};
    });
  }
  return fragments;
}

// Allocates the destination shards (shard i on tile i) and checks that each one's fragments
// cover it. Shards are taken in row order, so a split with more shards than the schedule has
// tiles fails at the first shard without a tile, after any earlier shard's own failure.
Result<std::vector<Group>> place_destination_shards(Schedule& schedule,
                                                    std::span<const BlockPlacement> source,
                                                    const RowSplit& split, std::uint16_t columns,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint64_t first_compute_phase,
                                                    TensorNumbering& tensors) {
  // Only the shards that have a tile are ever placed, so only they are cut and tracked.
  const std::uint32_t placeable = std::min<std::uint32_t>(split.shard_count, schedule.tile_count);
  std::vector<std::vector<Fragment>> fragments = cut_fragments(source, split, placeable);
  TileOccupancy occupied = occupancy_from(schedule, *checked_cast<std::uint16_t>(placeable),
                                          first_compute_phase, arenas);
  std::vector<Group> groups;
  groups.reserve(placeable);
  for (std::uint32_t i = 0; i < split.shard_count; ++i) {
    if (i >= placeable) {
      return std::unexpected(
          CompileError::graph("C16 row reblocking needs more destination tiles"));
    }
    const auto tile = *checked_cast<TileId>(i);
    const std::uint32_t rows = split.height(i);
    const auto bytes = f16_matrix_bytes(rows, columns, "row shard");
    VESK_TRY(bytes);
    const auto tensor = tensors.take();
    VESK_TRY(tensor);
    const auto address =
        place_home(schedule, occupied, tile, *tensor, *bytes, first_compute_phase, arenas);
    VESK_TRY(address);
    const RowShardPlacement shard{tile,
                                  *checked_cast<std::uint16_t>(split.start(i)),
                                  *checked_cast<std::uint16_t>(rows),
                                  columns,
                                  *tensor,
                                  *address};
    std::uint64_t covered = 0;
    for (const Fragment& fragment : fragments[i]) {
      covered += std::uint64_t{fragment.block->columns} * fragment.copy_rows;
    }
    if (covered != std::uint64_t{rows} * columns) {
      return std::unexpected(
          CompileError::graph(fmt::format("C16 row shard {}..{} has incomplete source coverage",
                                          split.start(i), split.start(i) + rows)));
    }
    groups.push_back({shard, std::move(fragments[i]), 0});
  }
  return groups;
}

// The bytes of a fragment in the block's layout: from its first row in the first panel through
// its last row in the last panel.
struct FragmentExtent {
  std::uint32_t panel_count = 0;
  std::uint32_t source_bytes = 0;
};

Result<FragmentExtent> fragment_extent(const Fragment& fragment, bool remote) {
  const BlockPlacement& block = *fragment.block;
  if (block.columns == 0 || block.columns % PANEL_COLUMNS != 0) {
    return std::unexpected(CompileError::graph(
        "C16 reblocking requires source blocks divisible into 16-column panels"));
  }
  const std::uint32_t panel_count = block.columns / PANEL_COLUMNS;
  // At most 4095 panels of 65535 records, so the sum stays far below 2^64.
  const std::uint64_t bytes = std::uint64_t{panel_count - 1} * block.rows * ROW_RECORD_BYTES +
                              std::uint64_t{fragment.copy_rows} * ROW_RECORD_BYTES;
  // A remote copy larger than the whole window could never be staged, in this pass or any later.
  if (remote && bytes > exchange::EXCHANGE_WINDOW_BYTES) {
    return std::unexpected(CompileError::graph(
        fmt::format("C16 reblocking fragment of {} bytes exceeds the exchange window", bytes)));
  }
  const auto source_bytes = checked_cast<std::uint32_t>(bytes);
  if (!source_bytes) {
    return std::unexpected(CompileError::memory("C16 reblocking fragment size overflow"));
  }
  return FragmentExtent{panel_count, *source_bytes};
}

// The exchange and compute phase of one copy pass.
struct Pass {
  std::uint64_t exchange_phase = 0;
  std::uint64_t compute_phase = 0;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
};

Result<KernelCommand> reblock_command(const Group& group, const Fragment& fragment,
                                      const FragmentExtent& extent, TensorId source_alias,
                                      TensorId output_alias) {
  const BlockPlacement& block = *fragment.block;
  const auto heights = pack_reblock_row_pair(block.rows, group.shard.rows);
  VESK_TRY(heights);
  const auto offsets = pack_reblock_row_pair(0, fragment.destination_row_start);
  VESK_TRY(offsets);
  return KernelCommand{
      .tile = group.shard.tile,
      .output = output_alias,
      .inputs = {source_alias, source_alias},
      .arguments = {*heights, *offsets,
                    planning::pack_c16_reblock_count(fragment.copy_rows, extent.panel_count)},
      .specialization = {.operation = "reblock_f16_c16_to_a16",
                         .shape = {block.rows, group.shard.rows, fragment.copy_rows},
                         .worker_count = 1,
                         .role = "C16 to A16 row reblocking",
                         .alignment = KERNEL_ALIGNMENT},
      // "row_start" names the source block's first row, so a kernel trace points at the block.
      .metadata = kernel_metadata("reblock GEMM output rows", {{"row_start", block.row_start},
                                                               {"column_start", block.column_start},
                                                               {"copy_rows", fragment.copy_rows}}),
  };
}

// Adds one fragment's copy to the pass: a view of its rows in the block, their staged copy when
// the block lies on another tile, a view of the destination panels, and the kernel. Returns false
// (changing nothing) when a remote copy no longer fits this pass's window on the group's tile.
Result<bool> copy_fragment(Schedule& schedule, Pass& pass, const Group& group,
                           const Fragment& fragment, planning::StagingCursors& staging,
                           TensorNumbering& tensors) {
  const BlockPlacement& block = *fragment.block;
  const bool remote = block.tile != group.shard.tile;
  const auto extent = fragment_extent(fragment, remote);
  VESK_TRY(extent);
  std::optional<std::uint32_t> staging_address;
  if (remote) {
    staging_address = staging.try_take(group.shard.tile, extent->source_bytes);
    if (!staging_address) {
      return false;
    }
  }
  const auto source_address =
      checked_add(block.address, std::uint32_t{fragment.source_row_start} * ROW_RECORD_BYTES);
  const auto output_offset =
      checked_mul(std::uint32_t{block.column_start}, std::uint32_t{group.shard.rows} * 2);
  const auto output_address =
      output_offset ? checked_add(group.shard.address, *output_offset) : std::nullopt;
  const auto output_bytes = f16_matrix_bytes(group.shard.rows, block.columns, "row shard");
  if (!source_address || !output_address) {
    return std::unexpected(CompileError::memory("C16 reblocking address overflow"));
  }
  VESK_TRY(output_bytes);
  const auto source_alias = tensors.take();
  VESK_TRY(source_alias);
  schedule.allocations.push_back({.tensor = *source_alias,
                                  .tile = block.tile,
                                  .address = *source_address,
                                  .size = extent->source_bytes,
                                  .live_from = pass.exchange_phase,
                                  .live_until = pass.compute_phase + 1,
                                  .kind = AllocationKind::home_alias(block.tensor)});
  if (remote) {
    pass.transfers.push_back({block.tile, group.shard.tile, *source_alias, extent->source_bytes});
    schedule.allocations.push_back({.tensor = *source_alias,
                                    .tile = group.shard.tile,
                                    .address = *staging_address,
                                    .size = extent->source_bytes,
                                    .live_from = pass.exchange_phase,
                                    .live_until = pass.compute_phase,
                                    .kind = AllocationKind::exchange_staging(pass.exchange_phase)});
  }
  const auto output_alias = tensors.take();
  VESK_TRY(output_alias);
  schedule.allocations.push_back({.tensor = *output_alias,
                                  .tile = group.shard.tile,
                                  .address = *output_address,
                                  .size = *output_bytes,
                                  .live_from = pass.compute_phase,
                                  .live_until = pass.compute_phase + 1,
                                  .kind = AllocationKind::home_alias(group.shard.tensor)});
  auto command = reblock_command(group, fragment, *extent, *source_alias, *output_alias);
  VESK_TRY(command);
  pass.commands.push_back(std::move(*command));
  return true;
}

// Copies every fragment in passes of one exchange and one compute phase. In a pass each shard
// takes its fragments in order until the next remote one would overflow its tile's window; the
// rest, local ones included, wait for the next pass so that the copies stay in order.
Result<void> run_copy_passes(Schedule& schedule, std::vector<Group>& groups,
                             const planning::WindowStaging& window, TensorNumbering& tensors) {
  // Group i is the shard on tile i.
  const auto tiles = *checked_cast<std::uint16_t>(groups.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    pending.push_back(i);
  }
  do {
    Pass pass{.exchange_phase = phase_count(schedule),
              .compute_phase = phase_count(schedule) + 1,
              .transfers = {},
              .commands = {}};
    planning::StagingCursors staging = window.phase_cursors(tiles);
    for (const std::size_t index : pending) {
      Group& group = groups[index];
      while (group.cursor < group.fragments.size()) {
        const auto copied =
            copy_fragment(schedule, pass, group, group.fragments[group.cursor], staging, tensors);
        VESK_TRY(copied);
        if (!*copied) {
          break;
        }
        ++group.cursor;
      }
    }
    schedule.phases.push_back(ExchangePhase{std::move(pass.transfers)});
    schedule.phases.push_back(ComputePhase{pass.compute_phase, std::move(pass.commands)});
    std::erase_if(pending, [&](std::size_t index) {
      return groups[index].cursor == groups[index].fragments.size();
    });
  } while (!pending.empty());
  return {};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source,
    std::span<const MemoryArena> arenas) {
  const bool blocks_aligned = std::ranges::all_of(source, [](const BlockPlacement& block) {
    return block.columns != 0 && block.columns % PANEL_COLUMNS == 0;
  });
  if (source.empty() || arenas.empty() || !blocks_aligned || !arenas_aligned(arenas)) {
    return std::unexpected(CompileError::graph(
        "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM"));
  }
  VESK_TRY(planning::check_input_tiles(source, schedule.tile_count, "GeLU source block"));
  VESK_TRY(check_exchange_window_free(schedule, "GeLU"));
  auto tensors = TensorNumbering::above(schedule, ROW_TENSOR_OVERFLOW);
  VESK_TRY(tensors);
  const std::uint64_t phase = phase_count(schedule);
  TileOccupancy occupied = occupancy_from(schedule, tiles_spanned(source), phase, arenas);
  std::vector<BlockPlacement> output;
  output.reserve(source.size());
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  for (const BlockPlacement& block : source) {
    const auto bytes = f16_matrix_bytes(block.rows, block.columns, "GeLU block");
    VESK_TRY(bytes);
    const auto tensor = tensors->take();
    VESK_TRY(tensor);
    const auto address = place_home(schedule, occupied, block.tile, *tensor, *bytes, phase, arenas);
    VESK_TRY(address);
    BlockPlacement result = block;
    result.tensor = *tensor;
    result.address = *address;
    output.push_back(result);
    commands.push_back(gelu_command(block, *tensor));
  }
  schedule.phases.push_back(ComputePhase{phase, std::move(commands)});
  return output;
}

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit) {
  const MemoryArena arena{data_base, data_limit};
  return append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, {&arena, 1});
}

Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  if (source.empty() || columns == 0 || columns % REBLOCK_COLUMN_GROUP != 0 ||
      row_block_dimension == 0 || arenas.empty() || !arenas_aligned(arenas)) {
    return std::unexpected(reblocking_requirements());
  }
  // Remote copies are staged from the start of the exchange window, so no shard may lie there.
  if (planning::arenas_meet_exchange_window(arenas)) {
    return std::unexpected(
        CompileError::graph("C16 row reblocking arenas must not overlap the exchange window"));
  }
  VESK_TRY(planning::check_input_tiles(source, schedule.tile_count, "C16 source block"));
  const auto window = planning::WindowStaging::claim(schedule, "reblocking");
  VESK_TRY(window);
  const auto split = split_rows(source, row_block_dimension);
  VESK_TRY(split);
  auto tensors = TensorNumbering::above(schedule, ROW_TENSOR_OVERFLOW);
  VESK_TRY(tensors);
  const std::uint64_t first_compute_phase = phase_count(schedule) + 1;
  auto groups = place_destination_shards(schedule, source, *split, columns, arenas,
                                         first_compute_phase, *tensors);
  VESK_TRY(groups);
  VESK_TRY(run_copy_passes(schedule, *groups, *window, *tensors));
  std::vector<RowShardPlacement> shards;
  shards.reserve(groups->size());
  for (const Group& group : *groups) {
    shards.push_back(group.shard);
  }
  return shards;
}

}  // namespace vesk::compiler::rowwise
