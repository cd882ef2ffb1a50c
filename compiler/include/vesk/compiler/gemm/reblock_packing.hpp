// Packed argument words of the row-reblocking kernels, which copy row records between A16 or C16
// matrices of different heights: each word carries small row counts and offsets in fixed fields.
#pragma once

#include <cstdint>

#include "vesk/compiler/compile_error.hpp"

namespace vesk::compiler {

// Every row dimension or offset in a packed row pair lies below this.
inline constexpr std::uint32_t REBLOCK_ROW_LIMIT = 1024;

// `first` | (`second` << 10): two per-shard row dimensions or offsets in one word.
// Errors: either value at or above 1024 gives
// "row reblocking supports per-shard dimensions and offsets below 1024".
Result<std::uint32_t> pack_reblock_row_pair(std::uint16_t first, std::uint16_t second);

}  // namespace vesk::compiler
