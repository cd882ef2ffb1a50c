// What the attention planner and its row-shard composition share beyond the planning toolkit:
// the limits they plan against and the byte sizes of one task's tensors (laid out by cursor in the
// plan, placed again in free space by the relocation).
#pragma once

#include <cstdint>
#include <optional>

#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/torv_memory_map.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::attention::detail {

inline constexpr std::uint32_t WINDOW_BASE = exchange::EXCHANGE_WINDOW_BASE;
inline constexpr std::uint32_t WINDOW_BYTES = exchange::EXCHANGE_WINDOW_BYTES;
inline constexpr std::uint32_t WINDOW_LIMIT = exchange::EXCHANGE_WINDOW_LIMIT;
// The largest single transfer: one key or value block, or one packed head slice.
inline constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
// Every task's score scratch starts at the base of the interleaved region.
inline constexpr MemoryArena SCRATCH_ARENA{vesk_package::TORV_INTERLEAVED_MEMORY_BASE,
                                           vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT};
// Of every cursor allocation and every kernel operand: the kernels' operand alignment.
inline constexpr std::uint32_t ALIGNMENT = planning::KERNEL_ALIGNMENT;

struct TaskBytes {
  std::uint32_t query = 0;        // q·p·2
  std::uint32_t accumulator = 0;  // q·(d·4 + 8): FP32 rows plus per-row statistics
  std::uint32_t scores = 0;       // q·max(c, p)·2
  std::uint32_t weights = 0;      // q·(c·2 + 8): FP16 weights plus per-row statistics
  std::uint32_t output = 0;       // q·d·2
};

// Empty when a size passes 32 bits; the inputs are 16-bit, so the 64-bit products never wrap.
inline std::optional<TaskBytes> task_bytes(std::uint64_t query_rows, std::uint64_t head_dimension,
                                           std::uint64_t padded_head_dimension,
                                           std::uint64_t key_block_columns) {
  const auto query = checked_cast<std::uint32_t>(query_rows * padded_head_dimension * 2);
  const auto accumulator = checked_cast<std::uint32_t>(query_rows * (head_dimension * 4 + 8));
  const auto scores = checked_cast<std::uint32_t>(
      attention_scratch_bytes(query_rows, key_block_columns, padded_head_dimension));
  const auto weights = checked_cast<std::uint32_t>(query_rows * (key_block_columns * 2 + 8));
  const auto output = checked_cast<std::uint32_t>(query_rows * head_dimension * 2);
  if (!query || !accumulator || !scores || !weights || !output) {
    return std::nullopt;
  }
  return TaskBytes{*query, *accumulator, *scores, *weights, *output};
}

}  // namespace vesk::compiler::attention::detail
