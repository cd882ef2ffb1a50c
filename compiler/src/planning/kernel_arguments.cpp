/*
 * Packs row-reblocking parameters into 32-bit kernel argument words, and gives a graph error for
 * values too large for their fields.
 */
#include "vesk/compiler/planning/kernel_arguments.hpp"

#include <fmt/format.h>

namespace vesk::compiler::planning {

Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second) {
  // Both values must stay below REBLOCK_ROW_LIMIT so each fits its field before the two fields are
  // ORed together.
  if (first >= REBLOCK_ROW_LIMIT || second >= REBLOCK_ROW_LIMIT) {
    return std::unexpected(CompileError::graph(fmt::format(
        "row reblocking supports per-shard dimensions and offsets below {}", REBLOCK_ROW_LIMIT)));
  }
  return ReblockRowPairWord::FIRST.place(first) | ReblockRowPairWord::SECOND.place(second);
}

Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale) {
  if (copy_rows >= REBLOCK_ROW_LIMIT) {
    return std::unexpected(CompileError::graph(
        fmt::format("row reblocking supports copy counts below {}", REBLOCK_ROW_LIMIT)));
  }
  // Columns are counted in panels of 32 when an input scale is given and of 16 otherwise. So 96
  // columns with a scale give 3 panels, and 40 columns are rejected either way.
  const std::uint32_t group = input_scale ? 32 : 16;
  if (columns == 0 || columns % group != 0) {
    return std::unexpected(
        CompileError::graph(fmt::format("A16 reblocking requires columns divisible by {}", group)));
  }
  // The scale's two's-complement bits, cut to the field: a negative scale keeps its low six bits.
  const std::uint32_t scale_bits = input_scale ? static_cast<std::uint8_t>(*input_scale) : 0;
  return A16ReblockCountWord::COPY_ROWS.place(copy_rows) |
         A16ReblockCountWord::SCALE.place(scale_bits) |
         A16ReblockCountWord::PANELS.place(columns / group);
}

}  // namespace vesk::compiler::planning
