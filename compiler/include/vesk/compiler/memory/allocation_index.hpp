// Lookup of the SRAM address at which a tensor lives on a tile, over a schedule's allocation list:
// its home address, or for a compute phase that reads data received in the exchange before it, the
// staging copy. Each (tensor, tile) maps to its first allocation, and its allocations are chained.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// The allocations of one (tensor, tile), in list order. Copying it copies the position.
struct AllocationCandidates {
  static constexpr std::uint64_t EXHAUSTED = std::numeric_limits<std::uint64_t>::max();

  std::span<const Allocation> allocations;
  std::span<const std::uint64_t> next;  // the index's chain
  std::uint64_t current = EXHAUSTED;    // index of the next allocation to yield

  // The next allocation, or null once every one has been yielded.
  const Allocation* advance();

  // Range-for over the remaining allocations, leaving this position unchanged.
  struct Iterator {
    AllocationCandidates* candidates = nullptr;
    const Allocation* allocation = nullptr;
    const Allocation& operator*() const { return *allocation; }
    Iterator& operator++() {
      allocation = candidates->advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return allocation == nullptr; }
  };
  // Iterates a copy held by the caller's loop: `for (const Allocation& a : index.at(t, tile))`.
  Iterator begin() { return {this, advance()}; }
  std::default_sentinel_t end() const { return {}; }
};

struct AllocationIndex {
  struct Location {
    TensorId tensor = 0;
    TileId tile = 0;
    bool operator==(const Location&) const = default;
  };
  struct LocationHash {
    std::size_t operator()(const Location& location) const;
  };

  // Borrowed: the index must not outlive the list, and the list must not change while it lives.
  std::span<const Allocation> allocations;
  // First allocation of each (tensor, tile); only probed, never iterated.
  std::unordered_map<Location, std::uint64_t, LocationHash> by_location;
  // Per allocation, the next one (in list order) of the same tensor and tile, or EXHAUSTED.
  std::vector<std::uint64_t> next;

  AllocationIndex() = default;
  // One pass over the list, from the last allocation to the first.
  explicit AllocationIndex(std::span<const Allocation> allocations);

  AllocationCandidates at(TensorId tensor, TileId tile) const;

  // The address of the first `Home` or `HomeAlias` allocation of (tensor, tile).
  // Errors: "missing home allocation for tensor {tensor} on tile {tile}".
  Result<std::uint32_t> home_address(TensorId tensor, TileId tile) const;

  // The address of the first staging allocation of (tensor, tile) with
  // live_from < compute_phase <= live_until, else the home address.
  Result<std::uint32_t> compute_input_address(TensorId tensor, TileId tile,
                                              std::uint64_t compute_phase) const;
};

}  // namespace vesk::compiler
