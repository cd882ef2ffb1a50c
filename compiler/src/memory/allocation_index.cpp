#include "vesk/compiler/memory/allocation_index.hpp"

#include <fmt/format.h>

namespace vesk::compiler {

const Allocation* AllocationCandidates::advance() {
  if (current == EXHAUSTED || current >= allocations.size() || current >= next.size()) {
    current = EXHAUSTED;
    return nullptr;
  }
  const Allocation* allocation = &allocations[current];
  current = next[current];
  return allocation;
}

std::size_t AllocationIndex::LocationHash::operator()(const Location& location) const {
  // Tile numbers fill 16 bits; spreading the tensor id with an odd multiplier keeps neighbouring
  // tensors of one tile in different buckets.
  const std::uint64_t key = (location.tensor * 0x9e3779b97f4a7c15ULL) ^ location.tile;
  return std::hash<std::uint64_t>{}(key ^ (key >> 29));
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations(allocations), next(allocations.size(), AllocationCandidates::EXHAUSTED) {
  by_location.reserve(allocations.size());
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const auto [slot, inserted] =
        by_location.try_emplace({allocations[i].tensor, allocations[i].tile}, i);
    if (!inserted) {
      next[i] = slot->second;
      slot->second = i;
    }
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, TileId tile) const {
  const auto found = by_location.find({tensor, tile});
  return {allocations, next,
          found == by_location.end() ? AllocationCandidates::EXHAUSTED : found->second};
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, TileId tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) {
      return allocation.address;
    }
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, TileId tile,
                                                             std::uint64_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_staging() && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return allocation.address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace vesk::compiler
