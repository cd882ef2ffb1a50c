// Checks of flash attention: block-size choice, task and key/value placement, kernel variants of
// uneven partitions, and the composition with row-sharded Q, K and V and the gathered output.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/checks/lowering_proof.hpp"
#include "vesk/checks/row_inputs.hpp"
#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::attention::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_ok;
using checks::fail;

namespace {

// Builds the attention config positionally. The checks below pass 0 for the query sequence length
// and then expect as many query rows per batch and head as there are key rows. They also pass 0
// for a block size where the planner is to choose it.
FlashAttentionConfig config(std::uint16_t batch_size, std::uint16_t query_sequence_length,
                            std::uint16_t sequence_length, std::uint16_t hidden_size,
                            std::uint16_t attention_heads, std::uint16_t query_block_rows,
                            std::uint16_t key_block_rows, std::uint16_t tile_count,
                            std::uint32_t data_base, std::uint32_t data_limit) {
  // The braces fill FlashAttentionConfig's members in declaration order, so this argument list
  // must follow that order exactly. Most members share one integer type, so a reordered member
  // would be filled with the wrong value and still compile.
  return {batch_size,       query_sequence_length, sequence_length, hidden_size, attention_heads,
          query_block_rows, key_block_rows,        tile_count,      data_base,   data_limit};
}

// Unlike checks::expect_lowers, this proves dataflow first and labels every step with `what`. It
// never runs validate_allocations, so it suits schedules that lower but would not validate. The
// order is dataflow, then the sound lowering of both exchange placements, then full tile programs
// on the kelda topology.
void expect_lowers(const Schedule& schedule, std::string_view what) {
  expect_ok(schedule.check_dataflow(), what);
  checks::expect_sound_lowering(schedule, what);
  expect_ok(schedule.lower_tile_programs(exchange::Topology::kelda()), what);
}

// Reads one kernel-command metadata value as a 16-bit number. A missing key fails the check with
// the command's operation. So does text that is not entirely a decimal number in range.
std::uint16_t metadata_u16(const KernelCommand& command, const std::string& key) {
  const auto found = command.metadata.find(key);
  if (found == command.metadata.end()) {
    fail(fmt::format("{} has no metadata \"{}\"", command.specialization.operation, key));
  }
  std::uint16_t value = 0;
  const std::string& text = found->second;
  // std::from_chars parses base 10 with no sign or whitespace. "46" gives 46. "70000" reports
  // result_out_of_range. In "46x" the end pointer stops short of the text's end, which the next
  // line rejects.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    fail(fmt::format("metadata \"{}\" = \"{}\" is not a 16-bit number", key, text));
  }
  return value;
}

using rowwise::RowShardPlacement;

// The positional fields follow RowShardPlacement's member order: tile, first row, row count,
// columns, tensor and address.
RowShardPlacement shard(TileId tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint16_t columns, TensorId tensor, std::uint32_t address) {
  return {tile, row_start, rows, columns, tensor, address};
}

// Composes attention with Q = K = V = `shards` and gathers its output into [0xc0000, 0xe8000);
// both must succeed.
std::pair<FlashAttentionPlan, std::vector<RowShardPlacement>> compose_and_gather(
    Schedule& schedule, std::span<const RowShardPlacement> shards,
    const FlashAttentionConfig& attention, std::string_view what) {
  // The same shards serve as Q, K and V. The composition appends its phases and allocations to
  // `schedule`, and the gather then appends more to the same schedule. So the gather must come
  // second, because it reads the plan the composition returned.
  FlashAttentionPlan plan =
      expect_ok(append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, attention),
                fmt::format("composition of {}", what));
  std::vector<RowShardPlacement> output =
      expect_ok(append_flash_attention_to_a16_row_shards(schedule, plan, 0xc0000, 0xe8000),
                fmt::format("gather of {}", what));
  return {std::move(plan), std::move(output)};
}

// True when any compute phase holds a command with exactly this operation; exchange phases never
// match.
bool has_command(const Schedule& schedule, std::string_view operation) {
  return std::ranges::any_of(schedule.phases, [&](const Phase& phase) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    return compute != nullptr &&
           std::ranges::any_of(compute->commands, [&](const KernelCommand& command) {
             return command.specialization.operation == operation;
           });
  });
}

}  // namespace

// Plans 1024 rows over 16 heads (head dimension 72) with key blocks of 92 rows. At least one block
// must hold K and V whose bytes together, at two matrices of matrix_size bytes each, exceed one
// transfer of MAX_TRANSFER_WORDS four-byte words. So the planner is exercised on blocks it must
// send in more than one transfer.
VESK_CHECK(long_sequence_splits_large_key_value_transfers) {
  const FlashAttentionPlan plan =
      expect_ok(plan_flash_attention(config(1, 0, 1024, 1152, 16, 0, 92, 1472, 0xa0000, 0xe8000)),
                "plan of 1024 rows over 16 heads");
  expect(std::ranges::any_of(plan.key_values,
                             [](const AttentionKeyValuePlacement& block) {
                               return std::uint64_t{block.matrix_size} * 2 >
                                      std::uint64_t{exchange::MAX_TRANSFER_WORDS} * 4;
                             }),
         "a key/value block whose K and V together exceed one transfer");
  // For each head, a set of owner tiles as large as the head's block count means no tile holds two
  // key/value blocks of the same head.
  for (std::uint16_t head = 0; head < 16; ++head) {
    std::set<TileId> owners;
    std::size_t blocks = 0;
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      if (block.head == head) {
        owners.insert(block.tile);
        ++blocks;
      }
    }
    expect_eq(owners.size(), blocks, fmt::format("distinct owner tiles of head {}", head));
  }
}

// 12 queries in blocks of 12 give one task per head, hence 16 tasks. The 729 key rows in blocks of
// 13 must be split among blocks, but every head must still see all of them.
VESK_CHECK(short_queries_attend_to_a_long_key_value_sequence) {
  const FlashAttentionPlan plan =
      expect_ok(plan_flash_attention(config(1, 12, 729, 1152, 16, 12, 13, 1472, 0xa0000, 0xe8000)),
                "plan of 12 queries against 729 keys");
  expect_eq(plan.tasks.size(), std::size_t{16}, "tasks");
  for (const AttentionTaskPlacement& task : plan.tasks) {
    expect_eq(task.query_rows, std::uint16_t{12}, "query rows of every task");
    const auto scores = std::ranges::find_if(plan.schedule.allocations, [&](const Allocation& a) {
      return a.tensor == task.scores && a.tile == task.tile;
    });
    expect(scores != plan.schedule.allocations.end(),
           fmt::format("a scores allocation for the task on tile {}", task.tile));
    // The scores buffer must fit both a query-by-key-block score matrix and a
    // query-by-padded-head-dimension matrix of FP16 values. Either may be the larger, so the check
    // takes the maximum.
    const std::uint64_t needed =
        std::max(std::uint64_t{task.query_rows} * plan.key_block_columns * 2,
                 std::uint64_t{task.query_rows} * plan.padded_head_dimension * 2);
    expect(scores->size >= needed,
           fmt::format("scores of {} bytes to hold {} bytes", scores->size, needed));
  }
  for (std::uint16_t head = 0; head < 16; ++head) {
    std::uint64_t rows = 0;
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      rows += block.head == head ? block.key_rows : 0;
    }
    expect_eq(rows, std::uint64_t{729}, fmt::format("key rows of head {}", head));
  }
}

// With automatic query blocking, 8 batch entries × 16 heads make 128 pairs of 256 rows each.
// Twelve tasks per pair would need 1536 tiles, more than 1472. So at most 11 tasks fit per pair,
// which is 256 / 11 ≈ 23.3 rows, and the planner must not go below 23.
VESK_CHECK(automatic_query_blocking_never_oversubscribes_tiles) {
  const FlashAttentionPlan plan =
      expect_ok(plan_flash_attention(config(8, 0, 256, 1024, 16, 0, 0, 1472, 0xa0000, 0xe8000)),
                "plan of 8 batch entries with automatic blocking");
  expect(plan.tasks.size() <= 1472, fmt::format("at most 1472 tasks, found {}", plan.tasks.size()));
  expect(plan.query_block_rows >= 23,
         fmt::format("at least 23 query rows per task, found {}", plan.query_block_rows));
}

VESK_CHECK(attention_plan_shards_queries_and_bounds_exchange_blocks) {
  // Across three hidden sizes and three batch counts, the head dimension is hidden / 16 (48, 64 or
  // 72). The tasks number batch × 16 heads × 128 / 16 query blocks, such as 2 × 16 × 8 = 256. Each
  // key/value matrix must fit one transfer. Each batch and head pair must see exactly 128 query
  // rows and 128 key rows.
  for (const std::uint16_t hidden_size : {768, 1024, 1152}) {
    for (const std::uint16_t batch_size : {1, 2, 5}) {
      const std::string what = fmt::format("hidden {} batch {}", hidden_size, batch_size);
      const FlashAttentionPlan plan =
          expect_ok(plan_flash_attention(
                        config(batch_size, 0, 128, hidden_size, 16, 16, 0, 1472, 0xa0000, 0xe8000)),
                    what);
      // hidden_size / 16 is computed as int, so it is cast back to match the plan's 16-bit field.
      expect_eq(plan.head_dimension, static_cast<std::uint16_t>(hidden_size / 16),
                what + ": head dimension");
      expect_eq(plan.tasks.size(), std::size_t{batch_size} * 16 * 8, what + ": tasks");
      for (const AttentionKeyValuePlacement& block : plan.key_values) {
        expect(
            block.matrix_size <= exchange::MAX_TRANSFER_WORDS * 4,
            fmt::format("{}: K/V matrix of {} bytes within one transfer", what, block.matrix_size));
      }
      for (std::uint16_t batch = 0; batch < batch_size; ++batch) {
        for (std::uint16_t head = 0; head < 16; ++head) {
          std::uint64_t query_rows = 0;
          for (const AttentionTaskPlacement& task : plan.tasks) {
            query_rows += task.batch == batch && task.head == head ? task.query_rows : 0;
          }
          std::uint64_t key_rows = 0;
          for (const AttentionKeyValuePlacement& block : plan.key_values) {
            key_rows += block.batch == batch && block.head == head ? block.key_rows : 0;
          }
          const std::string pair = fmt::format("{}: batch {} head {}", what, batch, head);
          expect_eq(query_rows, std::uint64_t{128}, pair + " query rows");
          expect_eq(key_rows, std::uint64_t{128}, pair + " key rows");
        }
      }
      expect_lowers(plan.schedule, what + ": lowering");
    }
  }
}

// 729 rows in blocks of 48 need 16 blocks. Balanced, they become 9 blocks of 46 and 7 of 45, since
// 9 × 46 + 7 × 45 = 729. So exactly the sizes {45, 46} must appear for both queries and keys.
VESK_CHECK(uneven_partitions_select_specializations_from_planned_shapes) {
  const FlashAttentionPlan plan =
      expect_ok(plan_flash_attention(config(1, 729, 729, 1152, 16, 48, 48, 1472, 0xa0000, 0xe8000)),
                "plan of 729 rows in blocks of 48");
  std::set<std::uint16_t> query_rows;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    query_rows.insert(task.query_rows);
  }
  std::set<std::uint16_t> key_rows;
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    key_rows.insert(block.key_rows);
  }
  expect(query_rows == std::set<std::uint16_t>{45, 46}, "task query rows of {45, 46}");
  expect(key_rows == std::set<std::uint16_t>{45, 46}, "block key rows of {45, 46}");
  for (const Phase& phase : plan.schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute == nullptr) {
      continue;
    }
    for (const KernelCommand& command : compute->commands) {
      const std::string& operation = command.specialization.operation;
      if (!operation.starts_with("attention_softmax_")) {
        continue;
      }
      // A softmax command whose metadata says 46 rows must use the "large_query" or "large_key"
      // variant, and a command with 45 rows must not. So the kernel variant has to follow the
      // planned shape, not the block size.
      const bool large_query = metadata_u16(command, "query_rows") == 46;
      const bool large_key = metadata_u16(command, "key_rows") == 46;
      expect_eq(operation.find("large_query") != std::string::npos, large_query,
                operation + ": large query variant");
      expect_eq(operation.find("large_key") != std::string::npos, large_key,
                operation + ": large key variant");
    }
  }
}

VESK_CHECK(composed_attention_preserves_flattened_batch_row_order) {
  // Six shards of 8 rows on tiles 0–5 cover rows 0–47 with 64 columns. Each has its own tensor at
  // the same address on its own tile. With 2 batch entries of 24 rows, rows 0–23 are batch 0 and
  // rows 24–47 are batch 1.
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t i = 0; i < 6; ++i) {
    shards.push_back(shard(i, 8 * i, 8, 64, i, 0x90000));
  }
  Schedule schedule = checks::shard_schedule(shards, 64);
  const auto [plan, output] = compose_and_gather(
      schedule, shards, config(2, 0, 24, 64, 4, 8, 8, 64, 0xa0000, 0xe8000), "two batch entries");
  for (const std::uint16_t batch : {0, 1}) {
    expect(std::ranges::any_of(plan.tasks,
                               [&](const AttentionTaskPlacement& t) { return t.batch == batch; }),
           fmt::format("a task of batch {}", batch));
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> rows;
  for (const RowShardPlacement& s : output) {
    rows.emplace_back(s.row_start, s.rows);
  }
  // Sorting the (start, count) pairs by start lets the loop below check contiguity in one pass.
  std::ranges::sort(rows);
  std::uint32_t next_row = 0;
  // Each shard must begin exactly where the rows before it end. A gap or an overlap between shards
  // makes row_start differ from next_row.
  for (const auto& [row_start, count] : rows) {
    expect_eq(std::uint32_t{row_start}, next_row, "output shard start after the rows before it");
    next_row += count;
  }
  expect_eq(next_row, std::uint32_t{48}, "output rows of both batch entries");
  expect_ok(schedule.validate_allocations(), "validation");
  expect_lowers(schedule, "lowering");
}

VESK_CHECK(row_sharded_qkv_composes_into_static_attention_programs) {
  // Heights 6, 6 and 5 give starts 0, 6 and 12, 17 rows in all, so the shards are uneven. With 4
  // heads of 88 columns, each head is 22 columns wide.
  std::vector<RowShardPlacement> shards;
  std::uint16_t row_start = 0;
  for (const std::uint16_t height : {6, 6, 5}) {
    // The index is taken before the push, so shards get tiles and tensors 0, 1 and 2.
    const auto i = static_cast<std::uint16_t>(shards.size());
    shards.push_back(shard(i, row_start, height, 88, i, 0x90000));
    row_start += height;
  }
  Schedule schedule = checks::shard_schedule(shards, 32);
  const auto [plan, output] =
      compose_and_gather(schedule, shards, config(1, 0, 17, 88, 4, 0, 0, 32, 0xa0000, 0xe8000),
                         "17 rows on three shards");
  expect(plan.tasks.size() <= 32, fmt::format("at most 32 tasks, found {}", plan.tasks.size()));
  std::uint64_t query_rows = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    query_rows += task.query_rows;
  }
  // Every head attends over all 17 rows, so the tasks' query rows must sum to 17 × 4 = 68.
  expect_eq(query_rows, std::uint64_t{17 * 4}, "query rows over all heads");
  // No source shard has more than 6 rows. So at least one key/value block longer than 6 rows
  // proves that the planner gathered rows from more than one shard into a block.
  if (std::ranges::none_of(plan.key_values, [](const AttentionKeyValuePlacement& block) {
        return block.key_rows > 6;
      })) {
    fail("K/V blocks should be reassembled across source row shards");
  }
  std::uint64_t output_rows = 0;
  for (const RowShardPlacement& s : output) {
    output_rows += s.rows;
    expect_eq(s.columns, std::uint16_t{88}, "output shard columns");
  }
  expect_eq(output_rows, std::uint64_t{17}, "output rows");
  expect(has_command(schedule, "attention_pack_query_f16"), "a query pack command");
  // Heads of 22 columns start inside a 16-column panel, so their slices reach past the shard's
  // 88 columns: this schedule is lowered, not validated.
  expect_lowers(schedule, "lowering");
}

VESK_CHECK(attention_output_gather_splits_shards_across_exchange_passes) {
  // Two shards of 24 rows × 1152 columns cover 48 rows for 16 heads, with query blocks of 24.
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t i = 0; i < 2; ++i) {
    shards.push_back(shard(i, 24 * i, 24, 1152, i, 0x90000));
  }
  Schedule schedule = checks::shard_schedule(shards, 1472);
  const auto [plan, output] = compose_and_gather(
      schedule, shards, config(1, 0, 48, 1152, 16, 24, 0, 1472, 0xa0000, 0xe8000),
      "48 rows over 16 heads");
  for (const RowShardPlacement& s : output) {
    // A 24-row output shard of 1152 FP16 columns is 55,296 bytes. The check requires every output
    // shard to exceed the exchange window, so the gather cannot move one in a single pass.
    expect(std::uint64_t{s.rows} * s.columns * 2 > exchange::EXCHANGE_WINDOW_BYTES,
           fmt::format("output shard of {} rows larger than the exchange window", s.rows));
  }
  // Each compute phase that unpacks heads is one gather pass, so more than one such phase shows
  // that the gather was split.
  std::size_t unpack_phases = 0;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute != nullptr &&
        std::ranges::any_of(compute->commands, [](const KernelCommand& command) {
          return command.specialization.operation == "attention_unpack_head_f16";
        })) {
      ++unpack_phases;
    }
  }
  expect(unpack_phases > 1, fmt::format("more than one gather pass, found {}", unpack_phases));
  // The window end is computed in 64 bits so that base plus size cannot wrap, and every staging
  // allocation must end at or below it.
  const std::uint64_t window_end =
      std::uint64_t{exchange::EXCHANGE_WINDOW_BASE} + exchange::EXCHANGE_WINDOW_BYTES;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_staging()) {
      expect(std::uint64_t{allocation.address} + allocation.size <= window_end,
             fmt::format("staging within the exchange window: {}", debug_string(allocation)));
    }
  }
  expect_lowers(schedule, "lowering");
}

VESK_CHECK(attention_relocation_respects_live_allocations_in_every_arena) {
  // A single 8 × 64 input of 1024 bytes sits at 0x6c000, live for the whole run. The first arena
  // begins at that same address, so the composition must place around the live input and may spill
  // into the second arena, [0x80000, 0x88000). Only validation and dataflow are checked here, not
  // lowering.
  const std::vector<RowShardPlacement> shards{shard(0, 0, 8, 64, 0, 0x6c000)};
  Schedule schedule = checks::shard_schedule(shards, 16);
  const std::vector<MemoryArena> arenas{{0x6c000, 0x80000}, {0x80000, 0x88000}};
  expect_ok(append_flash_attention_from_a16_qkv_in_arenas(
                schedule, shards, shards, shards,
                config(1, 0, 8, 64, 1, 8, 8, 16, 0x6c000, 0x88000), arenas),
            "composition into two arenas");
  expect_ok(schedule.validate_allocations(), "validation");
  expect_ok(schedule.check_dataflow(), "dataflow");
}

}  // namespace vesk::compiler::attention::tests
