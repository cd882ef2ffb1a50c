/*
 * Composes a row-sharded FlashAttention step into a larger schedule, in both directions. On the
 * way in, it checks the Q/K/V row shards, plans the attention and moves the plan's tensors into
 * SRAM the parent leaves free, placing the scores first and preferably in the scratch arena. It
 * then renumbers the plan's tensor IDs above the parent's and appends one exchange and one compute
 * phase each for query, key and value, which copy shard rows into the per-task and per-block
 * tensors, before appending the plan itself. On the way out, it groups task outputs by query rows,
 * places one output shard per group on consecutive tiles and gathers the heads into them in passes
 * sized to the exchange window. Phase numbers come from the schedule's current phase count, and
 * one tensor counter is threaded through so every alias gets a fresh ID.
 */
#include "vesk/compiler/attention/row_shard_attention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "attention_common.hpp"
#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/planning/arena_space.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/planning/tensor_numbering.hpp"
#include "vesk/compiler/planning/tile_checks.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/compiler/schedule/composition.hpp"
#include "vesk/compiler/torv_memory_map.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::attention {
namespace {

using rowwise::RowShardPlacement;

using detail::ALIGNMENT;
using detail::SCRATCH_ARENA;
using detail::TRANSFER_LIMIT;
using detail::WINDOW_BASE;
using detail::WINDOW_BYTES;
// The pack kernel takes both block-local row offsets in one word, 10 bits each.
constexpr std::uint32_t MAX_LOCAL_ROW = 1023;

CompileError graph_error(std::string message) {
  return CompileError::graph(std::move(message));
}
CompileError memory_error(std::string message) {
  return CompileError::memory(std::move(message));
}

// ---- checks shared by the entry points

// Inputs on tiles the schedule lacks are refused as "attention tile {tile} is outside ...".
constexpr std::string_view TILE_INPUT = "attention";

// Checks the task tiles first, then the key/value block tiles; the first tile at or above
// `tile_count` ends the check with its error.
Result<void> check_plan_tiles(const FlashAttentionPlan& plan, std::uint16_t tile_count) {
  VESK_TRY(planning::check_input_tiles(std::span(plan.tasks), tile_count, TILE_INPUT));
  return planning::check_input_tiles(std::span(plan.key_values), tile_count, TILE_INPUT);
}

// Packing and gathering stage by cursor from the window base, so plan data or shards placed in
// the window would be overwritten by the staging.
Result<void> check_arenas_clear_of_window(std::span<const MemoryArena> arenas) {
  if (planning::arenas_meet_exchange_window(arenas)) {
    return std::unexpected(graph_error("attention arenas must not overlap the exchange window"));
  }
  return {};
}

// Overflow message shared by every call that seeks the first free tensor ID above a schedule.
constexpr std::string_view TENSOR_OVERFLOW = "attention tensor ID overflow";

// ---- composition steps

// Q rows sum to batch × query length, K rows to batch × sequence length, and every shard is as
// wide as the model; K and V shards pair up row for row.
Result<void> check_qkv_shards(std::span<const RowShardPlacement> query,
                              std::span<const RowShardPlacement> key,
                              std::span<const RowShardPlacement> value,
                              const FlashAttentionConfig& config, std::uint16_t tile_count) {
  // A query length of zero means the query runs over the key sequence: with batch 2, query length
  // 0 and sequence length 128, the query shards must sum to 256 rows.
  const std::uint64_t query_length =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  // K and V are compared by list position below, so their counts must match exactly.
  if (query.empty() || key.empty() || key.size() != value.size()) {
    return std::unexpected(graph_error(
        "row-sharded FlashAttention composition requires matching non-empty Q/K/V shards"));
  }
  std::uint64_t query_rows = 0;
  // Cleared by the first query shard whose width differs from the hidden size; rows are still
  // summed, so the single error below covers both counts and widths.
  bool query_widths = true;
  for (const RowShardPlacement& shard : query) {
    query_rows += shard.rows;
    query_widths = query_widths && shard.columns == config.hidden_size;
  }
  std::uint64_t key_rows = 0;
  for (const RowShardPlacement& shard : key) {
    key_rows += shard.rows;
  }
  if (query_rows != config.batch_size * query_length ||
      key_rows != std::uint64_t{config.batch_size} * config.sequence_length || !query_widths) {
    return std::unexpected(
        graph_error("row-sharded query layout does not match the attention configuration"));
  }
  // The i-th key shard and the i-th value shard must cover the same rows; a value list holding the
  // same shards in another order is refused.
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
      return std::unexpected(
          graph_error("row-sharded K/V layouts do not match the attention configuration"));
    }
  }
  // Tile checks run last, so a layout mismatch is reported before an out-of-range tile.
  for (const auto shards : {query, key, value}) {
    VESK_TRY(planning::check_input_tiles(shards, tile_count, TILE_INPUT));
  }
  return {};
}

// The plan's `Home` allocations that start with the plan, moved to its phase 1 so that the
// composition shifts them behind the pack phases; returns their positions in the plan's list.
std::vector<std::size_t> start_homes_at_phase_one(Schedule& plan_schedule) {
  // Positions index the plan's allocation list; the caller adds them to the offset where the
  // appended child's allocations begin.
  std::vector<std::size_t> moved;
  for (std::size_t i = 0; i < plan_schedule.allocations.size(); ++i) {
    Allocation& allocation = plan_schedule.allocations[i];
    // Only homes live from phase 0 move; homes that start later keep their phase.
    if (allocation.kind.is_home() && allocation.live_from == 0) {
      allocation.live_from = 1;
      moved.push_back(i);
    }
  }
  return moved;
}

// ---- relocation

using planning::Region;

// The free-space classes of the regions: the scores, which go preferably to the interleaved
// region, and every other task or block tensor.
constexpr std::uint8_t SCORES = 0;
// These must equal the class numbers `FreeSpace::add_class` returns in call order; relocation adds
// the score class first and asserts both.
constexpr std::uint8_t BLOCKS = 1;

// Every task and block tensor but the scores, largest first (equal sizes in task order, then
// block order).
Result<std::vector<Region>> collect_regions(const FlashAttentionPlan& plan) {
  std::vector<Region> regions;
  // Four tensors per task and two per key/value block, matching the calls below.
  regions.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  const auto add = [&](TensorId tensor, TileId tile, std::uint32_t address, std::uint32_t size) {
    regions.push_back({.tensor = tensor,
                       .tile = tile,
                       .old_address = address,
                       .size = size,
                       .space_class = BLOCKS});
  };
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Sizes derive from the task's rows and the plan's head and block widths; a size that
    // overflows aborts the whole collection.
    const auto bytes = detail::task_bytes(task.query_rows, plan.head_dimension,
                                          plan.padded_head_dimension, plan.key_block_columns);
    if (!bytes) {
      return std::unexpected(memory_error("attention allocation overflow"));
    }
    add(task.query, task.tile, task.query_address, bytes->query);
    add(task.accumulator, task.tile, task.accumulator_address, bytes->accumulator);
    add(task.weights, task.tile, task.weights_address, bytes->weights);
    add(task.output, task.tile, task.output_address, bytes->output);
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    add(block.key_tensor, block.tile, block.key_address, block.matrix_size);
    add(block.value_tensor, block.tile, block.value_address, block.matrix_size);
  }
  // Largest first packs the arenas best.
  planning::order_regions(regions, planning::RegionOrder::LargestFirst);
  return regions;
}

// Rewrites the addresses of the moved tensors in the plan's records and `Home` allocations.
void apply_addresses(FlashAttentionPlan& plan, const planning::RegionIndex& moved) {
  // Every record field and every `Home` allocation is passed through the index, including the
  // scores, which relocation places apart from the others but lists in the same index.
  for (AttentionTaskPlacement& task : plan.tasks) {
    moved.move(task.query, task.query_address);
    moved.move(task.accumulator, task.accumulator_address);
    moved.move(task.scores, task.scores_address);
    moved.move(task.weights, task.weights_address);
    moved.move(task.output, task.output_address);
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    moved.move(block.key_tensor, block.key_address);
    moved.move(block.value_tensor, block.value_address);
  }
  // Only `Home` allocations are rewritten; other allocation kinds keep their addresses.
  for (Allocation& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_home()) {
      moved.move(allocation.tensor, allocation.address);
    }
  }
  plan.schedule.peak_sram.clear();
}

// ---- pack phases

// One tensor that a pack phase fills: flattened rows [row_start, row_start + rows) of one head.
struct PackDestination {
  // Flattened row number, batch times per-batch length plus row within the batch; it is compared
  // directly with the source shards' `row_start`.
  std::uint32_t row_start = 0;
  std::uint16_t rows = 0;
  TileId tile = 0;
  TensorId tensor = 0;
  std::uint16_t head = 0;
};

Result<std::vector<PackDestination>> pack_destinations(const FlashAttentionPlan& plan,
                                                       AttentionPackKind kind) {
  std::vector<PackDestination> destinations;
  const auto flattened = [](std::uint32_t batch, std::uint32_t length, std::uint32_t start,
                            std::string_view overflow) -> Result<std::uint32_t> {
    // Example: batch 1 with a length of 128 and a start of 64 gives row 192; rows beyond 0xffff
    // are refused.
    const std::uint64_t row = std::uint64_t{batch} * length + start;
    if (row > 0xffff) {
      return std::unexpected(graph_error(std::string(overflow)));
    }
    return static_cast<std::uint32_t>(row);
  };
  switch (kind) {
    case AttentionPackKind::Query: {
      std::uint32_t length = 0;
      for (const AttentionTaskPlacement& task : plan.tasks) {
        // The per-batch length is the furthest row any task reaches, taken from the tasks rather
        // than the configuration.
        length = std::max<std::uint32_t>(length, task.query_row_start + task.query_rows);
      }
      for (const AttentionTaskPlacement& task : plan.tasks) {
        auto row = flattened(task.batch, length, task.query_row_start,
                             "attention query row index overflow");
        VESK_TRY(row);
        destinations.push_back({*row, task.query_rows, task.tile, task.query, task.head});
      }
      return destinations;
    }
    case AttentionPackKind::Key:
    // Value blocks reuse the key rows, so the key and value packs fill destinations with identical
    // rows and differ only in the tensor written.
    case AttentionPackKind::Value: {
      std::uint32_t length = 0;
      for (const AttentionKeyValuePlacement& block : plan.key_values) {
        length = std::max<std::uint32_t>(length, block.key_row_start + block.key_rows);
      }
      for (const AttentionKeyValuePlacement& block : plan.key_values) {
        auto row =
            flattened(block.batch, length, block.key_row_start, "attention key row index overflow");
        VESK_TRY(row);
        const TensorId tensor =
            kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor;
        destinations.push_back({*row, block.key_rows, block.tile, tensor, block.head});
      }
      return destinations;
    }
  }
  // Reached only for a kind outside the three handled, returning no destinations.
  return destinations;
}

std::string_view pack_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return "attention_pack_query_f16";
    case AttentionPackKind::Key:
      return "attention_pack_key_f16";
    case AttentionPackKind::Value:
      return "attention_pack_value_f16";
  }
  // An unlisted kind yields an empty operation name.
  return {};
}

// The source shards that share rows with a range, found without scanning every shard: shards by
// (row_start, list position), with the largest end reached by any shard up to each position.
class ShardLookup {
 public:
  // Shard positions are sorted by (row_start, position) so equal starts keep list order; reach_[k]
  // is the largest end among the first k+1 sorted shards.
  explicit ShardLookup(std::span<const RowShardPlacement> shards) : shards_(shards) {
    by_start_.resize(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
      by_start_[i] = i;
    }
    std::ranges::sort(by_start_, {}, [&](std::size_t i) { return std::pair(start(i), i); });
    reach_.reserve(shards.size());
    std::uint32_t reach = 0;
    for (const std::size_t i : by_start_) {
      reach = std::max(reach, end(i));
      reach_.push_back(reach);
    }
  }

  // Positions, in list order, of the shards that overlap [first, last).
  std::vector<std::size_t> overlapping(std::uint32_t first, std::uint32_t last) const {
    // Shards at or after the partition point start at or past `last`, so only those before it can
    // overlap.
    const auto starts_before_last = [&](std::size_t i) { return start(i) < last; };
    auto position = static_cast<std::size_t>(
        std::ranges::partition_point(by_start_, starts_before_last) - by_start_.begin());
    std::vector<std::size_t> found;
    // Walks back while some shard up to this position still ends after `first`. Example: shards
    // [0,64), [64,128), [128,192) and range [100,140) give partition point 3, collect [128,192)
    // and [64,128), then stop because reach_[0] is 64.
    while (position > 0 && reach_[position - 1] > first) {
      --position;
      if (end(by_start_[position]) > first) {
        found.push_back(by_start_[position]);
      }
    }
    // Results come back in source list order, which fixes the order of the copies and of their
    // commands.
    std::ranges::sort(found);
    return found;
  }

 private:
  std::uint32_t start(std::size_t i) const { return shards_[i].row_start; }
  std::uint32_t end(std::size_t i) const {
    // Widened so row_start + rows is summed in 32 bits.
    return std::uint32_t{shards_[i].row_start} + shards_[i].rows;
  }

  std::span<const RowShardPlacement> shards_;
  std::vector<std::size_t> by_start_;
  std::vector<std::uint32_t> reach_;
};

// The phase pair being built by one pack, with its per-tile staging cursors in the window.
struct PackPhase {
  // Shared with the caller: allocations go straight into the schedule, and each alias takes the
  // next ID from the caller's counter.
  Schedule& schedule;
  TensorId& next_tensor;
  AttentionPackKind kind;
  std::uint16_t head_dimension = 0;
  std::uint64_t exchange_phase = 0;
  std::uint64_t compute_phase = 0;
  // Per destination tile cursors into the exchange window; each staged copy takes the next bytes
  // on its tile.
  planning::StagingCursors staging_cursors;
  ExchangePhase exchange;
  ComputePhase compute;

  // Copies rows [first, last) of `shard`'s slice of the destination's head into it.
  Result<void> copy(const RowShardPlacement& shard, const PackDestination& destination,
                    std::uint32_t first, std::uint32_t last) {
    // Offsets are relative to the shard and to the destination; the caller passes an overlap lying
    // inside both, so neither subtraction wraps.
    const std::uint32_t source_row = first - shard.row_start;
    const std::uint32_t destination_row = first - destination.row_start;
    if (source_row > MAX_LOCAL_ROW || destination_row > MAX_LOCAL_ROW) {
      return std::unexpected(
          graph_error("attention pack block-local row offset exceeds 10-bit ABI"));
    }
    // The head's columns are read in 16-column panels: head 3 of width 40 starts at column 120,
    // which is panel 7 at offset 8, and spans (8 + 40 + 15) / 16 × 16 = 48 columns; with 64 shard
    // rows that is 48 × 64 × 2 = 6144 bytes of f16 data.
    const std::uint64_t head_column = std::uint64_t{destination.head} * head_dimension;
    const std::uint64_t source_panel = head_column / 16;
    const std::uint32_t source_offset = static_cast<std::uint32_t>(head_column % 16);
    const std::uint64_t source_columns = (source_offset + head_dimension + 15) / 16 * 16;
    const std::uint64_t bytes = source_columns * shard.rows * 2;
    if (bytes > TRANSFER_LIMIT) {
      return std::unexpected(graph_error(fmt::format(
          "attention source shard is {} bytes, larger than one exchange transfer", bytes)));
    }
    const auto alias = fresh_tensor(next_tensor);
    VESK_TRY(alias);
    // Each 16-column panel holds all shard rows at 16 × 2 bytes per row, so panel 7 of a 64-row
    // shard begins 7 × 64 × 32 = 14336 bytes past the shard address.
    const auto address =
        checked_cast<std::uint32_t>(shard.address + source_panel * shard.rows * 32);
    if (!address) {
      return std::unexpected(memory_error("attention source address overflow"));
    }
    const auto size = static_cast<std::uint32_t>(bytes);
    // The alias names the whole head slice of the source shard, even when only some of its rows
    // are copied; every call makes a new alias, so a shard feeding several destinations is sent
    // once per destination.
    schedule.allocations.push_back({*alias, shard.tile, *address, size, exchange_phase,
                                    compute_phase + 1, AllocationKind::home_alias(shard.tensor)});
    // A source on the destination's tile is read in place; otherwise the slice is sent and staged
    // in the destination tile's window until the compute phase.
    if (shard.tile != destination.tile) {
      const auto staged = staging_cursors.take(destination.tile, size);
      VESK_TRY(staged);
      exchange.transfers.push_back({shard.tile, destination.tile, *alias, size});
      schedule.allocations.push_back({*alias, destination.tile, *staged, size, exchange_phase,
                                      compute_phase,
                                      AllocationKind::exchange_staging(exchange_phase)});
    }
    const std::uint32_t copy_rows = last - first;
    const std::uint32_t first_row = shard.row_start + source_row;
    // Both row offsets share one word, destination row times 1024 plus source row: source row 5
    // and destination row 3 become 5 + 3 × 1024 = 3077.
    compute.commands.push_back(planning::kernel_command(
        destination.tile, destination.tensor, {*alias, *alias},
        {shard.rows, source_offset, source_row + destination_row * (MAX_LOCAL_ROW + 1), copy_rows,
         destination.rows},
        std::string(pack_operation(kind)),
        {shard.rows, source_row, copy_rows, destination.rows, head_dimension},
        fmt::format("head-{}-rows-{}..{}", destination.head, first_row, first_row + copy_rows),
        {{"row_start", std::to_string(first_row)},
         {"rows", std::to_string(copy_rows)},
         {"destination_row_start", std::to_string(destination_row)},
         {"head", std::to_string(destination.head)}}));
    return {};
  }
};

// Fills one destination from every source shard that overlaps it; its rows must be covered
// exactly once. Overlapping sources are refused like a shortfall, reporting the distinct rows.
Result<void> pack_destination(PackPhase& pack, std::span<const RowShardPlacement> source,
                              const ShardLookup& lookup, const PackDestination& destination) {
  // `last` is computed in 32 bits, so a destination ending past 0xffff still works as a bound.
  const std::uint32_t first = destination.row_start;
  const std::uint32_t last = first + destination.rows;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;
  // Counts every copied row, overlaps included; comparing it with the distinct count below detects
  // sources that overlap.
  std::uint16_t copied = 0;
  for (const std::size_t i : lookup.overlapping(first, last)) {
    const RowShardPlacement& shard = source[i];
    const std::uint32_t overlap_first = std::max<std::uint32_t>(first, shard.row_start);
    const std::uint32_t overlap_last =
        std::min<std::uint32_t>(last, std::uint32_t{shard.row_start} + shard.rows);
    // Copies are appended as each overlap is found, before the coverage is known.
    if (auto copy = pack.copy(shard, destination, overlap_first, overlap_last); !copy) {
      return copy;
    }
    const auto total =
        checked_add(copied, static_cast<std::uint16_t>(overlap_last - overlap_first));
    if (!total) {
      return std::unexpected(graph_error("attention packed row coverage overflow"));
    }
    copied = *total;
    covered.emplace_back(overlap_first, overlap_last);
  }
  // The sorted intervals are merged from `reached` on: sources [0,40) and [32,64) for rows [0,64)
  // give 64 distinct rows but 72 copied, so they are refused; a gap leaves `distinct` below
  // `rows`.
  std::ranges::sort(covered);
  std::uint32_t distinct = 0;
  std::uint32_t reached = first;
  for (const auto& [start, end] : covered) {
    const std::uint32_t from = std::max(start, reached);
    distinct += end > from ? end - from : 0;
    reached = std::max(reached, end);
  }
  if (distinct != destination.rows || copied != distinct) {
    return std::unexpected(graph_error(
        fmt::format("attention rows {}..{} have only {} source rows", first, last, distinct)));
  }
  return {};
}

// ---- output gather

using GroupKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;

// Heads per exchange pass: as many head slices of the largest shard as fit the window.
std::uint64_t heads_per_pass(std::uint64_t maximum_head_bytes, std::uint64_t head_count) {
  // With no non-empty slice the window sets no bound; only the 16-bit cap and the head count do.
  if (maximum_head_bytes == 0) {
    return std::min<std::uint64_t>(0xffff, head_count);
  }
  // Zero when one slice exceeds the window, a case the caller refuses; 12 heads whose slices each
  // take exactly a quarter of the window give 4 heads per pass.
  return std::min<std::uint64_t>({WINDOW_BYTES / maximum_head_bytes, 0xffff, head_count});
}

// Keeps every task output live until the gather's last phase: the passes read them one after
// another, and the shards, placed from the first gather compute phase on, must not reuse bytes
// that a later pass still sends.
void keep_outputs_until(Schedule& schedule, const FlashAttentionPlan& plan,
                        std::uint64_t gather_end) {
  // Positions are gathered first and written afterwards, so the index is only read while it is in
  // use.
  const AllocationIndex index(schedule.allocations);
  std::vector<std::size_t> extend;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    for (const Allocation& allocation : index.at(task.output, task.tile)) {
      // Lifetimes are only lengthened; an output already live past `gather_end` keeps its own end.
      if (allocation.kind.is_home() && allocation.live_until < gather_end) {
        extend.push_back(static_cast<std::size_t>(&allocation - schedule.allocations.data()));
      }
    }
  }
  for (const std::size_t i : extend) {
    schedule.allocations[i].live_until = gather_end;
  }
}

// The gather's request: an aligned, non-empty set of arenas clear of the exchange window, and
// tasks on the schedule's tiles, with the schedule's window free for the gather's staging.
Result<void> check_gather_request(const Schedule& schedule, const FlashAttentionPlan& plan,
                                  std::span<const MemoryArena> arenas) {
  VESK_TRY(check_within_tile_sram(arenas));
  const bool aligned = std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    // Each arena must start on an ALIGNMENT boundary and be non-empty.
    return arena.base % ALIGNMENT == 0 && arena.base < arena.limit;
  });
  if (plan.tasks.empty() || arenas.empty() || !aligned) {
    return std::unexpected(
        graph_error("attention output gather requires tasks and an aligned SRAM arena"));
  }
  VESK_TRY(check_arenas_clear_of_window(arenas));
  for (const AttentionTaskPlacement& task : plan.tasks) {
    VESK_TRY(planning::check_input_tile(task.tile, schedule.tile_count, TILE_INPUT));
  }
  // The window must be free because the passes stage at fixed offsets from WINDOW_BASE.
  return planning::check_exchange_window_free(schedule, "attention");
}

// The output's shape as the tasks give it: heads, query rows per batch, and the shard width.
struct GatherShape {
  // One past the largest head index of any task; gaps are caught when the shards are placed.
  std::uint64_t head_count = 0;
  std::uint32_t query_length = 0;
  std::uint16_t hidden_size = 0;
};

Result<GatherShape> gather_shape(const FlashAttentionPlan& plan) {
  GatherShape shape;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Example: tasks for heads 0 to 11 with a head dimension of 64 give 12 heads and a hidden size
    // of 768, which must fit 16 bits.
    shape.head_count = std::max<std::uint64_t>(shape.head_count, std::uint64_t{task.head} + 1);
    shape.query_length =
        std::max<std::uint32_t>(shape.query_length, task.query_row_start + task.query_rows);
  }
  const auto hidden_size = checked_cast<std::uint16_t>(shape.head_count * plan.head_dimension);
  if (!hidden_size) {
    return std::unexpected(graph_error("attention hidden size overflow"));
  }
  shape.hidden_size = *hidden_size;
  return shape;
}

// Tasks by (batch, query_row_start, query_rows): one output shard per key, in key order.
using TaskGroups = std::map<GroupKey, std::vector<const AttentionTaskPlacement*>>;

// Pointers refer into `plan.tasks`, so the plan must outlive the groups; tasks with the same batch
// and start but different row counts form separate groups.
TaskGroups group_tasks(const FlashAttentionPlan& plan) {
  TaskGroups groups;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    groups[{task.batch, task.query_row_start, task.query_rows}].push_back(&task);
  }
  return groups;
}

// How the heads are split into exchange passes: the largest head slice of a shard, and as many
// slices of that size as fit the window per pass (0 when none does).
struct GatherPasses {
  std::uint64_t maximum_head_bytes = 0;
  std::uint64_t heads_per_pass = 0;

  // Ceiling division, so `heads_per_pass` must be non-zero; 12 heads at 5 per pass take 3 passes.
  std::uint64_t count(std::uint64_t head_count) const {
    return (head_count + heads_per_pass - 1) / heads_per_pass;
  }
};

GatherPasses size_passes(const TaskGroups& groups, const FlashAttentionPlan& plan,
                         std::uint64_t head_count) {
  GatherPasses passes;
  for (const auto& [group, tasks] : groups) {
    // A slice is rows × head dimension f16 values; the group with the most rows sets the slice
    // size used for every group.
    passes.maximum_head_bytes = std::max(
        passes.maximum_head_bytes, std::uint64_t{std::get<2>(group)} * plan.head_dimension * 2);
  }
  passes.heads_per_pass = heads_per_pass(passes.maximum_head_bytes, head_count);
  return passes;
}

// One output shard per group, group i on tile i, each a `Home` at the lowest free place of the
// arenas from the first gather compute phase on; orders each group's tasks by head and requires
// every head exactly once.
Result<std::vector<RowShardPlacement>> place_output_shards(Schedule& schedule, TaskGroups& groups,
                                                           const GatherShape& shape,
                                                           std::span<const MemoryArena> arenas,
                                                           TensorId& next_tensor) {
  // The first pass's exchange phase takes the next phase index, so its compute phase is one later;
  // the shards are reserved from there on.
  const std::uint64_t first_compute_phase = schedule.phases.size() + 1;
  const MemoryArena hull = *planning::arena_hull(arenas);
  // Occupancy is taken from that phase on across the hull of the arenas, so it includes the task
  // outputs the caller has kept live through the gather.
  TileOccupancy occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, first_compute_phase,
                                 OPEN_END, hull.base, hull.limit);
  std::vector<RowShardPlacement> shards;
  std::uint64_t index = 0;
  for (auto& [group, tasks] : groups) {
    const auto [batch, query_row_start, rows] = group;
    const std::uint64_t row_start = std::uint64_t{batch} * shape.query_length + query_row_start;
    if (row_start > 0xffff) {
      return std::unexpected(graph_error("attention output row index overflow"));
    }
    // Stable by head, so equal heads keep plan order; the loop below then requires heads 0, 1, 2
    // and so on exactly, so a gap or a duplicate fails.
    std::ranges::stable_sort(tasks, {},
                             [](const AttentionTaskPlacement* task) { return task->head; });
    bool complete = tasks.size() == shape.head_count;
    for (std::size_t h = 0; complete && h < tasks.size(); ++h) {
      complete = tasks[h]->head == h;
    }
    if (!complete) {
      return std::unexpected(graph_error("attention output has incomplete head coverage"));
    }
    // Group i, in map order, goes to tile i; with more groups than tiles the request fails.
    const auto tile = checked_cast<TileId>(index);
    if (!tile) {
      return std::unexpected(graph_error("attention destination tile overflow"));
    }
    if (*tile >= schedule.tile_count) {
      return std::unexpected(
          graph_error("attention output needs more row-shard destination tiles"));
    }
    // Example: 64 rows at a hidden size of 768 take 64 × 768 × 2 = 98304 bytes.
    const auto activation_bytes =
        checked_cast<std::uint32_t>(std::uint64_t{rows} * shape.hidden_size * 2);
    if (!activation_bytes) {
      return std::unexpected(memory_error("attention allocation overflow"));
    }
    // Placed at the lowest free aligned place on that tile; each tile receives at most one shard,
    // since groups map to distinct tiles.
    const auto address = allocate_from_occupied_arenas(occupied[*tile], *activation_bytes, arenas,
                                                       ALIGNMENT, MemoryPlacement::Low);
    VESK_TRY(address);
    const auto tensor = fresh_tensor(next_tensor);
    VESK_TRY(tensor);
    schedule.allocations.push_back(
        home(*tensor, *tile, *address, *activation_bytes, first_compute_phase, OPEN_END));
    // row_start was checked above to fit 16 bits.
    shards.push_back(
        {*tile, static_cast<std::uint16_t>(row_start), rows, shape.hidden_size, *tensor, *address});
    ++index;
  }
  return shards;
}

// One exchange and one compute phase per pass: each pass sends its heads' slices of remote task
// outputs to the shard's window, and unpacks every slice, local or staged, into the shard.
Result<void> append_gather_passes(Schedule& schedule, const FlashAttentionPlan& plan,
                                  const TaskGroups& groups,
                                  std::span<const RowShardPlacement> shards,
                                  std::uint64_t head_count, std::uint64_t pass_heads,
                                  TensorId& next_tensor) {
  // Each pass appends an exchange and then a compute phase, so the phase indices are read afresh
  // from the growing phase list.
  for (std::uint64_t first_head = 0; first_head < head_count; first_head += pass_heads) {
    const std::uint64_t exchange_phase = schedule.phases.size();
    const std::uint64_t compute_phase = exchange_phase + 1;
    const std::uint64_t heads = std::min(head_count - first_head, pass_heads);
    ExchangePhase exchange;
    ComputePhase compute{.op = compute_phase, .commands = {}};
    std::size_t shard_index = 0;
    for (const auto& [group, tasks] : groups) {
      // Shards follow the same map order as the groups, so the running index pairs each group with
      // its own shard.
      const RowShardPlacement& shard = shards[shard_index++];
      // Each head slice is rows × head dimension × 2 bytes, and the whole shard rows × hidden size
      // × 2.
      const std::uint32_t head_bytes = std::uint32_t{shard.rows} * plan.head_dimension * 2;
      const std::uint32_t activation_bytes = std::uint32_t{shard.rows} * shard.columns * 2;
      for (std::uint64_t head = first_head; head < first_head + heads; ++head) {
        // Each group is sorted by head and complete, so position `head` holds that head's task.
        const AttentionTaskPlacement& task = *tasks[head];
        if (task.tile != shard.tile) {
          exchange.transfers.push_back({task.tile, shard.tile, task.output, head_bytes});
          // Staged heads of one pass sit side by side from WINDOW_BASE; the pass size keeps them
          // inside the window because no slice exceeds the largest one.
          schedule.allocations.push_back(
              {task.output, shard.tile,
               WINDOW_BASE + static_cast<std::uint32_t>(head - first_head) * head_bytes, head_bytes,
               exchange_phase, compute_phase, AllocationKind::exchange_staging(exchange_phase)});
        }
        const auto output_alias = fresh_tensor(next_tensor);
        VESK_TRY(output_alias);
        // An empty lifetime: it names the whole destination shard without occupying it.
        schedule.allocations.push_back(home(*output_alias, shard.tile, shard.address,
                                            activation_bytes, compute_phase, compute_phase));
        // The unpack writes the head's columns from head × head dimension on, e.g. column 128 for
        // head 2 of width 64; a local output is read in place without staging.
        compute.commands.push_back(planning::kernel_command(
            shard.tile, *output_alias, {task.output, task.output},
            {shard.rows, static_cast<std::uint32_t>(head * plan.head_dimension)},
            "attention_unpack_head_f16", {shard.rows, plan.head_dimension},
            fmt::format("head-{}-rows-{}", head, shard.row_start),
            {{"label", "gather attention heads"},
             {"head", std::to_string(head)},
             {"row_start", std::to_string(shard.row_start)},
             {"rows", std::to_string(shard.rows)}}));
      }
    }
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
  }
  return {};
}

}  // namespace

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config) {
  // The configuration's data range becomes the only arena.
  const std::array arenas{MemoryArena{config.data_base, config.data_limit}};
  return append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value, config, arenas);
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config, std::span<const MemoryArena> arenas) {
  VESK_TRY(check_qkv_shards(query, key, value, config, schedule.tile_count));
  VESK_TRY(check_within_tile_sram(arenas));
  // The plan is built from the configuration alone; its addresses and tensor IDs are rewritten
  // below to fit the parent.
  auto plan = plan_flash_attention(config);
  VESK_TRY(plan);
  // Relocation indexes the schedule's per-tile data with plan tiles, so the counts must agree
  // before it runs.
  if (plan->schedule.tile_count != schedule.tile_count) {
    return std::unexpected(graph_error("composed schedules have different tile counts"));
  }
  VESK_TRY(check_arenas_clear_of_window(arenas));
  VESK_TRY(planning::check_exchange_window_free(schedule, "attention"));
  // Addresses move in place in the plan's records and schedule, while the IDs are still the plan's
  // own.
  VESK_TRY(relocate_appended_attention(schedule, *plan, arenas));
  const auto base = planning::TensorNumbering::first_above(schedule, TENSOR_OVERFLOW);
  VESK_TRY(base);
  // Shifts every plan ID up by the parent's first free ID, keeping the two schedules' tensors
  // apart.
  VESK_TRY(remap_attention_tensors(*plan, *base));
  // The pack phases' aliases are numbered above both the schedule's and the renumbered plan's.
  const auto plan_after = planning::TensorNumbering::first_above(plan->schedule, TENSOR_OVERFLOW);
  VESK_TRY(plan_after);
  // Example: if the parent's first free ID is 40 and the renumbered plan's is 95, the pack aliases
  // start at 95.
  auto next_tensor = std::max(*base, *plan_after);

  // The three packs take six phases from here: exchange and compute for query, then key, then
  // value.
  const std::uint64_t first_pack_phase = schedule.phases.size();
  for (const auto& [kind, shards] :
       {std::pair{AttentionPackKind::Query, query}, std::pair{AttentionPackKind::Key, key},
        std::pair{AttentionPackKind::Value, value}}) {
    // The packs write the plan's relocated, renumbered query, key and value tensors, so they must
    // follow relocation and remapping.
    VESK_TRY(append_attention_pack_phase(schedule, next_tensor, shards, *plan, kind));
  }

  // The homes that start with the plan hold data the packs write and the plan's first exchange
  // sends, so after the shift they are reserved from the first pack phase on.
  const std::vector<std::size_t> moved = start_homes_at_phase_one(plan->schedule);
  // A copy is appended, so the returned plan keeps its own schedule with those homes starting at
  // phase 1.
  Schedule child = plan->schedule;
  const std::size_t child_start = schedule.allocations.size();
  VESK_TRY(append_child_schedule(schedule, child));
  // The moved homes are found by their offset from `child_start`, then widened back to the first
  // pack phase.
  for (const std::size_t i : moved) {
    schedule.allocations[child_start + i].live_from = first_pack_phase;
  }
  return std::move(*plan);
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit) {
  // The given data range becomes the only arena.
  const std::array arenas{MemoryArena{data_base, data_limit}};
  return append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, arenas);
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas) {
  // Every check runs before the schedule is changed.
  VESK_TRY(check_gather_request(schedule, plan, arenas));
  const auto shape = gather_shape(plan);
  VESK_TRY(shape);
  TaskGroups groups = group_tasks(plan);
  auto next_tensor = planning::TensorNumbering::first_above(schedule, TENSOR_OVERFLOW);
  VESK_TRY(next_tensor);
  const GatherPasses passes = size_passes(groups, plan, shape->head_count);
  // Outputs are kept live through every gather phase before the shards are placed, so shard
  // placement sees their bytes as occupied.
  if (passes.heads_per_pass != 0) {
    keep_outputs_until(schedule, plan,
                       schedule.phases.size() + 2 * passes.count(shape->head_count));
  }
  auto shards = place_output_shards(schedule, groups, *shape, arenas, *next_tensor);
  VESK_TRY(shards);
  // This check comes after placement, so head-coverage and tile errors are reported first; in this
  // case the outputs were not extended.
  if (passes.heads_per_pass == 0) {
    return std::unexpected(graph_error(
        fmt::format("one attention head row shard is {} bytes, larger than the exchange window",
                    passes.maximum_head_bytes)));
  }
  VESK_TRY(append_gather_passes(schedule, plan, groups, *shards, shape->head_count,
                                passes.heads_per_pass, *next_tensor));
  return shards;
}

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas) {
  if (arenas.empty()) {
    return std::unexpected(memory_error("attention relocation requires an SRAM arena"));
  }
  VESK_TRY(check_plan_tiles(plan, parent.tile_count));
  // The occupancy covers the score region too, where the scores go first: parent data live
  // there must be seen even when no given arena reaches it.
  const MemoryArena hull = *planning::arena_hull(arenas);
  // The range spans both the given arenas and the scratch arena.
  const std::uint32_t base = std::min(hull.base, SCRATCH_ARENA.base);
  const std::uint32_t limit = std::max(hull.limit, SCRATCH_ARENA.limit);
  planning::FreeSpace space(ALIGNMENT);
  // Parent data counts as occupied from the parent's current phase count on, which is where the
  // plan's phases will be appended.
  const std::size_t view = space.add_view(occupied_intervals_by_tile(
      parent.allocations, parent.tile_count, parent.phases.size(), OPEN_END, base, limit));

  // The scratch arena comes first in the score class, and a given arena equal to it is not
  // repeated.
  std::vector<MemoryArena> score_arenas{SCRATCH_ARENA};
  for (const MemoryArena& arena : arenas) {
    if (std::ranges::find(score_arenas, arena) == score_arenas.end()) {
      score_arenas.push_back(arena);
    }
  }
  [[maybe_unused]] const std::uint8_t scores = space.add_class(score_arenas, view);
  [[maybe_unused]] const std::uint8_t blocks = space.add_class(arenas, view);
  assert(scores == SCORES && blocks == BLOCKS);

  // The scores first, in task order, then the rest; of a tensor listed twice, the last placement
  // holds.
  std::vector<Region> regions;
  // Scores are placed one by one, in task order, before any other tensor takes space.
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const auto size = checked_cast<std::uint32_t>(attention_scratch_bytes(
        task.query_rows, plan.key_block_columns, plan.padded_head_dimension));
    if (!size) {
      return std::unexpected(memory_error("attention allocation overflow"));
    }
    regions.push_back({.tensor = task.scores,
                       .tile = task.tile,
                       .old_address = task.scores_address,
                       .size = *size,
                       .space_class = SCORES});
    VESK_TRY(space.place(regions.back()));
  }
  const std::size_t score_count = regions.size();
  auto blocks_to_place = collect_regions(plan);
  VESK_TRY(blocks_to_place);
  regions.insert(regions.end(), blocks_to_place->begin(), blocks_to_place->end());
  // Only the non-score regions go through `place_regions`; the scores are already placed.
  VESK_TRY(planning::place_regions(std::span(regions).subspan(score_count), space));
  // Built over all regions, scores included; a tensor listed twice takes the address of its last
  // region.
  apply_addresses(plan, planning::RegionIndex(regions, planning::RepeatedTensor::LastRegion));
  return {};
}

Result<void> remap_attention_tensors(FlashAttentionPlan& plan, TensorId base) {
  bool overflow = false;
  // An ID that would overflow keeps its value and sets the flag; the others still shift, and the
  // call fails after the whole pass.
  const auto shift = [&](TensorId& tensor) {
    const auto shifted = checked_add(tensor, base);
    overflow = overflow || !shifted;
    tensor = shifted.value_or(tensor);
  };
  for (AttentionTaskPlacement& task : plan.tasks) {
    for (TensorId* tensor :
         {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) {
      shift(*tensor);
    }
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    shift(block.key_tensor);
    shift(block.value_tensor);
  }
  for (Allocation& allocation : plan.schedule.allocations) {
    shift(allocation.tensor);
    // The payload of an alias allocation holds another tensor's ID, so it is shifted with the
    // rest.
    if (allocation.kind.is_alias()) {
      shift(allocation.kind.payload);
    }
  }
  // Every phase that is not an exchange is read as a compute phase.
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (Transfer& transfer : exchange->transfers) {
        shift(transfer.tensor);
      }
    } else {
      for (KernelCommand& command : std::get<ComputePhase>(phase).commands) {
        shift(command.output);
        for (TensorId& input : command.inputs) {
          shift(input);
        }
      }
    }
  }
  if (overflow) {
    return std::unexpected(graph_error("attention tensor ID overflow"));
  }
  return {};
}

Result<void> append_attention_pack_phase(Schedule& schedule, TensorId& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind) {
  // Both the source shards and the plan's tiles must lie within the schedule.
  VESK_TRY(planning::check_input_tiles(source, schedule.tile_count, TILE_INPUT));
  VESK_TRY(check_plan_tiles(plan, schedule.tile_count));
  auto destinations = pack_destinations(plan, kind);
  VESK_TRY(destinations);
  const auto staging = planning::WindowStaging::claim(schedule, "attention");
  VESK_TRY(staging);

  const std::uint64_t exchange_phase = schedule.phases.size();
  // The exchange phase takes the next index and the compute phase the one after; `compute.op`
  // carries the compute phase's index.
  PackPhase pack{
      .schedule = schedule,
      .next_tensor = next_tensor,
      .kind = kind,
      .head_dimension = plan.head_dimension,
      .exchange_phase = exchange_phase,
      .compute_phase = exchange_phase + 1,
      .staging_cursors = staging->phase_cursors(
          schedule.tile_count,
          {.overflow = "attention staging address overflow", .exhausted = "attention packing"}),
      .exchange = {},
      .compute = {.op = exchange_phase + 1, .commands = {}},
  };
  // Built once and shared by every destination.
  const ShardLookup lookup(source);
  for (const PackDestination& destination : *destinations) {
    // A failed destination returns before either phase is appended.
    if (auto packed = pack_destination(pack, source, lookup, destination); !packed) {
      return packed;
    }
  }
  // Appended exchange first, matching the indices given to the pack.
  schedule.phases.emplace_back(std::move(pack.exchange));
  schedule.phases.emplace_back(std::move(pack.compute));
  return {};
}

}  // namespace vesk::compiler::attention
