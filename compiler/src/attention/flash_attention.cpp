/*
 * Plans FP16 multi-head attention on a fresh schedule. choose_blocking fixes the query and key
 * block sizes. place_tasks puts one query task on each tile and bump-allocates its buffers, and
 * place_key_values gives every key/value block an owner tile. check_tile_data and batch_key_blocks
 * then prove that the layout fits the data limit, the score scratch and the exchange window. The
 * schedule is written as whole-program home allocations, then one exchange/compute pair per batch
 * of key blocks, then one finalizing compute phase. Both placement steps share the per-tile
 * cursors and the tensor-id counter, so all placement happens before any schedule record is
 * written.
 */
#include "vesk/compiler/attention/flash_attention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "attention_common.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/memory/torv_memory_map.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/planning/tensor_numbering.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::attention {
namespace {

using detail::ALIGNMENT;
using detail::TRANSFER_LIMIT;
using exchange::EXCHANGE_WINDOW_BASE;
using exchange::EXCHANGE_WINDOW_BYTES;
using planning::kernel_command;
using planning::KERNEL_WORKERS;
// Every task's scores sit at this same address on its own tile, outside the cursor-managed data
// range.
constexpr std::uint32_t SCRATCH_BASE = detail::SCRATCH_ARENA.base;
constexpr std::uint32_t SCRATCH_LIMIT = detail::SCRATCH_ARENA.limit;

// Rounds up to a multiple of 16: 20 becomes 32, 32 stays 32, and 0 stays 0.
constexpr std::uint64_t round_up_16(std::uint64_t value) {
  return ceil_div(value, 16) * 16;
}

CompileError graph_error(std::string message) {
  return CompileError::graph(std::move(message));
}
CompileError memory_error(std::string message) {
  return CompileError::memory(std::move(message));
}

// The block sizes the plan works with, decided before anything is placed.
struct Blocking {
  // The config's query_sequence_length, or sequence_length when that is 0.
  std::uint16_t query_length = 0;
  std::uint16_t head_dimension = 0;
  // head_dimension rounded up to 16; every query, key and value block is stored at this width.
  std::uint16_t padded_head_dimension = 0;
  // batch_size × attention_heads, the number of independent heads.
  std::uint64_t head_count = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;
  // key_block_rows rounded up to 16: the stored rows of every key or value block, whatever rows
  // the block really holds.
  std::uint16_t key_block_columns = 0;
};

// Derives every block size from the config and fails when the tasks cannot each have a tile or one
// key row cannot fit a transfer. The head dimension divides exactly because validate has already
// required integral heads.
Result<Blocking> choose_blocking(const FlashAttentionConfig& config) {
  Blocking b;
  b.query_length =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  b.head_dimension = config.hidden_size / config.attention_heads;
  if (b.head_dimension % 2 != 0) {
    return std::unexpected(
        graph_error("FP16 attention finalization requires an even head dimension"));
  }
  b.head_count = std::uint64_t{config.batch_size} * config.attention_heads;

  std::uint16_t query_block_rows = config.query_block_rows;
  // A zero in the config asks the helper to choose; it fails only when no row count leaves at most
  // one task per tile.
  if (query_block_rows == 0) {
    const auto selected =
        select_query_block_rows(b.query_length, b.head_count, config.tile_count, KERNEL_WORKERS);
    if (!selected) {
      return std::unexpected(graph_error(
          fmt::format("attention needs at least {} tiles, one for each batch/head", b.head_count)));
    }
    query_block_rows = *selected;
  }
  // Clamped to the query length, then split evenly: 100 query rows at 30 rows per block give 4
  // blocks, which part later sizes as 25, 25, 25 and 25 rather than 30, 30, 30 and 10.
  b.query_block_rows = std::min(query_block_rows, b.query_length);
  b.query_blocks = static_cast<std::uint16_t>(ceil_div(b.query_length, b.query_block_rows));
  // Each task occupies a tile of its own, so heads × query blocks must not exceed the tile count.
  const std::uint64_t task_count = b.head_count * b.query_blocks;
  if (task_count > config.tile_count) {
    return std::unexpected(graph_error(
        fmt::format("attention needs {} query tasks but only {} tiles are available; increase "
                    "query_block_rows",
                    task_count, config.tile_count)));
  }

  // A width of 65534 on one head pads to 65536, so the padded dimension stays wide until the
  // key-row limit proves it small.
  const std::uint64_t padded = round_up_16(b.head_dimension);
  std::uint16_t maximum_key_rows = 0;
  // The block size grows with rows (in steps of 16 rows), so the loop stops at the first row count
  // over the transfer limit and leaves the largest one that fits.
  for (std::uint32_t rows = 1; rows <= config.sequence_length; ++rows) {
    if (key_value_block_bytes(rows, padded) > TRANSFER_LIMIT) {
      break;
    }
    maximum_key_rows = static_cast<std::uint16_t>(rows);
  }
  if (maximum_key_rows == 0) {
    return std::unexpected(graph_error("one attention key row exceeds the exchange limit"));
  }
  // A 16-row block of the padded width fits one transfer, so that width is at most 512.
  b.padded_head_dimension = static_cast<std::uint16_t>(padded);

  std::uint16_t key_block_rows = config.key_block_rows;
  if (key_block_rows == 0) {
    key_block_rows =
        select_key_block_rows(config.sequence_length, maximum_key_rows, b.padded_head_dimension)
            .value_or(0);
  }
  // An explicit or chosen size is capped at the sequence length; a failed selection gives 0 and
  // takes the error below.
  key_block_rows = std::min(key_block_rows, config.sequence_length);
  if (key_block_rows == 0 || key_block_rows > maximum_key_rows) {
    return std::unexpected(graph_error(
        fmt::format("attention key blocks may contain at most {} rows for head dimension {}",
                    maximum_key_rows, b.head_dimension)));
  }
  b.key_block_rows = key_block_rows;
  b.key_blocks = static_cast<std::uint16_t>(ceil_div(config.sequence_length, key_block_rows));
  b.key_block_columns = static_cast<std::uint16_t>(round_up_16(key_block_rows));
  return b;
}

// One allocation cursor per tile, all starting at the data base; the plan lays out a fresh
// schedule, so nothing else competes for the bytes.
struct TileCursors {
  std::uint32_t base = 0;
  // One bump cursor per tile; a cursor may run past the data limit here, and check_tile_data
  // rejects that afterwards.
  std::vector<std::uint32_t> cursors;

  TileCursors(std::uint16_t tile_count, std::uint32_t data_base)
      : base(data_base), cursors(tile_count, data_base) {}

  // Aligns the tile's cursor to the kernel alignment, returns that address and advances the cursor
  // past `size` bytes.
  Result<std::uint32_t> take(TileId tile, std::uint32_t size) {
    return allocate(cursors[tile], size, ALIGNMENT);
  }
};

// Returns (start, count) of part `index` of a balanced split of `total`.
std::pair<std::uint16_t, std::uint16_t> part(std::uint32_t total, std::uint32_t parts,
                                             std::uint32_t index) {
  const auto range = balanced_partition(total, parts, index);
  // Callers pass index < parts and a 16-bit total, so the range exists and fits.
  return {static_cast<std::uint16_t>((*range)[0]), static_cast<std::uint16_t>((*range)[1])};
}

// Makes the tasks in (batch, head, query block) order, so task i lands on tile i. Each task gets
// query, accumulator, weights and output from its tile's cursor, and five fresh tensor ids.
Result<std::vector<AttentionTaskPlacement>> place_tasks(const FlashAttentionConfig& config,
                                                        const Blocking& b, TileCursors& cursors,
                                                        TensorId& next_tensor) {
  std::vector<AttentionTaskPlacement> tasks;
  tasks.reserve(b.head_count * b.query_blocks);
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      for (std::uint16_t q = 0; q < b.query_blocks; ++q) {
        AttentionTaskPlacement task{.batch = batch, .head = head};
        std::tie(task.query_row_start, task.query_rows) = part(b.query_length, b.query_blocks, q);
        const auto tile = checked_cast<TileId>(tasks.size());
        if (!tile) {
          return std::unexpected(graph_error("attention tile index overflow"));
        }
        task.tile = *tile;
        const auto bytes = detail::task_bytes(task.query_rows, b.head_dimension,
                                              b.padded_head_dimension, b.key_block_columns);
        if (!bytes) {
          return std::unexpected(memory_error("attention allocation overflow"));
        }
        auto query = cursors.take(task.tile, bytes->query);
        VESK_TRY(query);
        auto accumulator = cursors.take(task.tile, bytes->accumulator);
        VESK_TRY(accumulator);
        // The scratch is not bump-allocated, so its bound is checked here against the end of the
        // interleaved region.
        if (std::uint64_t{SCRATCH_BASE} + bytes->scores > SCRATCH_LIMIT) {
          return std::unexpected(memory_error(fmt::format(
              "attention score block for tile {} exceeds interleaved SRAM", task.tile)));
        }
        auto weights = cursors.take(task.tile, bytes->weights);
        VESK_TRY(weights);
        auto output = cursors.take(task.tile, bytes->output);
        VESK_TRY(output);
        task.query_address = *query;
        task.accumulator_address = *accumulator;
        task.scores_address = SCRATCH_BASE;
        task.weights_address = *weights;
        task.output_address = *output;
        // Ids are handed out in the order query, accumulator, scores, weights, output.
        for (TensorId* tensor :
             {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) {
          auto id = fresh_tensor(next_tensor);
          VESK_TRY(id);
          *tensor = *id;
        }
        tasks.push_back(task);
      }
    }
  }
  return tasks;
}

// The owner of key block k of a head: round-robin over the head's task tiles, or, for a head of
// a single task, over all tiles from the head's own offset, so that one task's blocks do not all
// crowd its tile.
Result<TileId> key_block_owner(const FlashAttentionConfig& config, const Blocking& b,
                               std::span<const AttentionTaskPlacement> head_tasks,
                               std::uint64_t global_head, std::uint16_t k) {
  // With several tasks the owners rotate through their tiles: tasks on tiles 4 and 5 give block 3
  // to tile 5. With one task the owner is (global_head·key_blocks + k) mod tile_count, so head 2
  // with 3 key blocks on 8 tiles puts block 1 on tile 7.
  if (head_tasks.size() > 1) {
    return head_tasks[k % head_tasks.size()].tile;
  }
  const auto owner = checked_cast<TileId>((global_head * b.key_blocks + k) % config.tile_count);
  if (!owner) {
    return std::unexpected(graph_error("attention owner tile overflow"));
  }
  return *owner;
}

Result<std::vector<AttentionKeyValuePlacement>> place_key_values(
    const FlashAttentionConfig& config, const Blocking& b,
    std::span<const AttentionTaskPlacement> tasks, TileCursors& cursors, TensorId& next_tensor) {
  std::vector<AttentionKeyValuePlacement> blocks;
  blocks.reserve(b.head_count * b.key_blocks);
  // All K and V blocks share one size, key_block_columns × padded_head_dimension FP16 values, even
  // when a balanced block holds fewer rows.
  const auto matrix_size = checked_cast<std::uint32_t>(
      matrix_storage_bytes(b.key_block_columns, b.padded_head_dimension));
  if (!matrix_size) {
    return std::unexpected(memory_error("attention allocation overflow"));
  }
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      const std::uint64_t global_head = std::uint64_t{batch} * config.attention_heads + head;
      // Tasks are made head by head, `query_blocks` each.
      const auto head_tasks = tasks.subspan(global_head * b.query_blocks, b.query_blocks);
      for (std::uint16_t k = 0; k < b.key_blocks; ++k) {
        AttentionKeyValuePlacement block{.batch = batch, .head = head};
        auto owner = key_block_owner(config, b, head_tasks, global_head, k);
        VESK_TRY(owner);
        block.tile = *owner;
        std::tie(block.key_row_start, block.key_rows) =
            part(config.sequence_length, b.key_blocks, k);
        block.matrix_size = *matrix_size;
        // The owner's cursor already covers its task buffers, so K and V follow them in the same
        // data range.
        auto key = cursors.take(block.tile, block.matrix_size);
        VESK_TRY(key);
        auto value = cursors.take(block.tile, block.matrix_size);
        VESK_TRY(value);
        block.key_address = *key;
        block.value_address = *value;
        auto key_tensor = fresh_tensor(next_tensor);
        VESK_TRY(key_tensor);
        auto value_tensor = fresh_tensor(next_tensor);
        VESK_TRY(value_tensor);
        block.key_tensor = *key_tensor;
        block.value_tensor = *value_tensor;
        blocks.push_back(block);
      }
    }
  }
  return blocks;
}

// Every tile's cursor data must end within the data limit, and the used part of the data range
// must stay clear of the score scratch at the start of the interleaved region, which every task
// uses whatever the configured range, and of the exchange window, where remote K/V blocks arrive.
Result<void> check_tile_data(const TileCursors& cursors, std::uint32_t data_limit,
                             std::uint32_t scratch_bytes) {
  // First pass: every cursor must end at or below the data limit.
  for (std::size_t tile = 0; tile < cursors.cursors.size(); ++tile) {
    if (cursors.cursors[tile] > data_limit) {
      return std::unexpected(
          memory_error(fmt::format("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile,
                                   cursors.cursors[tile], data_limit)));
    }
  }
  const std::uint64_t scratch_end = std::uint64_t{SCRATCH_BASE} + scratch_bytes;
  for (std::size_t tile = 0; tile < cursors.cursors.size(); ++tile) {
    const std::uint32_t cursor = cursors.cursors[tile];
    // Two half-open ranges meet when each one starts before the other ends: [base, cursor) against
    // [SCRATCH_BASE, scratch_end). A tile whose cursor never moved holds nothing and is skipped.
    if (cursor > cursors.base && cursors.base < scratch_end && SCRATCH_BASE < cursor) {
      return std::unexpected(
          memory_error(fmt::format("attention data overlaps the score scratch on tile {}", tile)));
    }
  }
  for (std::size_t tile = 0; tile < cursors.cursors.size(); ++tile) {
    const std::uint32_t cursor = cursors.cursors[tile];
    // The same test against the exchange window, because staged K/V blocks arrive there.
    if (cursor > cursors.base && exchange::meets_exchange_window(cursors.base, cursor)) {
      return std::unexpected(memory_error(
          fmt::format("attention data overlaps the exchange window on tile {}", tile)));
    }
  }
  return {};
}

// How the key blocks travel: as many K/V pairs per exchange phase as fit the window together.
struct KeyBatching {
  std::uint32_t pair_bytes = 0;
  std::uint16_t blocks_per_exchange = 0;
  std::uint64_t batches = 0;
  std::uint64_t final_phase = 0;  // the plan's phase count
};

// Fits as many whole K/V pairs into one window as possible, capped at the key block count. It also
// fixes the plan's phase count: one exchange/compute pair per batch, plus the finalize phase.
Result<KeyBatching> batch_key_blocks(const Blocking& b,
                                     std::span<const AttentionKeyValuePlacement> blocks) {
  KeyBatching batching;
  const auto pair =
      blocks.empty() ? std::nullopt : checked_mul(std::uint32_t{2}, blocks.front().matrix_size);
  if (!pair) {
    return std::unexpected(memory_error("attention K/V pair size overflow"));
  }
  batching.pair_bytes = *pair;
  // A quotient above 16 bits fails here, before the cap by key_blocks is applied.
  const auto per_window = checked_cast<std::uint16_t>(EXCHANGE_WINDOW_BYTES / batching.pair_bytes);
  if (!per_window) {
    return std::unexpected(graph_error("attention key batch size overflow"));
  }
  batching.blocks_per_exchange = std::min(*per_window, b.key_blocks);
  if (batching.blocks_per_exchange == 0) {
    return std::unexpected(memory_error("one attention K/V pair exceeds the exchange window"));
  }
  batching.batches = ceil_div(b.key_blocks, batching.blocks_per_exchange);
  // For example, 5 key blocks at 2 per exchange give 3 batches, phases 0 to 5, finalize phase 6,
  // and final_phase 7.
  batching.final_phase = 2 * batching.batches + 1;
  return batching;
}

// Must run before any phase is appended. Every input and working tensor is live from phase 0 to
// the end of the plan, so queries, keys and values count as given data.
void append_home_allocations(Schedule& schedule, const FlashAttentionPlan& plan,
                             std::uint64_t final_phase) {
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // The sizes were proven to fit 32 bits when the task was placed.
    const detail::TaskBytes bytes = *detail::task_bytes(
        task.query_rows, plan.head_dimension, plan.padded_head_dimension, plan.key_block_columns);
    schedule.allocations.push_back(
        home(task.query, task.tile, task.query_address, bytes.query, 0, final_phase));
    schedule.allocations.push_back(home(task.accumulator, task.tile, task.accumulator_address,
                                        bytes.accumulator, 0, final_phase));
    schedule.allocations.push_back(
        home(task.scores, task.tile, task.scores_address, bytes.scores, 0, final_phase));
    schedule.allocations.push_back(
        home(task.weights, task.tile, task.weights_address, bytes.weights, 0, final_phase));
    // The output exists only in the last phase, the finalize phase that writes it.
    schedule.allocations.push_back(home(task.output, task.tile, task.output_address, bytes.output,
                                        final_phase - 1, final_phase));
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    schedule.allocations.push_back(
        home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, final_phase));
    schedule.allocations.push_back(home(block.value_tensor, block.tile, block.value_address,
                                        block.matrix_size, 0, final_phase));
  }
}

// Key block 0 of several is "initial", the last is "final", any block between is "middle", and a
// lone block is "single".
std::string_view merge_role(std::uint16_t k, std::uint16_t key_blocks) {
  const bool first = k == 0;
  const bool last = k + 1 == key_blocks;
  if (first && last) return "single";
  if (first) return "initial";
  if (last) return "final";
  return "middle";
}

// What one task does with one key block: scores, block softmax, P·V, and the merge into the
// running accumulator. Sizes are "large" for the largest planned rows so that uneven partitions
// pick the right kernel variant.
void append_block_commands(std::vector<KernelCommand>& commands, const FlashAttentionConfig& config,
                           const FlashAttentionPlan& plan, const AttentionTaskPlacement& task,
                           const AttentionKeyValuePlacement& block, std::string_view query_size,
                           std::string_view key_size, std::string_view role) {
  const std::string queries =
      fmt::format("queries-{}-{}", task.query_row_start, task.query_row_start + task.query_rows);
  const std::string keys =
      fmt::format("keys-{}-{}", block.key_row_start, block.key_row_start + block.key_rows);
  const std::string batch_head = fmt::format("batch-{}-head-{}", task.batch, task.head);
  // The four commands run in list order on the task tile. QK writes scores; softmax turns them
  // into weights; PV writes weights·V back into the scores buffer; the merge folds that result and
  // the weights' row statistics into the accumulator.
  commands.push_back(
      kernel_command(task.tile, task.scores, {task.query, block.key_tensor}, {},
                     fmt::format("attention_qk_init_{}_rows", query_size),
                     {task.query_rows, plan.padded_head_dimension, plan.key_block_columns},
                     fmt::format("attention-qk-{}-{}-{}", batch_head, queries, keys),
                     {{"label", "FlashAttention QK AMP"},
                      {"batch", std::to_string(task.batch)},
                      {"head", std::to_string(task.head)},
                      {"query_rows", std::to_string(task.query_rows)},
                      {"key_rows", std::to_string(block.key_rows)}}));
  commands.push_back(kernel_command(
      task.tile, task.weights, {task.scores, task.scores}, {},
      fmt::format("attention_softmax_{}_query_{}_key_f16", query_size, key_size),
      {task.query_rows, block.key_rows},
      fmt::format("attention-softmax-{}-{}-{}", batch_head, queries, keys),
      task_metadata(task, block, config, plan.head_dimension, "FlashAttention block softmax")));
  // Writing into scores reuses the buffer, which is why attention_scratch_bytes sizes it for the
  // wider of q×c and q×p.
  commands.push_back(kernel_command(
      task.tile, task.scores, {task.weights, block.value_tensor}, {},
      fmt::format("attention_pv_init_{}_rows", query_size),
      {task.query_rows, plan.key_block_columns, plan.padded_head_dimension},
      fmt::format("attention-pv-{}", batch_head),
      task_metadata(task, block, config, plan.head_dimension, "FlashAttention PV AMP")));
  commands.push_back(kernel_command(
      task.tile, task.accumulator, {task.scores, task.weights}, {},
      fmt::format("attention_merge_{}_query_{}_block_f16", query_size, role),
      {task.query_rows, plan.head_dimension}, fmt::format("attention-merge-{}", batch_head),
      task_metadata(task, block, config, plan.head_dimension, "FlashAttention FP32 block merge")));
}

// Per key batch: an exchange phase that stages every remote K/V block of the batch in the window
// of each task that needs it (offsets restart at the window base each batch, K before V), and a
// compute phase that consumes the batch. Colocated blocks are read in place.
void append_key_batches(const FlashAttentionConfig& config, const Blocking& b,
                        const KeyBatching& batching, FlashAttentionPlan& plan) {
  // The largest query and key row counts decide which commands get the "large" kernel variant.
  std::uint16_t maximum_query_rows = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    maximum_query_rows = std::max(maximum_query_rows, task.query_rows);
  }
  std::uint16_t maximum_key_rows = 0;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    maximum_key_rows = std::max(maximum_key_rows, block.key_rows);
  }
  Schedule& schedule = plan.schedule;
  // Each loop turn appends one exchange phase and its compute phase, so phase numbers come from
  // the current phase count.
  for (std::uint32_t batch_start = 0; batch_start < b.key_blocks;
       batch_start += batching.blocks_per_exchange) {
    const std::uint32_t batch_end =
        std::min<std::uint32_t>(batch_start + batching.blocks_per_exchange, b.key_blocks);
    const std::uint64_t exchange_phase = schedule.phases.size();
    const std::uint64_t compute_phase = exchange_phase + 1;
    ExchangePhase exchange;
    // The compute phase's op id is its own phase index.
    ComputePhase compute{.op = compute_phase, .commands = {}};
    for (std::uint32_t k = batch_start; k < batch_end; ++k) {
      const std::string_view role = merge_role(static_cast<std::uint16_t>(k), b.key_blocks);
      // Commands are added with k as the outer loop, so each task merges its key blocks in
      // ascending order, which matches the initial/middle/final roles.
      for (const AttentionTaskPlacement& task : plan.tasks) {
        // Blocks are made (batch, head) by (batch, head), key block order within.
        const std::uint64_t global_head =
            std::uint64_t{task.batch} * config.attention_heads + task.head;
        const AttentionKeyValuePlacement& block = plan.key_values[global_head * b.key_blocks + k];
        const std::string_view query_size =
            task.query_rows == maximum_query_rows ? "large" : "small";
        const std::string_view key_size = block.key_rows == maximum_key_rows ? "large" : "small";
        if (block.tile != task.tile) {
          // Each block's slot depends only on its position in the batch: batch_start 4, k 5 and
          // 8192-byte pairs put K at window base + 8192 and V right after it. blocks_per_exchange
          // × pair_bytes fits the window.
          const std::uint32_t offset = (k - batch_start) * batching.pair_bytes;
          exchange.transfers.push_back(
              {block.tile, task.tile, block.key_tensor, block.matrix_size});
          exchange.transfers.push_back(
              {block.tile, task.tile, block.value_tensor, block.matrix_size});
          const AllocationKind staging = AllocationKind::exchange_staging(exchange_phase);
          // The staging is live over [exchange_phase, compute_phase), which under the dataflow
          // rules makes it readable by the next compute phase alone.
          schedule.allocations.push_back({block.key_tensor, task.tile,
                                          EXCHANGE_WINDOW_BASE + offset, block.matrix_size,
                                          exchange_phase, compute_phase, staging});
          schedule.allocations.push_back(
              {block.value_tensor, task.tile, EXCHANGE_WINDOW_BASE + offset + block.matrix_size,
               block.matrix_size, exchange_phase, compute_phase, staging});
        }
        // A block on the task's own tile moves nowhere and is read from its home storage.
        append_block_commands(compute.commands, config, plan, task, block, query_size, key_size,
                              role);
      }
    }
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
  }
}

void append_finalize(FlashAttentionPlan& plan) {
  Schedule& schedule = plan.schedule;
  // The last phase of the plan, at index final_phase − 1.
  ComputePhase finalize{.op = schedule.phases.size(), .commands = {}};
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // Two FP16 values per 32-bit word: 25 rows × 64 dimensions give 800 words. The head dimension
    // is even, so the product never needs rounding.
    const auto finalized_words = static_cast<std::uint32_t>(
        ceil_div(std::uint64_t{task.query_rows} * plan.head_dimension, 2));
    finalize.commands.push_back(
        kernel_command(task.tile, task.output, {task.accumulator, task.query}, {finalized_words},
                       "attention_f32_to_f16", {task.query_rows, plan.head_dimension},
                       fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head,
                                   task.query_row_start, task.query_row_start + task.query_rows),
                       {{"label", "Attention FP16 output"},
                        {"batch", std::to_string(task.batch)},
                        {"head", std::to_string(task.head)},
                        {"query_row_start", std::to_string(task.query_row_start)},
                        {"query_rows", std::to_string(task.query_rows)}}));
  }
  schedule.phases.emplace_back(std::move(finalize));
}

}  // namespace

// Rejects zero sizes, heads that do not divide the hidden size, a query length from 1 to 5, and a
// data range that is empty or not 8-byte aligned.
Result<void> validate(const FlashAttentionConfig& config) {
  const bool valid = config.batch_size != 0 && config.sequence_length != 0 &&
                     config.hidden_size != 0 && config.attention_heads != 0 &&
                     config.tile_count != 0 &&
                     (config.query_sequence_length == 0 || config.query_sequence_length > 5) &&
                     config.hidden_size % config.attention_heads == 0 &&
                     config.data_base < config.data_limit && config.data_base % 8 == 0;
  if (!valid) {
    return std::unexpected(graph_error(
        "flash attention requires non-zero dimensions, integral heads, and aligned memory"));
  }
  return {};
}

// The order matters: placement fills the cursors that check_tile_data and peak_sram read, and
// allocations and phases are appended to the schedule only once every check has passed.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  VESK_TRY(validate(config));
  VESK_TRY(check_within_tile_sram(config.data_limit));
  auto blocking = choose_blocking(config);
  VESK_TRY(blocking);
  const Blocking& b = *blocking;

  FlashAttentionPlan plan;
  plan.head_dimension = b.head_dimension;
  plan.padded_head_dimension = b.padded_head_dimension;
  plan.query_block_rows = b.query_block_rows;
  plan.key_block_rows = b.key_block_rows;
  plan.key_block_columns = b.key_block_columns;

  TileCursors cursors(config.tile_count, config.data_base);
  // One counter serves both placements, so task tensors take the first ids and K/V tensors the
  // ones after them.
  TensorId next_tensor = 0;
  auto tasks = place_tasks(config, b, cursors, next_tensor);
  VESK_TRY(tasks);
  plan.tasks = std::move(*tasks);
  auto blocks = place_key_values(config, b, plan.tasks, cursors, next_tensor);
  VESK_TRY(blocks);
  plan.key_values = std::move(*blocks);

  // Every task's scratch starts at the same base, so the largest one bounds the overlap check on
  // all tiles.
  std::uint32_t largest_scratch = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    largest_scratch = std::max(largest_scratch,
                               static_cast<std::uint32_t>(attention_scratch_bytes(
                                   task.query_rows, b.key_block_columns, b.padded_head_dimension)));
  }
  VESK_TRY(check_tile_data(cursors, config.data_limit, largest_scratch));
  auto batching = batch_key_blocks(b, plan.key_values);
  VESK_TRY(batching);

  plan.schedule.tile_count = config.tile_count;
  append_home_allocations(plan.schedule, plan, batching->final_phase);
  append_key_batches(config, b, *batching, plan);
  append_finalize(plan);
  // peak_sram counts only the cursor range of tiles that used any bytes; the score scratch is not
  // included.
  for (std::size_t tile = 0; tile < cursors.cursors.size(); ++tile) {
    if (cursors.cursors[tile] != config.data_base) {
      plan.schedule.peak_sram.emplace(static_cast<TileId>(tile),
                                      cursors.cursors[tile] - config.data_base);
    }
  }
  return plan;
}

std::optional<std::array<std::uint32_t, 2>> balanced_partition(std::uint32_t total,
                                                               std::uint32_t parts,
                                                               std::uint32_t index) {
  if (index >= parts) {
    return std::nullopt;
  }
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  // index < parts, so index·base + min(index, larger) ≤ total.
  const std::uint32_t start = index * base + std::min(index, larger);
  // Larger parts come first: total 10 in 3 parts gives (0, 4), (4, 3) and (7, 3).
  return std::array{start, base + (index < larger ? 1U : 0U)};
}

std::uint64_t matrix_storage_bytes(std::uint64_t storage_rows, std::uint64_t padded_dimension) {
  // Two bytes per FP16 value.
  return storage_rows * padded_dimension * 2;
}

std::uint64_t key_value_block_bytes(std::uint64_t rows, std::uint64_t padded_dimension) {
  // 20 rows at padded width 64 are stored as 32 rows: 32 × 64 × 2 = 4096 bytes.
  return matrix_storage_bytes(round_up_16(rows), padded_dimension);
}

std::uint64_t attention_scratch_bytes(std::uint64_t query_rows, std::uint64_t key_block_columns,
                                      std::uint64_t padded_head_dimension) {
  // Sized for the wider of the q×c score block and the q×p PV result, which share this buffer.
  return query_rows * std::max(key_block_columns, padded_head_dimension) * 2;
}

// Cost key (padded key rows over all blocks + 16 per block and per exchange batch, block count,
// rows), compared lexicographically; empty when a pair does not fit the window.
std::optional<std::array<std::uint64_t, 3>> key_block_schedule_cost(
    std::uint16_t sequence_length, std::uint16_t rows, std::uint32_t padded_dimension) {
  if (rows == 0) {
    return std::nullopt;
  }
  const std::uint64_t blocks = ceil_div(sequence_length, rows);
  const std::uint64_t storage_rows = round_up_16(rows);
  const std::uint64_t pair_bytes = 2 * matrix_storage_bytes(storage_rows, padded_dimension);
  if (pair_bytes == 0 || pair_bytes > EXCHANGE_WINDOW_BYTES) {
    return std::nullopt;
  }
  // per_exchange is at least 1 here, since the pair fits the window and there is at least one
  // block.
  const std::uint64_t per_exchange = std::min(EXCHANGE_WINDOW_BYTES / pair_bytes, blocks);
  const std::uint64_t batches = per_exchange == 0 ? 0 : ceil_div(blocks, per_exchange);
  // For 100 rows at 25 rows per block: 4 blocks of 32 stored rows; if all four pairs fit one
  // window, the first element is 128 + 16 × 5 = 208.
  return std::array{storage_rows * blocks + 16 * (blocks + batches), blocks, std::uint64_t{rows}};
}

std::optional<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length,
                                                   std::uint16_t maximum_rows,
                                                   std::uint32_t padded_dimension) {
  std::optional<std::array<std::uint64_t, 3>> best;
  // A strict comparison keeps the first minimum, and the third element makes fewer rows win a tie.
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const auto cost = key_block_schedule_cost(sequence_length, static_cast<std::uint16_t>(rows),
                                              padded_dimension);
    if (cost && (!best || *cost < *best)) {
      best = cost;
    }
  }
  if (!best) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>((*best)[2]);
}

std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length,
                                                     std::uint64_t head_count,
                                                     std::uint16_t tile_count,
                                                     std::uint16_t worker_count) {
  // The key below divides by worker_count, so a zero count has no answer.
  if (worker_count == 0) {
    return std::nullopt;
  }
  // Key (rows per worker, uneven split, block count), compared lexicographically.
  std::optional<std::array<std::uint64_t, 3>> best;
  // Lexicographic key: fewest rows per worker first, then an even split, then fewer blocks. With
  // 100 rows, 2 heads, 8 tiles and 6 workers, 4 blocks (25 rows, 5 per worker) beat 3 blocks (34
  // rows, 6 per worker).
  for (std::uint32_t rows = 1; rows <= sequence_length; ++rows) {
    const std::uint64_t blocks = ceil_div(sequence_length, rows);
    // Row counts that need more tasks than there are tiles are skipped.
    if (head_count * blocks > tile_count) {
      continue;
    }
    const std::array<std::uint64_t, 3> key{
        ceil_div(ceil_div(sequence_length, blocks), worker_count),
        sequence_length % blocks != 0 ? 1U : 0U, blocks};
    if (!best || key < *best) {
      best = key;
    }
  }
  if (!best) {
    return std::nullopt;
  }
  // Returns ceil(length / blocks) rather than the loop's row count, so every row count that leads
  // to the same block count gives the same answer.
  return static_cast<std::uint16_t>(ceil_div(sequence_length, (*best)[2]));
}

// Bump allocation: aligns the cursor, then advances it past `size` bytes. On overflow it returns a
// Memory error and leaves the cursor as it was.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
  const auto address = align_u32(cursor, alignment, "attention allocation overflow");
  VESK_TRY(address);
  const auto end = checked_add(*address, size);
  if (!end) {
    return std::unexpected(memory_error("attention allocation overflow"));
  }
  cursor = *end;
  return *address;
}

Allocation home(TensorId tensor, TileId tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// Takes the next id from the caller's counter and fails on overflow.
Result<TensorId> fresh_tensor(TensorId& next) {
  return planning::TensorNumbering::take_from(next, "attention tensor ID overflow");
}

// Metadata shared by the softmax, PV and merge commands; causal is always "false".
std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task,
                                                 const AttentionKeyValuePlacement& block,
                                                 const FlashAttentionConfig& config,
                                                 std::uint16_t head_dimension,
                                                 std::string_view label) {
  return {
      {"label", std::string(label)},
      {"batch", std::to_string(task.batch)},
      {"head", std::to_string(task.head)},
      {"sequence_length", std::to_string(config.sequence_length)},
      {"head_dimension", std::to_string(head_dimension)},
      {"query_row_start", std::to_string(task.query_row_start)},
      {"query_rows", std::to_string(task.query_rows)},
      {"key_row_start", std::to_string(block.key_row_start)},
      {"key_rows", std::to_string(block.key_rows)},
      {"causal", "false"},
  };
}

}  // namespace vesk::compiler::attention
