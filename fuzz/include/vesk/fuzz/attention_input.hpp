// Attention configurations for the fuzz targets: the widths, head counts, sequence lengths and
// block sizes of the transformer layers the planner is built for, most of the time, and now and
// then anything a caller could pass.
#pragma once

#include <algorithm>
#include <cstdint>

#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/fuzz/input.hpp"

namespace vesk::fuzz {

// `full`: the layers' own sizes, up to a thousand rows and 1472 tiles; otherwise small ones (up
// to 128 rows and 64 tiles) that plan in a fraction of a millisecond.
inline compiler::attention::FlashAttentionConfig attention_config(Input& input, bool full) {
  compiler::attention::FlashAttentionConfig config;
  if (full) {
    config.batch_size = input.pick<std::uint16_t>({1, 1, 2, 5, 8}, 0, 16);
    config.query_sequence_length = input.pick<std::uint16_t>({0, 0, 0, 12}, 0, 1100);
    config.sequence_length =
        input.pick<std::uint16_t>({8, 17, 24, 48, 128, 256, 729, 1024}, 0, 1100);
    config.hidden_size = input.pick<std::uint16_t>({64, 88, 768, 1024, 1152}, 0, 2048);
    config.attention_heads = input.pick<std::uint16_t>({1, 4, 16}, 0, 32);
    config.query_block_rows = input.pick<std::uint16_t>({0, 0, 8, 12, 16, 24, 48}, 0, 1100);
    config.key_block_rows = input.pick<std::uint16_t>({0, 0, 8, 13, 48, 92}, 0, 1100);
    config.tile_count = input.pick<std::uint16_t>({16, 32, 64, 256, 1472}, 0, 1472);
  } else {
    config.batch_size = input.pick<std::uint16_t>({1, 1, 2}, 0, 4);
    config.query_sequence_length = input.pick<std::uint16_t>({0, 0, 0, 12}, 0, 128);
    config.sequence_length = input.pick<std::uint16_t>({8, 17, 24, 48}, 0, 128);
    config.hidden_size = input.pick<std::uint16_t>({64, 88, 128, 256}, 0, 512);
    config.attention_heads = input.pick<std::uint16_t>({1, 2, 4}, 0, 8);
    config.query_block_rows = input.pick<std::uint16_t>({0, 0, 8, 12, 16}, 0, 128);
    config.key_block_rows = input.pick<std::uint16_t>({0, 0, 8, 13}, 0, 128);
    config.tile_count = input.pick<std::uint16_t>({4, 16, 32, 64}, 0, 64);
  }
  const compiler::MemoryArena range =
      input.flag() ? compiler::MemoryArena{0xa0000, 0xe8000} : input.data_range();
  config.data_base = range.base;
  config.data_limit = range.limit;
  return config;
}

// Whether planning `config` stays quick enough to keep the exec rate useful. The planner emits
// commands for every (task, key block) pair of a head: at most min(tiles, query blocks) tasks,
// each meeting ⌈length / key block rows⌉ blocks (an automatic key block has at least 16 rows in
// practice). Beyond 1024 such pairs for a full-size configuration, 256 for a small one, or 2^22
// (query row, key row) pairs, the configuration is skipped, not planned: the plans of more pairs
// took nearly half of a grown corpus's time.
inline bool within_work_bound(const compiler::attention::FlashAttentionConfig& config, bool full) {
  const std::uint64_t query_rows =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  const std::uint64_t heads = std::uint64_t{config.batch_size} * config.attention_heads;
  const std::uint64_t query_block = config.query_block_rows == 0 ? 1 : config.query_block_rows;
  const std::uint64_t key_block = config.key_block_rows == 0 ? 16 : config.key_block_rows;
  const std::uint64_t tasks = std::min<std::uint64_t>(
      config.tile_count, heads * ((query_rows + query_block - 1) / query_block));
  const std::uint64_t blocks = (config.sequence_length + key_block - 1) / key_block;
  return tasks * blocks <= (full ? 1024U : 256U) &&
         heads * query_rows * config.sequence_length <= (1u << 22);
}

}  // namespace vesk::fuzz
