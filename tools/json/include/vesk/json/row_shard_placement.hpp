// JSON form of a row shard of a row-sharded FP16 matrix, shared by every row-sharded planner's
// calls.
#pragma once

#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

template <>
struct RecordFields<compiler::rowwise::RowShardPlacement> {
  using R = compiler::rowwise::RowShardPlacement;
  static constexpr std::tuple fields{
      Field{"tile", &R::tile},     Field{"row_start", &R::row_start},
      Field{"rows", &R::rows},     Field{"columns", &R::columns},
      Field{"tensor", &R::tensor}, Field{"address", &R::address},
  };
};

}  // namespace vesk::json
