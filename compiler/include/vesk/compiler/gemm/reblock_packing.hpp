// Packed argument words of the row-reblocking kernels, which copy row records between A16 or C16
// matrices of different heights: each word carries small row counts and offsets in fixed fields.
#pragma once

#include <cstdint>
#include <optional>

#include "vesk/compiler/compile_error.hpp"

namespace vesk::compiler {

// Every row dimension or offset in a packed row pair lies below this.
inline constexpr std::uint32_t REBLOCK_ROW_LIMIT = 1024;

// `first` | (`second` << 10): two per-shard row dimensions or offsets in one word.
// Errors: either value at or above 1024 gives
// "row reblocking supports per-shard dimensions and offsets below 1024".
Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second);

// `copy_rows` | ((input_scale & 0x3F, or 0 without a scale) << 10) | ((columns / group) << 16),
// the group being 32 columns when an input scale is given (A16 rows quantised into 32-column FP8
// panels) and 16 otherwise: the row count, the six-bit scale and the panel count of one copy.
// Errors: "row reblocking supports copy counts below 1024" for copy_rows at or above 1024, then
// "A16 reblocking requires columns divisible by {group}" when columns is 0 or not a multiple.
Result<std::uint32_t> pack_a16_reblock_count(std::uint16_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale);

}  // namespace vesk::compiler
