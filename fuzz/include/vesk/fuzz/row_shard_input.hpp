// Row-sharded FP16 matrices for the fuzz targets: consecutive balanced shards that cover the
// rows, as the row-wise and attention planners receive them, now and then with a gap, a wrong
// size or a wrong width; and their whole-program home storage in a parent schedule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/fuzz/input.hpp"

namespace vesk::fuzz {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::OPEN_END;
using compiler::TensorId;
using compiler::TileId;
using compiler::rowwise::RowShardPlacement;

// `rows` rows of `columns` FP16 values split into consecutive shards on tiles first_tile, … at
// `address`; as few shards as keep each under 64 KiB, or more.
inline std::vector<RowShardPlacement> shards(Input& input, std::uint32_t rows,
                                             std::uint16_t columns, std::uint16_t tile_count,
                                             TensorId& next_tensor) {
  std::vector<RowShardPlacement> list;
  if (rows == 0 || rows > 0xffff) {
    return list;
  }
  const std::uint64_t bytes = std::uint64_t{rows} * columns * 2;
  const std::uint32_t fewest = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows, (bytes + 0xffff) / 0x10000)));
  const std::uint32_t count = std::min<std::uint32_t>(rows, fewest + input.in<std::uint32_t>(0, 7));
  const std::uint32_t address = outside_exchange_window(
      input.pick<std::uint32_t>({0x90000, 0x6c000, 0x58000}, 0, 0xe7fff) & ~std::uint32_t{31},
      std::uint64_t{(rows + count - 1) / count} * columns * 2);
  const TileId first_tile = input.in<TileId>(0, tile_count - 1);
  for (std::uint32_t index = 0; index < count; ++index) {
    const auto part = compiler::attention::balanced_partition(rows, count, index);
    RowShardPlacement shard{
        .tile = static_cast<TileId>((first_tile + index) % tile_count),
        .row_start = static_cast<std::uint16_t>((*part)[0]),
        .rows = static_cast<std::uint16_t>((*part)[1]),
        .columns = columns,
        .tensor = next_tensor++,
        .address = address,
    };
    if (input.in<int>(0, 31) == 0) {
      break_layout(input, shard);
    }
    shard.address =
        outside_exchange_window(shard.address, std::uint64_t{shard.rows} * shard.columns * 2);
    list.push_back(shard);
  }
  return list;
}

// Home storage of every row shard or block (two bytes per element), live for the whole program.
template <typename Layouts>
void add_input_allocations(compiler::Schedule& schedule, const Layouts& list) {
  for (const auto& shard : list) {
    schedule.allocations.push_back(
        Allocation{.tensor = shard.tensor,
                   .tile = shard.tile,
                   .address = shard.address,
                   .size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                       std::uint64_t{shard.rows} * shard.columns * 2, 0xffffffff)),
                   .live_from = 0,
                   .live_until = OPEN_END,
                   .kind = AllocationKind::home()});
  }
}

}  // namespace vesk::fuzz
