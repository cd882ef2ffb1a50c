/*
 * Packs row-reblocking parameters into single 32-bit kernel arguments, rejecting values that do
 * not fit their fields.
 */
#include "vesk/compiler/gemm/reblock_packing.hpp"

#include <fmt/format.h>

namespace vesk::compiler {

Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second) {
  if (first >= REBLOCK_ROW_LIMIT || second >= REBLOCK_ROW_LIMIT) {
    return std::unexpected(CompileError::graph(fmt::format(
        "row reblocking supports per-shard dimensions and offsets below {}", REBLOCK_ROW_LIMIT)));
  }
  // first fills the low ten bits and second starts at bit 10: first 3 and second 5 pack to 3 |
  // 5120 = 5123.
  return std::uint32_t{first} | (std::uint32_t{second} << 10);
}

Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale) {
  if (copy_rows >= REBLOCK_ROW_LIMIT) {
    return std::unexpected(CompileError::graph(
        fmt::format("row reblocking supports copy counts below {}", REBLOCK_ROW_LIMIT)));
  }
  const std::uint32_t group = input_scale ? 32 : 16;
  if (columns == 0 || columns % group != 0) {
    return std::unexpected(
        CompileError::graph(fmt::format("A16 reblocking requires columns divisible by {}", group)));
  }
  const std::uint32_t scale_bits =
      input_scale ? static_cast<std::uint8_t>(*input_scale) & 0x3Fu : 0;
  // For example, copy_rows 4, no scale and 64 columns give 4 | (4 << 16) = 262148.
  return std::uint32_t{copy_rows} | scale_bits << 10 | (columns / group) << 16;
}

}  // namespace vesk::compiler
