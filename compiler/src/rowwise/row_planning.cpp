/*
 * Computes the byte size of an FP16 matrix in 32 bits and fails with a Memory error, labelled by
 * the caller's text, on overflow.
 */
#include "row_planning.hpp"

#include <fmt/format.h>

#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::rowwise {

Result<std::uint32_t> f16_matrix_bytes(std::uint32_t rows, std::uint32_t columns,
                                       std::string_view what) {
  const auto elements = checked_mul(rows, columns);
  // For example, 65536 × 32768 elements still fit 32 bits, but doubling that to bytes does not.
  const auto bytes = elements ? checked_mul(*elements, std::uint32_t{2}) : std::nullopt;
  if (!bytes) {
    return std::unexpected(CompileError::memory(fmt::format("{} size overflow", what)));
  }
  return *bytes;
}

}  // namespace vesk::compiler::rowwise
