// Bookkeeping that every row-wise planner shares: numbering new tensors above a schedule's,
// rejecting input tiles the schedule does not have, FP16 byte sizes, and stacking received copies
// in a tile's exchange window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/rowwise/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/limits.hpp"

namespace vesk::compiler::rowwise {

using exchange::EXCHANGE_WINDOW_LIMIT;
// Received copies start on this boundary, so every staged operand keeps the kernels' alignment.
inline constexpr std::uint32_t STAGING_ALIGNMENT = 32;
static_assert(EXCHANGE_WINDOW_LIMIT % STAGING_ALIGNMENT == 0);

// New tensor ids, from one above the largest tensor of the schedule's allocations on.
class TensorNumbering {
 public:
  static Result<TensorNumbering> above(const Schedule& schedule);

  // The next id; fails with "row-wise tensor ID overflow" past the 64-bit range.
  Result<TensorId> take();

 private:
  explicit TensorNumbering(TensorId next) : next_(next) {}
  std::optional<TensorId> next_;
};

// Fails with "{what} tile {tile} is outside the schedule's {tile_count} tiles".
Result<void> tile_outside_schedule(const Schedule& schedule, TileId tile, std::string_view what);

// The error of `tile_outside_schedule` for the first placement whose tile is at or beyond the
// schedule's tile count.
template <class Placement>
Result<void> require_tiles_in_schedule(const Schedule& schedule,
                                       std::span<const Placement> placements,
                                       std::string_view what) {
  for (const Placement& placement : placements) {
    if (placement.tile >= schedule.tile_count) {
      return tile_outside_schedule(schedule, placement.tile, what);
    }
  }
  return {};
}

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

// One tile's receive buffers within one exchange phase: copies are stacked from the window base,
// each starting on a 32-byte boundary. A copy fits when its unaligned end is within the window.
class StagingCursor {
 public:
  // The address for `bytes` received bytes, or empty (and no change) when they do not fit.
  std::optional<std::uint32_t> reserve(std::uint32_t bytes);

 private:
  std::uint32_t next_ = exchange::EXCHANGE_WINDOW_BASE;
};

// Kernel metadata: the "label" and named numbers in decimal, each string built once in place.
std::map<std::string, std::string> kernel_metadata(
    std::string_view label,
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> numbers);

// The number of phases of the schedule: the index the next appended phase takes.
inline std::uint64_t phase_count(const Schedule& schedule) {
  return schedule.phases.size();
}

}  // namespace vesk::compiler::rowwise
