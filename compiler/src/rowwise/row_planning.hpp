// What the row-wise planners share beyond the planning toolkit: finding the shard that pairs with
// another, the tiles a list of placements spans, and FP16 byte sizes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/planning/tensor_numbering.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::rowwise {

using planning::KERNEL_ALIGNMENT;
using planning::kernel_metadata;
using planning::KERNEL_WORKERS;
using planning::TensorNumbering;

// The Graph text of every row-wise planner's tensor numbering past 64 bits.
inline constexpr std::string_view ROW_TENSOR_OVERFLOW = "row-wise tensor ID overflow";

// The first shard, in list order, whose `Key` equals that of a given shard: a binary search over
// the shards ordered by (key, list position), so pairing two lists takes O(n log n).
template <class Key>
class FirstShardWithKey {
 public:
  explicit FirstShardWithKey(std::span<const RowShardPlacement> shards) : shards_(shards) {
    order_.resize(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
      order_[i] = i;
    }
    std::ranges::sort(order_, {}, [&](std::size_t i) { return std::tuple{Key{}(shards_[i]), i}; });
  }

  const RowShardPlacement* find(const RowShardPlacement& shard) const {
    const auto wanted = Key{}(shard);
    const auto found = std::ranges::lower_bound(order_, wanted, {},
                                                [&](std::size_t i) { return Key{}(shards_[i]); });
    if (found == order_.end() || Key{}(shards_[*found]) != wanted) {
      return nullptr;
    }
    return &shards_[*found];
  }

 private:
  std::span<const RowShardPlacement> shards_;
  std::vector<std::size_t> order_;  // positions, by (key, position)
};

// One more than the highest tile of the placements (0 for none): per-tile tables of a step need
// no more entries than this, however many tiles the schedule has.
// Requires: every tile is below the schedule's tile count, so the result fits 16 bits.
template <class Placement>
std::uint16_t tiles_spanned(std::span<const Placement> placements) {
  std::uint16_t spanned = 0;
  for (const Placement& placement : placements) {
    spanned = std::max<std::uint16_t>(spanned, placement.tile + 1);
  }
  return spanned;
}

// rows × columns FP16 values in bytes; fails with Memory("{what} size overflow") beyond 32 bits.
Result<std::uint32_t> f16_matrix_bytes(std::uint32_t rows, std::uint32_t columns,
                                       std::string_view what);

// The number of phases of the schedule: the index the next appended phase takes.
inline std::uint64_t phase_count(const Schedule& schedule) {
  return schedule.phases.size();
}

}  // namespace vesk::compiler::rowwise
