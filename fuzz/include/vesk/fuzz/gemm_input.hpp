// Decoding of the GEMM precision that the GEMM and MLP fuzz targets share: every variant with
// arbitrary scales, so that out-of-range product scales are reached as often as valid ones.
#pragma once

#include <cstdint>

#include "vesk/compiler/gemm/gemm_data_type.hpp"
#include "vesk/fuzz/input.hpp"

namespace vesk::fuzz {

inline compiler::GemmDataType gemm_data_type(Input& input) {
  using compiler::GemmDataType;
  switch (input.in<int>(0, 3)) {
    case 0:
      return GemmDataType::f16();
    case 1:
      return GemmDataType::f16_f8_weights(input.any<std::int8_t>());
    case 2:
      return GemmDataType::f8_f143(input.any<std::int8_t>(), input.any<std::int8_t>());
    default:
      return GemmDataType::f32();
  }
}

}  // namespace vesk::fuzz
