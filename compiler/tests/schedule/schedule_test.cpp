/*
 * Checks small parts of the schedule model: the debug text of each allocation kind and which kinds
 * carry a home address, when an allocation occupies storage, and the prefix each error variant
 * displays.
 */
#include "vesk/compiler/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include "vesk/compiler/compile_error.hpp"

namespace vesk::compiler {
namespace {

TEST(ScheduleModel, AllocationKindDebugTextAndHomeAddress) {
  EXPECT_EQ(debug_string(AllocationKind::home()), "Home");
  EXPECT_EQ(debug_string(AllocationKind::home_alias(3)), "HomeAlias { source: TensorId(3) }");
  EXPECT_EQ(debug_string(AllocationKind::exchange_staging(4)), "ExchangeStaging { phase: 4 }");
  // Home and alias storage have a home address; staging does not.
  EXPECT_TRUE(AllocationKind::home().has_home_address());
  EXPECT_TRUE(AllocationKind::home_alias(1).has_home_address());
  EXPECT_FALSE(AllocationKind::exchange_staging(0).has_home_address());
}

// A zero size or the empty lifetime [5, 5) occupies nothing, while an open end from phase 5 does.
TEST(ScheduleModel, EmptyBlocksOccupyNothing) {
  EXPECT_FALSE((Allocation{0, 0, 0x100, 0, 0, 5, {}}).occupies_storage());
  EXPECT_FALSE((Allocation{0, 0, 0x100, 16, 5, 5, {}}).occupies_storage());
  EXPECT_TRUE((Allocation{0, 0, 0x100, 16, 5, OPEN_END, {}}).occupies_storage());
}

TEST(CompileErrorDisplay, EveryVariant) {
  EXPECT_EQ(CompileError::graph("m").display(), "invalid graph: m");
  EXPECT_EQ(CompileError::memory("m").display(), "SRAM allocation failed: m");
  EXPECT_EQ(CompileError::from_exchange(exchange::ExchangeError::tile(1472)).display(),
            "exchange lowering failed: logical tile 1472 is out of range");
}

}  // namespace
}  // namespace vesk::compiler
