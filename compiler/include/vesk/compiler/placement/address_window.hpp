// Splits operations that need scratch regions inside a small per-tile address window into passes,
// each of which fits the window on every tile: the requirements are packed greedily, in order, by
// first fit, and an operation that cannot fit even alone is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"

namespace vesk::compiler::placement {

// The scratch regions one operation needs in the window of its tile, laid out one after the
// other in this order, each region's end rounded up to the window alignment.
struct WindowRequirement {
  TileId tile = 0;
  std::vector<std::uint32_t> regions;  // byte sizes

  bool operator==(const WindowRequirement&) const = default;
};

// One pass: positions in the requirement list, ascending.
using WindowPass = std::vector<std::uint64_t>;

// `value` rounded up to a multiple of `alignment`: (value + alignment - 1) AND NOT
// (alignment - 1). Empty when `alignment` is not a power of two or the sum overflows 32 bits.
std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment);

// Partitions `requirements` over the window [base, limit) of each of `tile_count` tiles. The
// result is what repeated greedy passes give: each pass takes, in index order, every pending
// requirement whose regions still fit below `limit` after those its tile already took in that
// pass (each tile's cursor starts at `base`, unaligned), and defers the rest to later passes.
// Equivalently, each requirement goes into the first pass where it fits on its tile. Every index
// is in exactly one pass; passes are in creation order. A requirement without regions always fits.
// Errors: "invalid per-tile address-window requirements" (tile_count 0, base >= limit, alignment
// not a power of two, a requirement's tile at or above tile_count); "address-window allocation
// overflow" (a region end beyond 32 bits); "one operation requires more than {limit - base}
// bytes in tile {tile} address window" for the first requirement that fits in no pass. When
// several errors occur, the one the passes meet first (pass, then index) is reported.
// O(n log n) in the number of requirements, plus their regions.
Result<std::vector<WindowPass>> partition_address_window(
    std::span<const WindowRequirement> requirements, std::uint16_t tile_count, std::uint32_t base,
    std::uint32_t limit, std::uint32_t alignment);

}  // namespace vesk::compiler::placement
