// The precision family of one blocked GEMM: the element size of each operand, the signed scales
// forwarded to the kernels, whether FP8 weights are widened on the tile before the multiply, and
// the name of the GEMM kernel launched for each block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::compiler {

struct GemmDataType {
  // FP16 left, right and output.
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // FP16 left and output; weights stored as FP8 and widened to FP16 on the compute tile.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  // Native FP8 ("f143") left and right operands, FP16 output.
  struct F8F143 {
    std::int8_t input_scale = 0;
    std::int8_t weight_scale = 0;
    bool operator==(const F8F143&) const = default;
  };
  // FP32 left, right and output.
  struct F32 {
    bool operator==(const F32&) const = default;
  };

  // The variant's position in `value`, for switches that must name every variant.
  enum class Kind : std::uint8_t { F16, F16F8Weights, F8F143, F32 };

  std::variant<F16, F16F8Weights, F8F143, F32> value;

  static constexpr GemmDataType f16() { return {F16{}}; }
  static constexpr GemmDataType f16_f8_weights(std::int8_t scale) { return {F16F8Weights{scale}}; }
  static constexpr GemmDataType f8_f143(std::int8_t input_scale, std::int8_t weight_scale) {
    return {F8F143{input_scale, weight_scale}};
  }
  static constexpr GemmDataType f32() { return {F32{}}; }

  constexpr Kind kind() const { return static_cast<Kind>(value.index()); }

  // Bytes per element of the left operand: 2, 2, 1, 4 for F16, F16F8Weights, F8F143, F32.
  std::uint32_t input_element_bytes() const;
  // Bytes per element of the output: 2, 2, 2, 4.
  std::uint32_t output_element_bytes() const;
  // The output element size; the size of activations passed between chained layers.
  std::uint32_t element_bytes() const;
  // Bytes per element of the right operand as stored in tile memory: 2, 1, 1, 4.
  std::uint32_t weight_element_bytes() const;
  // True for F16F8Weights only: weight blocks are widened to FP16 before each multiply.
  bool expands_weights() const;
  // `scale` of F16F8Weights, `weight_scale` of F8F143, 0 otherwise.
  std::int8_t weight_scale() const;
  // `input_scale` of F8F143; none otherwise.
  std::optional<std::int8_t> input_scale() const;
  // `input_scale + weight_scale` of F8F143 (no range check); none otherwise.
  std::optional<std::int16_t> product_scale() const;
  // "gemm_{f16|f16_f8w|f8|f32}_{init|accumulate}_{small_rows|large_rows}".
  std::string_view kernel_operation(bool initialize, bool small_rows) const;

  bool operator==(const GemmDataType&) const = default;
};

// "F16", "F16F8Weights { scale: -7 }", "F8F143 { input_scale: -7, weight_scale: 3 }", "F32",
// for check failures.
std::string debug_string(const GemmDataType& data_type);

}  // namespace vesk::compiler
