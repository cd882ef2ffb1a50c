// Packed argument words of the planners' kernels: small row counts, offsets, scales and panel
// counts that share one 32-bit argument. Each word's fields are declared once as `BitField`s and
// proven disjoint, and every packing goes through them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/support/bit_field.hpp"

namespace vesk::compiler::planning {

// Two per-shard row dimensions or offsets of the row-reblocking kernels.
struct ReblockRowPairWord {
  static constexpr BitField FIRST{0, 10};
  static constexpr BitField SECOND{10, 10};
  static constexpr std::array FIELDS{FIRST, SECOND};
};

// The copy count of an A16 reblocking (or quantising) copy: rows, the six-bit input scale, and
// the number of column panels.
struct A16ReblockCountWord {
  static constexpr BitField COPY_ROWS{0, 10};
  static constexpr BitField SCALE{10, 6};
  static constexpr BitField PANELS{16, 16};
  static constexpr std::array FIELDS{COPY_ROWS, SCALE, PANELS};
};

// The copy count of a C16-to-A16 reblocking copy: rows and the number of 16-column panels.
struct C16ReblockCountWord {
  static constexpr BitField COPY_ROWS{0, 16};
  static constexpr BitField PANELS{16, 16};
  static constexpr std::array FIELDS{COPY_ROWS, PANELS};
};

// The middle word of a worker split over whole rows that also names a column-group count: the
// rows each worker takes, and the groups.
struct RowSplitWord {
  static constexpr BitField ROWS_PER_WORKER{0, 16};
  static constexpr BitField GROUPS{16, 16};
  static constexpr std::array FIELDS{ROWS_PER_WORKER, GROUPS};
};

static_assert(fields_disjoint(ReblockRowPairWord::FIELDS));
static_assert(fields_partition_word(A16ReblockCountWord::FIELDS));
static_assert(fields_partition_word(C16ReblockCountWord::FIELDS));
static_assert(fields_partition_word(RowSplitWord::FIELDS));

// Every row dimension or offset in a packed row pair lies below this.
inline constexpr std::uint32_t REBLOCK_ROW_LIMIT = ReblockRowPairWord::FIRST.max() + 1;
static_assert(REBLOCK_ROW_LIMIT == A16ReblockCountWord::COPY_ROWS.max() + 1);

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

// `copy_rows` | (`panels` << 16). Requires: panels < 65536 (a 16-bit column count over 16).
constexpr std::uint32_t pack_c16_reblock_count(std::uint16_t copy_rows, std::uint32_t panels) {
  return C16ReblockCountWord::COPY_ROWS.place(copy_rows) |
         C16ReblockCountWord::PANELS.place(panels);
}

}  // namespace vesk::compiler::planning

namespace vesk::compiler {
using planning::pack_a16_reblock_count;
using planning::pack_reblock_row_pair;
using planning::REBLOCK_ROW_LIMIT;
}  // namespace vesk::compiler
