/*
 * Answers, for each GEMM element-type variant, the byte width of inputs, weights and outputs, the
 * FP8 scales it carries, the kernel name to emit and a debug string. Every query switches on the
 * kind, while the kernel name is looked up by the variant's alternative index. The table rows must
 * therefore follow the alternative order F16, F16 with FP8 weights, FP8, F32.
 */
#include "vesk/compiler/gemm/gemm_data_type.hpp"

#include <fmt/format.h>

namespace vesk::compiler {

std::uint32_t GemmDataType::input_element_bytes() const {
  switch (kind()) {
    case Kind::F16:
    // Only the weights are 8-bit here; the left operand stays 16-bit.
    case Kind::F16F8Weights:
      return 2;
    case Kind::F8F143:
      return 1;
    case Kind::F32:
      return 4;
  }
  return 0;
}

std::uint32_t GemmDataType::output_element_bytes() const {
  switch (kind()) {
    case Kind::F16:
    case Kind::F16F8Weights:
    // FP8 inputs still produce 16-bit outputs.
    case Kind::F8F143:
      return 2;
    case Kind::F32:
      return 4;
  }
  return 0;
}

std::uint32_t GemmDataType::element_bytes() const {
  return output_element_bytes();
}

std::uint32_t GemmDataType::weight_element_bytes() const {
  switch (kind()) {
    case Kind::F16:
      return 2;
    case Kind::F16F8Weights:
    case Kind::F8F143:
      return 1;
    case Kind::F32:
      return 4;
  }
  return 0;
}

bool GemmDataType::expands_weights() const {
  return kind() == Kind::F16F8Weights;
}

// F16 and F32 carry no scale and return 0, which reads the same as a zero scale.
std::int8_t GemmDataType::weight_scale() const {
  if (const auto* weights = std::get_if<F16F8Weights>(&value)) {
    return weights->scale;
  }
  if (const auto* native = std::get_if<F8F143>(&value)) {
    return native->weight_scale;
  }
  return 0;
}

std::optional<std::int8_t> GemmDataType::input_scale() const {
  if (const auto* native = std::get_if<F8F143>(&value)) {
    return native->input_scale;
  }
  return std::nullopt;
}

std::optional<std::int16_t> GemmDataType::product_scale() const {
  // An input scale of -3 and a weight scale of 5 give a product scale of 2; the extreme -128 +
  // -128 = -256 still fits.
  if (const auto* native = std::get_if<F8F143>(&value)) {
    // Two 8-bit values cannot overflow a 16-bit sum.
    return static_cast<std::int16_t>(native->input_scale + native->weight_scale);
  }
  return std::nullopt;
}

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // Indexed by [family][initialize ? 0 : 1][small_rows ? 0 : 1].
  static constexpr std::string_view names[4][2][2] = {
      {{"gemm_f16_init_small_rows", "gemm_f16_init_large_rows"},
       {"gemm_f16_accumulate_small_rows", "gemm_f16_accumulate_large_rows"}},
      {{"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows"},
       {"gemm_f16_f8w_accumulate_small_rows", "gemm_f16_f8w_accumulate_large_rows"}},
      {{"gemm_f8_init_small_rows", "gemm_f8_init_large_rows"},
       {"gemm_f8_accumulate_small_rows", "gemm_f8_accumulate_large_rows"}},
      {{"gemm_f32_init_small_rows", "gemm_f32_init_large_rows"},
       {"gemm_f32_accumulate_small_rows", "gemm_f32_accumulate_large_rows"}},
  };
  // For example, an accumulating FP8 kernel over large rows reads names[2][1][1],
  // "gemm_f8_accumulate_large_rows".
  return names[value.index()][initialize ? 0 : 1][small_rows ? 0 : 1];
}

std::string debug_string(const GemmDataType& data_type) {
  switch (data_type.kind()) {
    case GemmDataType::Kind::F16:
      return "F16";
    case GemmDataType::Kind::F16F8Weights:
      return fmt::format("F16F8Weights {{ scale: {} }}", data_type.weight_scale());
    case GemmDataType::Kind::F8F143:
      // input_scale always holds a value for this kind, so the dereference is defined.
      return fmt::format("F8F143 {{ input_scale: {}, weight_scale: {} }}", *data_type.input_scale(),
                         data_type.weight_scale());
    case GemmDataType::Kind::F32:
      return "F32";
  }
  return {};
}

}  // namespace vesk::compiler
