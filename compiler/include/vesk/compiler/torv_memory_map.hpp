// Fixed addresses of the TORV tile memory map, under the names the target's package format uses:
// the interleaved region sits between the two ordinary regions.
#pragma once

#include <cstdint>

namespace vesk_package {

// The interleaved region is [TORV_INTERLEAVED_MEMORY_BASE, TORV_INTERLEAVED_MEMORY_LIMIT).
inline constexpr std::uint32_t TORV_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t TORV_INTERLEAVED_MEMORY_LIMIT = 0x88000;
// The end of a tile's SRAM: no data range, arena or allocation reaches past it.
inline constexpr std::uint32_t TORV_MEMORY_LIMIT = 0xe8000;

}  // namespace vesk_package
