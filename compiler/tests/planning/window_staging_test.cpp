/*
 * Checks the exchange-window staging helpers for the window [0x50000, 0x58000).
 * check_exchange_window_free refuses any allocation that overlaps the window and stays live past
 * the schedule's last phase. WindowStaging::claim runs that check and, when it passes, yields
 * cursors that pack each tile's slots upward from the window base on 32-byte boundaries.
 */
#include "vesk/compiler/planning/window_staging.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace vesk::compiler {
namespace {

// The first case straddles the top, since 0x57ff0 + 0x20 = 0x58010. Below-window data ends exactly
// at 0x50000 and above-window data starts exactly at 0x58000, so neither overlaps. A zero-byte
// block at the base is not refused.
TEST(CheckExchangeWindowFree, RefusesOnlyDataLiveInTheWindowAfterTheLastPhase) {
  struct Case {
    const char* name;
    Allocation allocation;
    std::optional<std::string> error;
  };
  // Two phases: staging appended next starts at phase 2.
  const std::array cases = {
      Case{"open-ended data across the window's top",
           {7, 3, 0x57ff0, 0x20, 0, OPEN_END, AllocationKind::home()},
           "attention staging would overwrite live data in the exchange window on tile 3"},
      Case{"data live one phase past the end",
           {7, 1, 0x50000, 0x20, 1, 3, AllocationKind::exchange_staging(1)},
           "attention staging would overwrite live data in the exchange window on tile 1"},
      Case{"staging that ends with the schedule",
           {7, 1, 0x50000, 0x20, 1, 2, AllocationKind::exchange_staging(1)},
           std::nullopt},
      Case{"open-ended data just below the window",
           {7, 1, 0x4ffe0, 0x20, 0, OPEN_END, AllocationKind::home()},
           std::nullopt},
      Case{"open-ended data from the window's end on",
           {7, 1, 0x58000, 0x20, 0, OPEN_END, AllocationKind::home()},
           std::nullopt},
      Case{"an empty block", {7, 1, 0x50000, 0, 0, OPEN_END, AllocationKind::home()}, std::nullopt},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.phases = {ExchangePhase{}, ComputePhase{1, {}}};
    schedule.allocations = {c.allocation};
    const Result<void> free = check_exchange_window_free(schedule, "attention");
    // Only the message text is compared here; the kind is checked separately for failures.
    EXPECT_EQ(free ? std::nullopt : std::optional(free.error().message), c.error) << c.name;
    if (!free) {
      EXPECT_EQ(free.error().kind, CompileError::Kind::Memory) << c.name;
    }
  }
}

// Window [0x50000, 0x58000), slots rounded up to 32 bytes:
//   tile 0: |0x50000: 1 byte|pad to 0x50020: 0x40 bytes|0x50060 ... 0x58000|
//   tile 1 keeps its own cursor at the base.
TEST(StagingCursors, PackEachTileFromTheWindowBaseOn32ByteBoundaries) {
  Schedule schedule;
  schedule.tile_count = 2;
  // A schedule with no allocations leaves the window free, so the claim succeeds.
  const auto window = planning::WindowStaging::claim(schedule, "test");
  ASSERT_TRUE(window);
  planning::StagingCursors cursors =
      window->phase_cursors(2, {.overflow = "test overflow", .exhausted = "test staging"});
  EXPECT_EQ(cursors.take(0, 1), Result<std::uint32_t>(0x50000));
  // The 1-byte slot still takes a whole 32-byte step, so the next slot starts at 0x50020. That
  // 0x40-byte slot moves tile 0's cursor to 0x50060.
  EXPECT_EQ(cursors.take(0, 0x40), Result<std::uint32_t>(0x50020));
  EXPECT_EQ(cursors.take(1, 0x10), Result<std::uint32_t>(0x50000));
  // try_take reports a slot that does not fit as nullopt rather than as an error.
  EXPECT_EQ(cursors.try_take(0, 0x58000 - 0x50060 + 1), std::nullopt) << "one byte past the end";
  // A refused slot moves nothing: the exact remainder still fits, to the window's last byte.
  EXPECT_EQ(cursors.try_take(0, 0x58000 - 0x50060), std::optional<std::uint32_t>(0x50060));
  EXPECT_EQ(cursors.take(0, 1).error(),
            CompileError::memory("test staging exhausts tile 0 exchange window"));
  // An end past 32 bits is its own error, before the window is asked.
  EXPECT_EQ(cursors.take(1, 0xFFFFFFF0).error(), CompileError::memory("test overflow"));
  // The overflow left tile 1's cursor at 0x50020, and 0x8000 - 0x20 bytes then end exactly at
  // 0x58000.
  EXPECT_EQ(cursors.take(1, 0x8000 - 0x20), Result<std::uint32_t>(0x50020));
}

TEST(WindowStaging, IsRefusedWhereTheLiveWindowCheckFails) {
  Schedule schedule;
  schedule.tile_count = 1;
  // An open-ended home block at the window base overlaps the window for good, so the claim must
  // fail.
  schedule.allocations = {{7, 0, 0x50000, 0x20, 0, OPEN_END, AllocationKind::home()}};
  const auto window = planning::WindowStaging::claim(schedule, "GeLU");
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), CompileError::memory("GeLU staging would overwrite live data in the "
                                                 "exchange window on tile 0"));
}

}  // namespace
}  // namespace vesk::compiler
