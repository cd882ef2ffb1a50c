/*
 * Checks that check_exchange_window_free refuses an allocation only when it overlaps the exchange
 * window and stays live into the phase where new staging would start. Each refusal must be a
 * Memory error whose message names the caller's label and the tile.
 */
#include "vesk/compiler/schedule/window_staging.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace vesk::compiler {
namespace {

TEST(CheckExchangeWindowFree, RefusesOnlyDataLiveInTheWindowAfterTheLastPhase) {
  // A case pairs one allocation with the expected message; nullopt means the check must pass.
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
  // Every case gets a fresh schedule holding only its own allocation, so the cases cannot affect
  // one another.
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.phases = {ExchangePhase{}, ComputePhase{1, {}}};
    schedule.allocations = {c.allocation};
    const Result<void> free = check_exchange_window_free(schedule, "attention");
    // Mapping success to nullopt lets one comparison cover both passing and refused cases; the
    // case name tags any mismatch.
    EXPECT_EQ(free ? std::nullopt : std::optional(free.error().message), c.error) << c.name;
    if (!free) {
      // The kind is read only on failure, because a successful result holds no error.
      EXPECT_EQ(free.error().kind, CompileError::Kind::Memory) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk::compiler
