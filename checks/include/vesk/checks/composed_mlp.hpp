// The MLP that the composed-MLP check plans and the MLP benchmark measures: F32 layers of a
// 512-row batch and width 2048 on the whole 1472-tile board, 64-wide blocks, the row block of the
// shape's cheapest row partition and the data range [0xA0000, 0xE8000) on every tile.
#pragma once

#include <cstdint>
#include <optional>

#include "vesk/compiler/mlp/blocked_mlp.hpp"

namespace vesk::compiler::mlp::tests {

// None when the shape has no row-block choice.
std::optional<BlockedMlpConfig> composed_mlp_config(std::uint16_t layers);

}  // namespace vesk::compiler::mlp::tests
