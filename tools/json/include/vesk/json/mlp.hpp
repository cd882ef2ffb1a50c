// JSON form of the blocked MLP planner's configuration and plan.
#pragma once

#include "vesk/compiler/mlp/blocked_mlp.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/gemm.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::json {

// All ten configuration fields are required; data_type follows the GEMM data-type form of
// gemm.hpp, included above.
template <>
struct RecordFields<compiler::mlp::BlockedMlpConfig> {
  using R = compiler::mlp::BlockedMlpConfig;
  static constexpr std::tuple fields{
      Field{"batch", &R::batch},
      Field{"width", &R::width},
      Field{"layers", &R::layers},
      Field{"block_dimension", &R::block_dimension},
      Field{"inner_block_dimension", &R::inner_block_dimension},
      Field{"row_block_dimension", &R::row_block_dimension},
      Field{"tile_count", &R::tile_count},
      Field{"data_base", &R::data_base},
      Field{"data_limit", &R::data_limit},
      Field{"data_type", &R::data_type},
  };
};

// A plan is its schedule from schedule.hpp together with the input, weights and output it places;
// all four fields are required.
template <>
struct RecordFields<compiler::mlp::BlockedMlpPlan> {
  using R = compiler::mlp::BlockedMlpPlan;
  static constexpr std::tuple fields{
      Field{"schedule", &R::schedule},
      Field{"input", &R::input},
      Field{"weights", &R::weights},
      Field{"output", &R::output},
  };
};

}  // namespace vesk::json
