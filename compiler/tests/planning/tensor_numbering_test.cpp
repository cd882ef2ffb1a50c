/*
 * Checks TensorNumbering, which hands out tensor IDs above the largest one a schedule holds and
 * fails, with the caller's own message, once the ID type has no value left.
 */
#include "vesk/compiler/planning/tensor_numbering.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::compiler::planning {
namespace {

constexpr TensorId LAST = std::numeric_limits<TensorId>::max();

// Builds a one-tile schedule whose only allocation is an open-ended home block of the given
// tensor.
Schedule holding(TensorId tensor) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations = {{tensor, 0, 0x100, 0x20, 0, OPEN_END, AllocationKind::home()}};
  return schedule;
}

TEST(TensorNumbering, NumbersAboveTheLargestTensorAndHandsOutTheLastIdOnce) {
  // An empty schedule starts numbering at 1.
  EXPECT_EQ(TensorNumbering::first_above(Schedule{}, "x"), Result<TensorId>(1));
  EXPECT_EQ(TensorNumbering::first_above(holding(41), "x"), Result<TensorId>(42));
  // LAST has no successor, so nothing can be numbered above it.
  EXPECT_EQ(TensorNumbering::first_above(holding(LAST), "MLP tensor ID overflow").error(),
            CompileError::graph("MLP tensor ID overflow"));

  auto numbering = TensorNumbering::above(holding(LAST - 1), "row-wise tensor ID overflow");
  ASSERT_TRUE(numbering);
  // Starting above LAST - 1, the numbering hands out LAST once; the next take fails.
  EXPECT_EQ(numbering->take(), Result<TensorId>(LAST));
  EXPECT_EQ(numbering->take().error(), CompileError::graph("row-wise tensor ID overflow"));
}

// take_from returns the counter's current value and advances it, but refuses a value whose
// successor would overflow.
TEST(TensorNumbering, ABareCounterNeverHandsOutAnIdWithoutASuccessor) {
  TensorId next = LAST - 1;
  EXPECT_EQ(TensorNumbering::take_from(next, "attention tensor ID overflow"),
            Result<TensorId>(LAST - 1));
  EXPECT_EQ(next, LAST);
  // With next at LAST, the take fails and leaves next unchanged.
  EXPECT_EQ(TensorNumbering::take_from(next, "attention tensor ID overflow").error(),
            CompileError::graph("attention tensor ID overflow"));
  EXPECT_EQ(next, LAST);
}

}  // namespace
}  // namespace vesk::compiler::planning
