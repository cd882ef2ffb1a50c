/*
 * Appends a child schedule after a parent that has the same tile count. Every phase number in the
 * child is shifted by the parent's phase count: allocation lifetimes, staging phases and compute
 * operation ids. The child's allocations and phases are then moved to the end of the parent's and
 * the child is emptied. Per-tile peak SRAM is merged by taking the larger value.
 */
#include "vesk/compiler/schedule/composition.hpp"

#include <algorithm>
#include <iterator>

#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler {

Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
  if (parent.tile_count != child.tile_count) {
    return std::unexpected(CompileError::graph("composed schedules have different tile counts"));
  }
  // For example, with 4 parent phases, a child allocation live from 1 to 3 becomes live from 5 to
  // 7.
  const std::uint64_t phase_base = parent.phases.size();

  for (Allocation& allocation : child.allocations) {
    // Whole-program allocations keep 0 to OPEN_END, so they stay resident across both schedules.
    const bool whole_program = allocation.live_from == 0 && allocation.live_until == OPEN_END;
    if (!whole_program) {
      const auto from = checked_add(allocation.live_from, phase_base);
      if (!from) {
        return std::unexpected(CompileError::graph("allocation phase overflow"));
      }
      allocation.live_from = *from;
      // An open end stays open and is not shifted.
      if (allocation.live_until != OPEN_END) {
        const auto until = checked_add(allocation.live_until, phase_base);
        if (!until) {
          return std::unexpected(CompileError::graph("allocation phase overflow"));
        }
        allocation.live_until = *until;
      }
    }
    // A staging payload holds the phase that fills it, so it moves with the phases.
    if (allocation.kind.is_staging()) {
      const auto phase = checked_add(allocation.kind.payload, phase_base);
      if (!phase) {
        return std::unexpected(CompileError::graph("staging phase overflow"));
      }
      allocation.kind.payload = *phase;
    }
  }
  for (Phase& phase : child.phases) {
    if (auto* compute = std::get_if<ComputePhase>(&phase)) {
      // Compute operation ids shift by the same base as the phases.
      const auto op = checked_add(compute->op, phase_base);
      if (!op) {
        return std::unexpected(CompileError::graph("operation ID overflow"));
      }
      compute->op = *op;
    }
  }

  parent.allocations.insert(parent.allocations.end(),
                            std::make_move_iterator(child.allocations.begin()),
                            std::make_move_iterator(child.allocations.end()));
  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  // The child is left empty after its contents are moved out.
  child.allocations.clear();
  child.phases.clear();
  for (const auto& [tile, peak] : child.peak_sram) {
    // A tile present only in the child is copied; a tile in both keeps the larger peak.
    auto [entry, inserted] = parent.peak_sram.try_emplace(tile, peak);
    if (!inserted) {
      entry->second = std::max(entry->second, peak);
    }
  }
  return {};
}

}  // namespace vesk::compiler
