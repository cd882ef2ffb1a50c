#include "vesk/compiler/placement/address_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <limits>

#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::placement {
namespace {

constexpr std::uint32_t MAX_ADDRESS = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t NOT_FOUND = std::numeric_limits<std::size_t>::max();

// The cursor after laying out `regions` from `cursor`, or empty when an end overflows 32 bits.
std::optional<std::uint32_t> lay_out(std::uint32_t cursor, std::span<const std::uint32_t> regions,
                                     std::uint32_t alignment) {
  for (std::uint32_t size : regions) {
    const auto end = checked_add(cursor, size);
    if (!end) {
      return std::nullopt;
    }
    const auto aligned = align_up(*end, alignment);
    if (!aligned) {
      return std::nullopt;
    }
    cursor = *aligned;
  }
  return cursor;
}

// The highest cursor from which `regions` are laid out with the last end at or below `ceiling`,
// or empty when even cursor 0 ends above it. Laying out is monotone in the cursor, so a cursor
// works exactly when it is at or below this bound. Walking backwards: align_up(y) <= L exactly
// when y <= L rounded down to the alignment, and y = x + size.
// With `ceiling` = the largest address this is the bound below which no end overflows.
std::optional<std::uint32_t> highest_start(std::span<const std::uint32_t> regions,
                                           std::uint32_t alignment, std::uint32_t ceiling) {
  std::uint32_t bound = ceiling;
  for (auto size = regions.rbegin(); size != regions.rend(); ++size) {
    const auto below = checked_sub(bound & ~(alignment - 1), *size);
    if (!below) {
      return std::nullopt;
    }
    bound = *below;
  }
  return bound;
}

// The cursors of one tile in every pass so far, unused passes at `base`, with the minimum and
// maximum of each subtree, so that the first pass with a cursor at or below (or above) a bound is
// found in a logarithmic number of steps.
class PassCursors {
 public:
  PassCursors(std::size_t passes, std::uint32_t base)
      : leaves_(std::bit_ceil(std::max<std::size_t>(passes, 1))),
        min_(2 * leaves_, base),
        max_(2 * leaves_, base) {}

  // The first pass whose cursor is at or below `bound`, or NOT_FOUND.
  std::size_t first_at_most(std::uint32_t bound) const {
    if (min_[1] > bound) {
      return NOT_FOUND;
    }
    std::size_t node = 1;
    while (node < leaves_) {
      node = min_[2 * node] <= bound ? 2 * node : 2 * node + 1;
    }
    return node - leaves_;
  }

  // The first pass whose cursor is above `bound`, or NOT_FOUND.
  std::size_t first_above(std::uint32_t bound) const {
    if (max_[1] <= bound) {
      return NOT_FOUND;
    }
    std::size_t node = 1;
    while (node < leaves_) {
      node = max_[2 * node] > bound ? 2 * node : 2 * node + 1;
    }
    return node - leaves_;
  }

  std::uint32_t cursor(std::size_t pass) const { return min_[leaves_ + pass]; }

  void set(std::size_t pass, std::uint32_t cursor) {
    std::size_t node = leaves_ + pass;
    min_[node] = cursor;
    max_[node] = cursor;
    for (node /= 2; node >= 1; node /= 2) {
      min_[node] = std::min(min_[2 * node], min_[2 * node + 1]);
      max_[node] = std::max(max_[2 * node], max_[2 * node + 1]);
    }
  }

 private:
  std::size_t leaves_;
  std::vector<std::uint32_t> min_;
  std::vector<std::uint32_t> max_;
};

}  // namespace

std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  if (!std::has_single_bit(alignment)) {
    return std::nullopt;
  }
  const auto raised = checked_add(value, alignment - 1);
  if (!raised) {
    return std::nullopt;
  }
  return *raised & ~(alignment - 1);
}

// The passes are built as first fit: each requirement, in index order, joins the first pass in
// which its tile's cursor leaves room for it. A pass's cursor on a tile depends only on the
// earlier requirements of that tile in that pass, so this is exactly what repeated greedy passes
// over the pending list produce, without rescanning the pending list once per pass.
Result<std::vector<WindowPass>> partition_address_window(
    std::span<const WindowRequirement> requirements, std::uint16_t tile_count, std::uint32_t base,
    std::uint32_t limit, std::uint32_t alignment) {
  const bool valid = tile_count > 0 && base < limit && std::has_single_bit(alignment) &&
                     std::ranges::all_of(requirements, [&](const WindowRequirement& r) {
                       return r.tile < tile_count;
                     });
  if (!valid) {
    return std::unexpected(CompileError::memory("invalid per-tile address-window requirements"));
  }

  // A tile never needs more passes than it has requirements.
  std::vector<std::size_t> per_tile(tile_count, 0);
  for (const WindowRequirement& requirement : requirements) {
    ++per_tile[requirement.tile];
  }
  std::vector<std::optional<PassCursors>> cursors(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    if (per_tile[tile] > 0) {
      cursors[tile].emplace(per_tile[tile], base);
    }
  }

  std::vector<WindowPass> passes;
  std::optional<std::size_t> first_unfit;
  for (std::size_t index = 0; index < requirements.size(); ++index) {
    const WindowRequirement& requirement = requirements[index];
    PassCursors& tile = *cursors[requirement.tile];
    const auto fits_below = highest_start(requirement.regions, alignment, limit);
    const auto no_overflow_below = highest_start(requirement.regions, alignment, MAX_ADDRESS);

    const std::size_t pass = fits_below ? tile.first_at_most(*fits_below) : NOT_FOUND;
    // Every pass before the chosen one (all passes, when none fits) tries the requirement. An
    // overflow there is met no later than the pass that would report an unfit requirement, and
    // all overflows read alike, so the first one found decides.
    const std::size_t overflows_in = no_overflow_below ? tile.first_above(*no_overflow_below) : 0;
    if (overflows_in < pass) {
      return std::unexpected(CompileError::memory("address-window allocation overflow"));
    }
    if (pass == NOT_FOUND) {
      if (!first_unfit) {
        first_unfit = index;
      }
      continue;
    }
    const auto cursor = lay_out(tile.cursor(pass), requirement.regions, alignment);
    assert(cursor && *cursor <= limit);
    tile.set(pass, *cursor);
    if (pass == passes.size()) {
      passes.emplace_back();
    }
    passes[pass].push_back(index);
  }

  if (first_unfit) {
    return std::unexpected(CompileError::memory(
        fmt::format("one operation requires more than {} bytes in tile {} address window",
                    limit - base, requirements[*first_unfit].tile)));
  }
  return passes;
}

}  // namespace vesk::compiler::placement
