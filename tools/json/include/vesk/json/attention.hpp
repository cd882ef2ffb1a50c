// JSON form of the flash-attention records: the configuration, task and key/value placements,
// whole plans, and the pack kinds of the row-shard composition.
#pragma once

#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/row_shard_placement.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::json {

// These pairs give the exact strings that the generic enum codec writes and accepts. Reading any
// other string, or a non-string, fails with a message listing Query, Key, Value in this order.
template <>
struct EnumNames<compiler::attention::AttentionPackKind> {
  using K = compiler::attention::AttentionPackKind;
  static constexpr std::array values{
      std::pair{K::Query, std::string_view("Query")},
      std::pair{K::Key, std::string_view("Key")},
      std::pair{K::Value, std::string_view("Value")},
  };
};

// None of the fields is marked Optional, so a config read from JSON must supply all ten keys. A
// key not listed here is rejected by `ObjectReader::finish`.
template <>
struct RecordFields<compiler::attention::FlashAttentionConfig> {
  using R = compiler::attention::FlashAttentionConfig;
  // The tuple order is both the order in which keys are written and the order in which fields are
  // read. A read error therefore reports the first faulty field in this order.
  static constexpr std::tuple fields{
      Field{"batch_size", &R::batch_size},
      Field{"query_sequence_length", &R::query_sequence_length},
      Field{"sequence_length", &R::sequence_length},
      Field{"hidden_size", &R::hidden_size},
      Field{"attention_heads", &R::attention_heads},
      Field{"query_block_rows", &R::query_block_rows},
      Field{"key_block_rows", &R::key_block_rows},
      Field{"tile_count", &R::tile_count},
      Field{"data_base", &R::data_base},
      Field{"data_limit", &R::data_limit},
  };
};

template <>
struct RecordFields<compiler::attention::AttentionTaskPlacement> {
  using R = compiler::attention::AttentionTaskPlacement;
  // All fifteen keys are required. Each tensor field and its address field are separate keys, and
  // each is read by the codec of its own member type.
  static constexpr std::tuple fields{
      Field{"batch", &R::batch},
      Field{"head", &R::head},
      Field{"query_row_start", &R::query_row_start},
      Field{"query_rows", &R::query_rows},
      Field{"tile", &R::tile},
      Field{"query", &R::query},
      Field{"accumulator", &R::accumulator},
      Field{"scores", &R::scores},
      Field{"weights", &R::weights},
      Field{"output", &R::output},
      Field{"query_address", &R::query_address},
      Field{"accumulator_address", &R::accumulator_address},
      Field{"scores_address", &R::scores_address},
      Field{"weights_address", &R::weights_address},
      Field{"output_address", &R::output_address},
  };
};

template <>
struct RecordFields<compiler::attention::AttentionKeyValuePlacement> {
  using R = compiler::attention::AttentionKeyValuePlacement;
  // All ten keys are required. A missing one fails at its full path, for example a path ending in
  // `key_values[2].key_address`.
  static constexpr std::tuple fields{
      Field{"batch", &R::batch},
      Field{"head", &R::head},
      Field{"key_row_start", &R::key_row_start},
      Field{"key_rows", &R::key_rows},
      Field{"tile", &R::tile},
      Field{"key_tensor", &R::key_tensor},
      Field{"value_tensor", &R::value_tensor},
      Field{"key_address", &R::key_address},
      Field{"value_address", &R::value_address},
      Field{"matrix_size", &R::matrix_size},
  };
};

// The nested fields are read and written by the codecs of their member types, which come from the
// headers included above. Reading a plan therefore recurses, with each error path extended by
// field name and index.
template <>
struct RecordFields<compiler::attention::FlashAttentionPlan> {
  using R = compiler::attention::FlashAttentionPlan;
  // `query_block_rows` and `key_block_rows` appear in both the config and the plan, and each
  // record reads its own copy.
  static constexpr std::tuple fields{
      Field{"schedule", &R::schedule},
      Field{"tasks", &R::tasks},
      Field{"key_values", &R::key_values},
      Field{"head_dimension", &R::head_dimension},
      Field{"padded_head_dimension", &R::padded_head_dimension},
      Field{"query_block_rows", &R::query_block_rows},
      Field{"key_block_rows", &R::key_block_rows},
      Field{"key_block_columns", &R::key_block_columns},
  };
};

}  // namespace vesk::json
