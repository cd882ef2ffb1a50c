/*
 * Checks append_child_schedule, which moves a child schedule's phases and allocations onto the end
 * of a parent and leaves the child empty. Every phase-relative number the child holds (lifetime
 * bounds, staging phases and compute operation IDs) is shifted by the parent's phase count. An
 * open end stays open, and a lifetime from phase 0 to an open end stays whole-program. Peak SRAM
 * is merged per tile by keeping the larger value. Any overflow from the shift, or differing tile
 * counts, fails and leaves the parent unchanged.
 */
#include "vesk/compiler/schedule/composition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace vesk::compiler {
namespace {

Schedule empty_phases(std::size_t count, std::uint16_t tile_count = 4) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.phases.assign(count, ExchangePhase{});
  return schedule;
}

TEST(AppendChildSchedule, ShiftsEveryPhaseRelativeNumberBehindTheParent) {
  // The parent has 5 phases, so the shift is 5. Child [1, 3) becomes [6, 8), [2, open) becomes [7,
  // open) and staging phase 0 becomes 5. Compute operation 2 at child phase 1 becomes operation 7
  // at phase 6.
  Schedule parent = empty_phases(5);
  parent.layouts = {Layout{1, {0}, Sharding::Rows, 16}};
  parent.allocations = {{1, 0, 0x100, 16, 0, 5, AllocationKind::home()}};
  parent.peak_sram = {{0, 0x100}, {1, 0x300}};

  Schedule child = empty_phases(3);
  child.layouts = {Layout{2, {1}, Sharding::Rows, 16}};
  child.phases[1] = ComputePhase{2, {}};
  child.allocations = {
      {2, 1, 0x200, 16, 1, 3, AllocationKind::home()},
      {3, 1, 0x300, 16, 0, OPEN_END, AllocationKind::home()},
      {4, 1, 0x400, 16, 2, OPEN_END, AllocationKind::home_alias(3)},
      {5, 2, 0x500, 16, 0, OPEN_END, AllocationKind::exchange_staging(0)},
      {6, 2, 0x600, 16, 0, 1, AllocationKind::exchange_staging(0)},
  };
  child.peak_sram = {{1, 0x200}, {2, 0x700}};

  ASSERT_TRUE(append_child_schedule(parent, child));

  const std::vector<Allocation> expected = {
      {1, 0, 0x100, 16, 0, 5, AllocationKind::home()},
      {2, 1, 0x200, 16, 6, 8, AllocationKind::home()},
      {3, 1, 0x300, 16, 0, OPEN_END, AllocationKind::home()},
      {4, 1, 0x400, 16, 7, OPEN_END, AllocationKind::home_alias(3)},
      // A whole-program lifetime stays, but its staging phase still moves.
      {5, 2, 0x500, 16, 0, OPEN_END, AllocationKind::exchange_staging(5)},
      {6, 2, 0x600, 16, 5, 6, AllocationKind::exchange_staging(5)},
  };
  EXPECT_EQ(parent.allocations, expected);
  ASSERT_EQ(parent.phases.size(), 8U);
  EXPECT_EQ(parent.phases[6], Phase(ComputePhase{7, {}}));
  // The child's layout is not added; the parent keeps its single one.
  EXPECT_EQ(parent.layouts.size(), 1U);
  // Tile 1 keeps the parent's larger 0x300 over the child's 0x200; tile 2 comes only from the
  // child.
  EXPECT_EQ(parent.peak_sram,
            (std::map<TileId, std::uint32_t>{{0, 0x100}, {1, 0x300}, {2, 0x700}}));
  EXPECT_TRUE(child.phases.empty());
  EXPECT_TRUE(child.allocations.empty());
}

TEST(AppendChildSchedule, FailuresNameWhatOverflowedAndLeaveTheParentUnchanged) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Allocation allocation;
    OpId op;
    std::string error;
  };
  // Each case adds the parent's two phases to a value at or one below the 64-bit maximum, so the
  // shifted value cannot be represented.
  const std::array cases = {
      Case{"live_from",
           {0, 0, 0, 16, max - 1, OPEN_END, AllocationKind::home()},
           0,
           "invalid graph: allocation phase overflow"},
      Case{"live_until",
           {0, 0, 0, 16, 0, max - 1, AllocationKind::home()},
           0,
           "invalid graph: allocation phase overflow"},
      Case{"staging phase",
           {0, 0, 0, 16, 0, 1, AllocationKind::exchange_staging(max)},
           0,
           "invalid graph: staging phase overflow"},
      Case{"operation id",
           {0, 0, 0, 16, 0, 1, AllocationKind::home()},
           max - 1,
           "invalid graph: operation ID overflow"},
  };
  for (const Case& c : cases) {
    Schedule parent = empty_phases(2);
    const Schedule parent_before = parent;
    Schedule child = empty_phases(0);
    child.allocations = {c.allocation};
    child.phases = {ComputePhase{c.op, {}}};
    const Result<void> result = append_child_schedule(parent, child);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
    EXPECT_EQ(parent, parent_before) << c.name;
  }

  // Four tiles against eight. The error leaves both schedules as they were, whereas a successful
  // append empties the child.
  Schedule parent = empty_phases(2, 4);
  Schedule child = empty_phases(1, 8);
  child.allocations = {{0, 0, 0, 16, 0, 1, AllocationKind::home()}};
  const Schedule parent_before = parent;
  const Schedule child_before = child;
  const Result<void> result = append_child_schedule(parent, child);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "invalid graph: composed schedules have different tile counts");
  EXPECT_EQ(parent, parent_before);
  EXPECT_EQ(child, child_before);
}

}  // namespace
}  // namespace vesk::compiler
