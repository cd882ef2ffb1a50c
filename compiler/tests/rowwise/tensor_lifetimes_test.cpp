/*
 * Checks two lifetime rewrites of row-wise planning. Ending tensors closes their open home storage
 * at the schedule's phase count. Making tensors resident widens home allocations appended after a
 * given index to the whole program. Most tests compare the whole schedule with an edited copy, so
 * any other change fails. One test appends a real layer norm twice to show that ended bytes are
 * reused and that the result still validates, passes the dataflow check and lowers.
 */
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "row_test_support.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"

namespace vesk::compiler::rowwise {
namespace {

// The defaults give a home that lives from phase 0 with an open end on tile 0. Tile comes last
// here so most calls can leave it out, although the record itself lists it second.
Allocation home(TensorId tensor, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from = 0, std::uint64_t live_until = OPEN_END, TileId tile = 0) {
  return {tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// Two tiles, so tile 1 exists for the other-tile and staging cases. The number of empty compute
// phases is the phase at which these tests expect an ended tensor to stop.
Schedule with_phases(std::size_t phases, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases.assign(phases, ComputePhase{});
  schedule.allocations = std::move(allocations);
  return schedule;
}

TEST(EndTensorLifetimes, EndsTheTensorAndEveryOpenHomeInsideItsMergedStorage) {
  // Tensor 1 has two touching ranges on tile 0, [0x100, 0x180) and [0x180, 0x200):
  //   0x100        0x180        0x200   0x240
  //   |--- T1 -----|---- T1 ----|
  //          |---- T2 -----|              inside the merged range: ended
  //                       |--- T3 ------------|   only partly inside: kept
  //   |------ T4 (bounded) -----|            already bounded: kept
  // T5 has the same bytes on tile 1, another tile: kept; T1's staging copy is not home storage.
  Schedule schedule =
      with_phases(4, {home(1, 0x100, 0x80),
                      home(1, 0x180, 0x80),
                      home(2, 0x140, 0x80, 2),
                      home(3, 0x1c0, 0x80),
                      home(4, 0x100, 0x100, 0, 3),
                      home(5, 0x100, 0x100, 0, OPEN_END, 1),
                      {1, 1, 0x50000, 0x80, 1, 2, AllocationKind::exchange_staging(1)}});
  // Only the two halves of T1 and the open T2 lying wholly inside them change, each to 4, the
  // phase count. Listing tensor 1 twice is accepted.
  Schedule expected = schedule;
  expected.allocations[0].live_until = 4;
  expected.allocations[1].live_until = 4;
  expected.allocations[2].live_until = 4;
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector<TensorId>{1, 1}));
  EXPECT_EQ(schedule, expected);
}

TEST(EndTensorLifetimes, AnEndedTensorLeavesTheTensorThatReusedItsBytes) {
  // Tensor 1 ended at phase 2 and tensor 2 took its bytes from there on; ending tensor 1 again
  // changes nothing.
  Schedule schedule = with_phases(3, {home(1, 0x100, 0x80, 0, 2), home(2, 0x100, 0x80, 2)});
  // Tensor 1's only home is already bounded, so nothing is closed, not even T2's open home on the
  // very same bytes.
  const Schedule before = schedule;
  ASSERT_TRUE(end_tensor_lifetimes(schedule, TensorId{1}));
  EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, UnknownTensorsAndNotYetLiveAliasesFail) {
  Schedule schedule = with_phases(1, {home(1, 0x100, 0x80), home(2, 0x100, 0x40, 1)});
  // Tensor 1 is valid and listed first, yet the schedule must stay as it was, so the whole list is
  // checked before any lifetime changes.
  const Schedule before = schedule;
  EXPECT_EQ(end_tensor_lifetimes(schedule, std::vector<TensorId>{1, 9}).error(),
            CompileError::graph("cannot end unknown tensor 9"));
  EXPECT_EQ(schedule, before);
  // Tensor 2 starts at phase 1, the current end, so it cannot end there.
  EXPECT_EQ(end_tensor_lifetimes(schedule, TensorId{1}).error(),
            CompileError::graph("tensor cannot end before an alias becomes live"));

  // With no phases the end phase is 0, which is tensor 1's own start, and the same error comes
  // back even though no other home exists.
  Schedule no_phases = with_phases(0, {home(1, 0x100, 0x80)});
  EXPECT_EQ(end_tensor_lifetimes(no_phases, TensorId{1}).error(),
            CompileError::graph("tensor cannot end before an alias becomes live"));

  // A tensor with only a staging copy is known, and nothing changes.
  Schedule staged =
      with_phases(2, {{7, 0, 0x50000, 0x80, 0, 1, AllocationKind::exchange_staging(0)}});
  const Schedule staged_before = staged;
  EXPECT_TRUE(end_tensor_lifetimes(staged, TensorId{7}));
  EXPECT_EQ(staged, staged_before);
}

TEST(EndTensorLifetimes, ALayerNormAppendedNextReusesTheEndedBytes) {
  const std::vector<RowShardPlacement> input = {{0, 0, 4, 16, 1, 0xa0000}};
  Schedule schedule = schedule_holding(1, input);
  // The last field is the bit pattern of the f32 value 1e-6.
  const AppendAffineLayerNormConfig config{0xa0000, 0xb0000, std::bit_cast<std::uint32_t>(1e-6f)};
  const auto first = append_affine_layer_norm_f16(schedule, input, config);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::span(input)));
  // After one layer norm the input's home ends at phase 2, which leaves 0xa0000 open to what is
  // appended next.
  EXPECT_EQ(schedule.allocations[0].live_until, 2U);
  const auto second = append_affine_layer_norm_f16(schedule, first->output, config);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->output[0].address, 0xa0000U);
  expect_sound_and_lowered(schedule);
}

TEST(MakeTensorsResident, PinsOnlyTheHomeAllocationsAppendedSinceTheStart) {
  Schedule schedule =
      with_phases(3, {home(1, 0x100, 0x80),
                      home(2, 0x200, 0x80, 2, 3),
                      {2, 1, 0x50000, 0x80, 1, 2, AllocationKind::exchange_staging(1)},
                      home(3, 0x300, 0x80, 2)});
  // Allocations from index 1 on are the new ones. Tensor 2's bounded home becomes whole-program,
  // while tensor 3's open home only moves its start to 0. Tensor 2's staging copy and tensor 1's
  // earlier home stay as they are, and tensor 3 listed twice is accepted.
  Schedule expected = schedule;
  expected.allocations[1].live_from = 0;
  expected.allocations[1].live_until = OPEN_END;
  expected.allocations[3].live_from = 0;
  ASSERT_TRUE(make_tensors_resident_since(schedule, 1, std::vector<TensorId>{2, 3, 3}));
  EXPECT_EQ(schedule, expected);
  EXPECT_TRUE(schedule.validate_allocations());
}

TEST(MakeTensorsResident, FailsOnBadStartsEarlierAllocationsAndUnknownTensors) {
  Schedule schedule = with_phases(
      1, {home(1, 0x100, 0x80), {2, 1, 0x50000, 0x80, 0, 1, AllocationKind::exchange_staging(0)}});
  const Schedule before = schedule;
  // A start of 3 lies past the two allocations in the list.
  EXPECT_EQ(make_tensors_resident_since(schedule, 3, std::vector<TensorId>{1}).error(),
            CompileError::graph("resident allocation start is out of range"));
  // Tensor 1's home sits at index 0, before the start, which the call refuses.
  EXPECT_EQ(make_tensors_resident_since(schedule, 1, std::vector<TensorId>{1}).error(),
            CompileError::graph(
                "newly appended tensors must not have allocations before allocation_start"));
  EXPECT_EQ(schedule, before);
  // Tensor 2 has no home allocation, tensor 8 none at all.
  EXPECT_EQ(make_tensors_resident(schedule, std::vector<TensorId>{2}).error(),
            CompileError::graph("cannot retain unknown tensor 2"));
  EXPECT_EQ(make_tensors_resident(schedule, std::vector<TensorId>{8}).error(),
            CompileError::graph("cannot retain unknown tensor 8"));
}

}  // namespace
}  // namespace vesk::compiler::rowwise
