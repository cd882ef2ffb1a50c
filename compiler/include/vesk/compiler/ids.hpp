// Identifiers shared by every record of the compiler: dense tensor and operation indices, logical
// tile numbers, and the open end of a lifetime.
#pragma once

#include <cstdint>
#include <limits>

namespace vesk::compiler {

// Index into a graph's `tensors` list; planners without a graph number their own tensors.
using TensorId = std::uint64_t;
// Index into a graph's `ops` list; compute phases of the planners carry their own phase index.
using OpId = std::uint64_t;
// Logical tile number, valid from 0 to `tile_count` - 1.
using TileId = std::uint16_t;

// A `live_until` equal to this is an open end: the block is never released.
inline constexpr std::uint64_t OPEN_END = std::numeric_limits<std::uint64_t>::max();

}  // namespace vesk::compiler
