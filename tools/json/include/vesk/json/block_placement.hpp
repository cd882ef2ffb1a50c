// JSON form of `BlockPlacement`, the record by which the blocked planners name where each block
// of a matrix lives; shared by every area whose calls take or return blocks.
#pragma once

#include "vesk/compiler/gemm/block_placement.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

template <>
struct RecordFields<compiler::BlockPlacement> {
  using R = compiler::BlockPlacement;
  static constexpr std::tuple fields{
      Field{"tensor", &R::tensor},
      Field{"tile", &R::tile},
      Field{"address", &R::address},
      Field{"block_row", &R::block_row},
      Field{"block_column", &R::block_column},
      Field{"row_start", &R::row_start},
      Field{"rows", &R::rows},
      Field{"column_start", &R::column_start},
      Field{"columns", &R::columns},
  };
};

}  // namespace vesk::json
