// JSON form of the graph compiler's options.
#pragma once

#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/memory.hpp"

namespace vesk::json {

// All four fields are required, none being marked Presence::Optional; memory.hpp is included so
// the memory records are in scope for data_arenas.
template <>
struct RecordFields<compiler::CompilerOptions> {
  using R = compiler::CompilerOptions;
  static constexpr std::tuple fields{
      Field{"tile_count", &R::tile_count},
      Field{"exchange_base", &R::exchange_base},
      Field{"exchange_limit", &R::exchange_limit},
      Field{"data_arenas", &R::data_arenas},
  };
};

}  // namespace vesk::json
