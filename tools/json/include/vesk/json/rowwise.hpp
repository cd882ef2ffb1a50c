// JSON form of the row-wise records: the layer-norm configurations and the plan and append
// results (row-shard placements have their own header, shared with the other row-sharded calls).
#pragma once

#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/row_shard_placement.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::json {

// The config gives the matrix size, the row block, the tile count and the data window between
// data_base and data_limit with epsilon_bits; all seven fields are required.
template <>
struct RecordFields<compiler::rowwise::AffineLayerNormConfig> {
  using R = compiler::rowwise::AffineLayerNormConfig;
  static constexpr std::tuple fields{
      Field{"rows", &R::rows},
      Field{"columns", &R::columns},
      Field{"row_block_dimension", &R::row_block_dimension},
      Field{"tile_count", &R::tile_count},
      Field{"data_base", &R::data_base},
      Field{"data_limit", &R::data_limit},
      Field{"epsilon_bits", &R::epsilon_bits},
  };
};

// The append form carries only the data window and epsilon_bits, the sizes and tile count being
// absent from this record.
template <>
struct RecordFields<compiler::rowwise::AppendAffineLayerNormConfig> {
  using R = compiler::rowwise::AppendAffineLayerNormConfig;
  static constexpr std::tuple fields{
      Field{"data_base", &R::data_base},
      Field{"data_limit", &R::data_limit},
      Field{"epsilon_bits", &R::epsilon_bits},
  };
};

// A plan is its schedule with the input, affine and output it places; all four are required.
template <>
struct RecordFields<compiler::rowwise::AffineLayerNormPlan> {
  using R = compiler::rowwise::AffineLayerNormPlan;
  static constexpr std::tuple fields{
      Field{"schedule", &R::schedule},
      Field{"input", &R::input},
      Field{"affine", &R::affine},
      Field{"output", &R::output},
  };
};

// An appended layer norm has no schedule field, only affine and output.
template <>
struct RecordFields<compiler::rowwise::AppendedAffineLayerNorm> {
  using R = compiler::rowwise::AppendedAffineLayerNorm;
  static constexpr std::tuple fields{Field{"affine", &R::affine}, Field{"output", &R::output}};
};

}  // namespace vesk::json
