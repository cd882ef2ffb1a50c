// The floor the lowering benchmarks measure against: a deep copy of lowered tile programs. The
// programs share one instruction stream per tile, so a plain copy would only bump reference
// counts; each exchange step here gets its own list, as programs without sharing would hold them.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "vesk/compiler/lowering/tile_program.hpp"

namespace vesk::bench {

inline void unshare_streams(std::vector<compiler::LoweredTileProgram>& programs) {
  for (compiler::LoweredTileProgram& program : programs) {
    for (auto& step : program.steps) {
      if (auto* exchange_step = std::get_if<compiler::ExchangeStep>(&step)) {
        exchange_step->row.words =
            std::make_shared<const std::vector<std::uint32_t>>(*exchange_step->row);
      }
    }
  }
}

}  // namespace vesk::bench
