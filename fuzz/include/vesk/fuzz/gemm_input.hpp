// What the GEMM, GEMM composition and MLP fuzz targets share: the decoding of the GEMM
// precision (every variant with arbitrary scales, so that out-of-range product scales are reached
// as often as valid ones) and the kernel count by which they skip plans too large to fuzz.
#pragma once

#include <cstdint>

#include "vesk/compiler/gemm/blocked_gemm.hpp"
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

// The kernels a GEMM plan emits, one per (row block, column block, inner block), by which the
// GEMM and MLP targets skip the plans too large to keep the exec rate useful. A zero block
// counts as one: the planner refuses it before emitting anything.
inline std::uint64_t gemm_kernels(std::uint64_t rows, std::uint64_t row_block,
                                  std::uint64_t columns, std::uint64_t block, std::uint64_t inner,
                                  std::uint64_t inner_block) {
  const auto blocks = [](std::uint64_t total, std::uint64_t width) {
    return width == 0 ? 1 : (total + width - 1) / width;
  };
  return blocks(rows, row_block) * blocks(columns, block) * blocks(inner, inner_block);
}

// Whether a GEMM configuration emits more than 1024 kernels. The GEMM and GEMM composition
// targets skip those: in their grown corpora, such plans took from a fifth to over a quarter of
// the time.
inline bool too_many_kernels(const compiler::BlockedGemmConfig& config) {
  return gemm_kernels(config.rows, config.row_block_dimension, config.columns,
                      config.block_dimension, config.inner_dimension,
                      config.inner_block_dimension) > 1024;
}

}  // namespace vesk::fuzz
