// Blocked flash attention on a fresh schedule: one task per (batch, head, query block) on
// consecutive tiles, key/value blocks streamed past each task in batches that fit the exchange
// window, an FP32 running accumulator per task and a final FP16 conversion. SRAM is laid out by
// plain per-tile cursors; the row-shard composition moves it into an existing schedule.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::attention {

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;
  // Query rows per batch entry; 0 means equal to `sequence_length` (self-attention).
  std::uint16_t query_sequence_length = 0;
  // Key/value rows per batch entry.
  std::uint16_t sequence_length = 0;
  // Model width, split evenly over the heads.
  std::uint16_t hidden_size = 0;
  std::uint16_t attention_heads = 0;
  // Query rows per task; 0 selects automatically.
  std::uint16_t query_block_rows = 0;
  // Key rows per key/value block; 0 selects automatically.
  std::uint16_t key_block_rows = 0;
  std::uint16_t tile_count = 0;
  // Usable SRAM [data_base, data_limit) on every tile; data_base is a multiple of 8.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;

  bool operator==(const FlashAttentionConfig&) const = default;
};

// One task: query rows [query_row_start, query_row_start + query_rows) of one (batch, head), run
// on `tile`. Sizes in bytes, with d = head dimension, p = padded head dimension, c = key block
// columns: query q·p·2, accumulator q·d·4 + q·8, scores q·max(c, p)·2, weights q·c·2 + q·8,
// output q·d·2 (q = query_rows).
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  TileId tile = 0;
  TensorId query = 0;
  TensorId accumulator = 0;
  TensorId scores = 0;
  TensorId weights = 0;
  TensorId output = 0;
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;

  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key/value block: key rows [key_row_start, key_row_start + key_rows) of one (batch, head).
// K and V are each `matrix_size` bytes on `tile`: the rows padded to the key block columns and the
// columns to the padded head dimension, in FP16, however few rows the block holds.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  TileId tile = 0;
  TensorId key_tensor = 0;
  TensorId value_tensor = 0;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;

  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;           // in task order: batch, head, query block
  std::vector<AttentionKeyValuePlacement> key_values;  // in batch, head, key block order
  // The sizes actually planned.
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;

  bool operator==(const FlashAttentionPlan&) const = default;
};

// The schedule of one attention: per key batch an exchange phase that brings the batch's remote
// K/V blocks into the window and a compute phase of QK, softmax, PV and merge per task and block,
// then one compute phase that converts every accumulator to the FP16 output. Tensor ids are dense
// from 0: five per task, then K and V per block.
// Errors (`Graph`): an invalid configuration, an odd head dimension, too few tiles for the tasks,
// key rows that exceed one transfer. (`Memory`): a score block beyond the interleaved region, a
// cursor past 32 bits or past `data_limit`, used data that meets the score scratch
// [0x80000, 0x80000 + largest score block) or the exchange window [0x50000, 0x58000), a K/V pair
// larger than the window. The first failing check is returned.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

// ---- helpers, shared with the row-shard composition

// Fails with "flash attention requires non-zero dimensions, integral heads, and aligned memory"
// on zero sizes, a query length of 1 to 5, heads that do not divide the width, an empty data range
// or a data base that is not a multiple of 8.
Result<void> validate(const FlashAttentionConfig& config);

// [start, count] of part `index` when `total` items are split into `parts` consecutive parts,
// the first total mod parts of them one larger. Empty unless index < parts.
std::optional<std::array<std::uint32_t, 2>> balanced_partition(std::uint32_t total,
                                                               std::uint32_t parts,
                                                               std::uint32_t index);

// storage_rows × padded_dimension × 2.
std::uint64_t matrix_storage_bytes(std::uint64_t storage_rows, std::uint64_t padded_dimension);
// `matrix_storage_bytes` of `rows` rounded up to a multiple of 16.
std::uint64_t key_value_block_bytes(std::uint64_t rows, std::uint64_t padded_dimension);
// query_rows × max(key_block_columns, padded_head_dimension) × 2: the score block and the P·V
// product share one scratch.
std::uint64_t attention_scratch_bytes(std::uint64_t query_rows, std::uint64_t key_block_columns,
                                      std::uint64_t padded_head_dimension);

// [cost, blocks, rows] of key blocks of `rows` rows: padded key rows processed plus 16 rows per
// block and per exchange batch. Empty when rows is 0 or one K/V pair does not fit the window.
std::optional<std::array<std::uint64_t, 3>> key_block_schedule_cost(std::uint16_t sequence_length,
                                                                    std::uint16_t rows,
                                                                    std::uint32_t padded_dimension);

// The rows in 1 … maximum_rows whose K/V pair fits the window with the smallest
// [cost, blocks, rows]; empty when none fits.
std::optional<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length,
                                                   std::uint16_t maximum_rows,
                                                   std::uint32_t padded_dimension);

// Query rows per task: among block counts ceil(S / r) for r in 1 … S that give every head its
// blocks within `tile_count`, the fewest rows per worker, then an even split, then the fewest
// blocks; returns the balanced block size. Empty when no count fits or `worker_count` is 0.
std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length,
                                                     std::uint64_t head_count,
                                                     std::uint16_t tile_count,
                                                     std::uint16_t worker_count);

// Rounds `cursor` up to `alignment`, returns that address and advances the cursor past `size`
// bytes. Fails with "attention allocation overflow" when the end passes 32 bits (and with
// "invalid allocation alignment" for alignment 0), leaving the cursor unchanged.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment);

// A `Home` allocation with these fields.
Allocation home(TensorId tensor, TileId tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from, std::uint64_t live_until);

// Returns `next` and increments it; fails with "attention tensor ID overflow" at the last id.
Result<TensorId> fresh_tensor(TensorId& next);

// The metadata of the softmax, PV and merge kernels of one task and block: "label", "batch",
// "head", "sequence_length", "head_dimension", "query_row_start", "query_rows", "key_row_start",
// "key_rows" and "causal" ("false"), values in decimal.
std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task,
                                                 const AttentionKeyValuePlacement& block,
                                                 const FlashAttentionConfig& config,
                                                 std::uint16_t head_dimension,
                                                 std::string_view label);

}  // namespace vesk::compiler::attention
