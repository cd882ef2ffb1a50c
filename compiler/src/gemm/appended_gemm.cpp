#include "vesk/compiler/gemm/appended_gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/planning/arena_space.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint32_t REGION_ALIGNMENT = 32;
// Left and output blocks get two bytes per element, so that a native FP8 left block reserves
// twice the bytes it holds; an FP32 block, whose elements take four, gets its own size, or
// neighbouring blocks would overlap.
constexpr std::uint32_t TRANSIENT_ELEMENT_BYTES = 2;

using planning::Region;
using planning::RegionIndex;

// The free-space classes of the regions: blocks the GEMM reads and writes, and its weights.
constexpr std::uint8_t TRANSIENT = 0;
constexpr std::uint8_t RESIDENT = 1;

// [start, end) with the end saturating at the largest 32-bit address.
OccupiedInterval extent(std::uint32_t address, std::uint32_t size) {
  const auto end = checked_add(address, size);
  return {address, end ? *end : UINT32_MAX};
}

// The span [smallest base, largest limit) of the policy's resident and transient arenas.
std::optional<OccupiedInterval> policy_span(const MemoryPolicy& memory) {
  std::vector<MemoryArena> arenas = memory.resident;
  arenas.insert(arenas.end(), memory.transient.begin(), memory.transient.end());
  const auto hull = planning::arena_hull(arenas);
  if (!hull) {
    return std::nullopt;
  }
  return OccupiedInterval{hull->base, hull->limit};
}

Result<std::uint32_t> block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  const auto bytes =
      checked_cast<std::uint32_t>(std::uint64_t{block.rows} * block.columns * element_bytes);
  if (!bytes) {
    return std::unexpected(CompileError::memory("GEMM block size overflow"));
  }
  return *bytes;
}

Result<void> rotate_for_resident_balance(const Schedule& parent, BlockedGemmPlan& plan,
                                         const BlockedGemmConfig& config,
                                         const MemoryPolicy& memory) {
  if (memory.resident_tile_assignment == ResidentTileAssignment::Fixed) {
    return {};
  }
  const std::uint16_t rotation = choose_resident_tile_rotation_in_arenas(
      parent, plan.right, config.data_type.weight_element_bytes(), memory);
  return rotate_gemm_plan_tiles(plan, rotation);
}

// Left then output blocks (transient, Low), then weights (resident, High), ordered by size; a
// stable sort keeps that order among equal sizes, so equal blocks take addresses in plan order.
Result<std::vector<Region>> collect_regions(const BlockedGemmPlan& plan,
                                            const BlockedGemmConfig& config) {
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  const auto add = [&](std::span<const BlockPlacement> blocks, std::uint32_t element_bytes,
                       bool resident) -> Result<void> {
    for (const BlockPlacement& block : blocks) {
      const auto size = block_bytes(block, element_bytes);
      VESK_TRY(size);
      regions.push_back({.tensor = block.tensor,
                         .tile = block.tile,
                         .old_address = block.address,
                         .size = *size,
                         .space_class = resident ? RESIDENT : TRANSIENT,
                         .direction = resident ? MemoryPlacement::High : MemoryPlacement::Low});
    }
    return {};
  };
  const GemmDataType& type = config.data_type;
  VESK_TRY(add(plan.left, std::max(TRANSIENT_ELEMENT_BYTES, type.input_element_bytes()), false));
  VESK_TRY(add(plan.output, std::max(TRANSIENT_ELEMENT_BYTES, type.output_element_bytes()), false));
  VESK_TRY(add(plan.right, config.data_type.weight_element_bytes(), true));
  planning::order_regions(regions, planning::RegionOrder::SmallestFirst);
  return regions;
}

// What the regions must avoid, per tile, within the arena hull: for transient blocks what the
// parent still holds when the GEMM starts, for weights what it ever holds; both also the plan's
// own fixed homes (accumulators, widened weights, output-move chunks).
struct Occupancy {
  TileOccupancy current;
  TileOccupancy all;
};

Occupancy occupancy_around(const Schedule& parent, const BlockedGemmPlan& plan,
                           const RegionIndex& moved, const MemoryPolicy& memory,
                           OccupiedInterval span) {
  Occupancy occupancy{
      .current = occupied_intervals_by_tile(parent.allocations, parent.tile_count,
                                            parent.phases.size(), OPEN_END, span.start, span.end),
      .all = memory.occupied_all(parent, span.start, span.end),
  };
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home() || moved.find(allocation.tensor) != nullptr ||
        allocation.tile >= parent.tile_count) {
      continue;
    }
    const OccupiedInterval bytes = extent(allocation.address, allocation.size);
    const OccupiedInterval clipped{std::max(bytes.start, span.start),
                                   std::min(bytes.end, span.end)};
    if (clipped.start < clipped.end) {
      occupancy.current[allocation.tile].push_back(clipped);
      occupancy.all[allocation.tile].push_back(clipped);
    }
  }
  merge_occupied_intervals(occupancy.current);
  merge_occupied_intervals(occupancy.all);
  return occupancy;
}

CompileError placement_error(const Region& region, const CompileError& error) {
  return CompileError::memory(fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}",
                                          region.size,
                                          region.space_class == RESIDENT ? "resident" : "transient",
                                          region.tensor, region.tile, error.display()));
}

// Transient blocks go around what the parent still holds when the GEMM starts, weights around
// what it ever holds; every placed block is taken in both.
Result<void> place_regions(std::vector<Region>& regions, Occupancy occupancy,
                           const MemoryPolicy& memory) {
  planning::FreeSpace space(REGION_ALIGNMENT);
  const std::size_t current = space.add_view(std::move(occupancy.current));
  const std::size_t all = space.add_view(std::move(occupancy.all));
  [[maybe_unused]] const std::uint8_t transient = space.add_class(memory.transient, current);
  [[maybe_unused]] const std::uint8_t resident = space.add_class(memory.resident, all);
  assert(transient == TRANSIENT && resident == RESIDENT);
  return planning::place_regions(regions, space, placement_error);
}

void relocate_placements(BlockedGemmPlan& plan, const RegionIndex& moved) {
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) {
      moved.move(block.tensor, block.address);
    }
  }
}

// Moves aliases and homes with the blocks that hold them; returns, per allocation, whether it
// kept its address as part of the plan's fixed scratch.
Result<std::vector<bool>> relocate_allocations(BlockedGemmPlan& plan, const RegionIndex& moved,
                                               std::uint32_t data_base) {
  std::vector<bool> fixed(plan.schedule.allocations.size(), false);
  for (std::size_t index = 0; index < plan.schedule.allocations.size(); ++index) {
    Allocation& allocation = plan.schedule.allocations[index];
    if (allocation.kind.is_alias()) {
      const TensorId source = allocation.kind.payload;
      const Region* found = moved.find(source);
      if (found == nullptr || found->tile != allocation.tile) {
        return std::unexpected(CompileError::memory(
            fmt::format("GEMM alias tensor {} has no movable source tensor {} on tile {}",
                        allocation.tensor, source, allocation.tile)));
      }
      const Region& region = *found;
      const auto offset = checked_sub(allocation.address, region.old_address);
      if (!offset) {
        return std::unexpected(CompileError::memory("GEMM alias precedes its source allocation"));
      }
      const auto address = checked_add(region.new_address, *offset);
      if (!address) {
        return std::unexpected(CompileError::memory("GEMM alias relocation overflow"));
      }
      allocation.address = *address;
      continue;
    }
    if (allocation.kind.is_home() && allocation.address >= data_base) {
      if (const Region* own = moved.find(allocation.tensor)) {
        allocation.address = own->new_address;
        continue;
      }
      if (const Region* holder =
              moved.holding(allocation.tile, allocation.address, allocation.size)) {
        allocation.address = allocation.address - holder->old_address + holder->new_address;
        continue;
      }
    }
    fixed[index] = true;
  }
  return fixed;
}

// The plan's fixed scratch lies where the plan put it, which the parent may still be using when
// the GEMM starts: a fixed allocation over bytes of a parent allocation that lives on past the
// parent's last phase would overwrite that data.
Result<void> check_fixed_scratch(const Schedule& parent, const BlockedGemmPlan& plan,
                                 const std::vector<bool>& fixed) {
  const std::uint64_t start = parent.phases.size();
  TileOccupancy live(parent.tile_count);
  for (const Allocation& allocation : parent.allocations) {
    if (allocation.size > 0 && allocation.live_until > start &&
        allocation.tile < parent.tile_count) {
      live[allocation.tile].push_back(extent(allocation.address, allocation.size));
    }
  }
  merge_occupied_intervals(live);
  for (std::size_t index = 0; index < fixed.size(); ++index) {
    const Allocation& allocation = plan.schedule.allocations[index];
    if (!fixed[index] || allocation.size == 0 || allocation.tile >= parent.tile_count) {
      continue;
    }
    const OccupiedInterval bytes = extent(allocation.address, allocation.size);
    const auto& intervals = live[allocation.tile];
    // Merged intervals ascend in both start and end: the first ending after our start is the
    // only candidate.
    const auto candidate =
        std::ranges::upper_bound(intervals, bytes.start, {}, &OccupiedInterval::end);
    if (candidate != intervals.end() && candidate->start < bytes.end) {
      return std::unexpected(CompileError::memory(
          fmt::format("appended GEMM scratch at 0x{:x} overlaps live data on tile {}",
                      allocation.address, allocation.tile)));
    }
  }
  return {};
}

}  // namespace

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  auto plan = plan_blocked_gemm(config);
  if (!plan) {
    return plan;
  }
  for (const auto* arenas : {&memory.resident, &memory.transient}) {
    VESK_TRY(check_within_tile_sram(*arenas));
  }
  if (plan->schedule.tile_count != parent.tile_count) {
    return std::unexpected(CompileError::graph("composed schedules have different tile counts"));
  }
  VESK_TRY(rotate_for_resident_balance(parent, *plan, config, memory));
  auto regions = collect_regions(*plan, config);
  VESK_TRY(regions);
  const auto span = policy_span(memory);
  if (!span) {
    return std::unexpected(CompileError::memory("appended GEMM requires at least one SRAM arena"));
  }
  // The plan's exchanges, and the placement passes of the compositions built on it, stage
  // received data in the exchange window, so no block may be placed there.
  if (planning::arenas_meet_exchange_window(memory.resident) ||
      planning::arenas_meet_exchange_window(memory.transient)) {
    return std::unexpected(
        CompileError::memory("appended GEMM arenas must not overlap the exchange window"));
  }
  const RegionIndex moved(*regions, planning::RepeatedTensor::FirstRegion);
  VESK_TRY(place_regions(*regions, occupancy_around(parent, *plan, moved, memory, *span), memory));
  relocate_placements(*plan, moved);
  const auto fixed = relocate_allocations(*plan, moved, config.data_base);
  VESK_TRY(fixed);
  VESK_TRY(check_fixed_scratch(parent, *plan, *fixed));
  return plan;
}

std::uint16_t choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, const MemoryPolicy& memory) {
  const std::uint16_t tiles = parent.tile_count;
  if (tiles == 0) {
    return 0;
  }
  const MemoryArena window = planning::arena_hull(memory.resident).value_or(MemoryArena{});
  const TileOccupancy occupied = memory.occupied_all(parent, window.base, window.limit);
  std::vector<std::uint64_t> parent_bytes(tiles, 0);
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    for (const OccupiedInterval& interval : occupied[tile]) {
      for (const MemoryArena& arena : memory.resident) {
        const std::uint32_t start = std::max(interval.start, arena.base);
        const std::uint32_t end = std::min(interval.end, arena.limit);
        parent_bytes[tile] += start < end ? end - start : 0;
      }
    }
  }
  // The child's bytes per tile, only on the tiles that hold some: a rotation changes the load of
  // those tiles alone, so each rotation costs one step per child tile.
  std::map<TileId, std::uint64_t> child_by_tile;
  for (const BlockPlacement& block : child_resident) {
    if (block.tile < tiles) {
      child_by_tile[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
    }
  }
  // Heaviest first (ties by tile), so that a rotation that cannot win is seen to exceed the best
  // peak after few steps.
  std::vector<std::pair<TileId, std::uint64_t>> child_bytes(child_by_tile.begin(),
                                                            child_by_tile.end());
  std::ranges::stable_sort(child_bytes, std::greater{}, &std::pair<TileId, std::uint64_t>::second);
  std::uint64_t parent_peak = 0;
  std::uint64_t child_peak = 0;
  for (const std::uint64_t bytes : parent_bytes) {
    parent_peak = std::max(parent_peak, bytes);
  }
  for (const auto& entry : child_bytes) {
    child_peak = std::max(child_peak, entry.second);
  }
  // The sum of squared loads of rotation r is the same constant for every r (the parent's and
  // the child's squares) plus twice the overlap Σ child[s] · parent[s + r]: comparing overlaps
  // compares the sums of squares. Every load is the parent's plus a non-negative child share, so
  // the peak of a rotation is the parent's peak or a tile that receives child blocks.
  const auto search = [&]<class Sum>() {
    std::uint16_t best_rotation = 0;
    std::uint64_t best_peak = UINT64_MAX;
    Sum best_overlap = 0;
    for (std::uint32_t rotation = 0; rotation < tiles; ++rotation) {
      std::uint64_t peak = parent_peak;
      Sum overlap = 0;
      bool beaten = false;
      for (const auto& [source, bytes] : child_bytes) {
        std::uint32_t target = source + rotation;
        target -= target >= tiles ? tiles : 0;
        const std::uint64_t before = parent_bytes[target];
        peak = std::max(peak, before + bytes);
        if (peak > best_peak) {
          beaten = true;
          break;
        }
        overlap += Sum{bytes} * before;
      }
      if (!beaten && (peak < best_peak || overlap < best_overlap)) {
        best_rotation = static_cast<std::uint16_t>(rotation);
        best_peak = peak;
        best_overlap = overlap;
      }
    }
    return best_rotation;
  };
  // Overlaps in 64 bits when no sum can exceed them, which is the common case by far.
  const Wide largest_overlap =
      Wide{child_peak} * parent_peak * std::max<std::size_t>(child_bytes.size(), 1);
  return largest_overlap <= UINT64_MAX ? search.template operator()<std::uint64_t>()
                                       : search.template operator()<Wide>();
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::uint64_t completion = plan.schedule.phases.size();
  std::unordered_set<TensorId> left;
  std::unordered_set<TensorId> output;
  for (const BlockPlacement& block : plan.left) {
    left.insert(block.tensor);
  }
  for (const BlockPlacement& block : plan.output) {
    output.insert(block.tensor);
  }
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home()) {
      continue;
    }
    if (left.contains(allocation.tensor)) {
      allocation.live_until = completion;
    } else if (output.contains(allocation.tensor) && allocation.live_from == 0) {
      allocation.live_from = 1;
    }
  }
}

void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::uint64_t live_from) {
  for (Allocation& allocation : allocations) {
    if (allocation.kind.is_home() && left_tensors.contains(allocation.tensor)) {
      allocation.live_from = live_from;
    }
  }
}

}  // namespace vesk::compiler
