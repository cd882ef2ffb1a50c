#include "vesk/compiler/memory/allocation_index.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::compiler {
namespace {

Allocation at(TensorId tensor, TileId tile, std::uint32_t address, std::uint64_t live_from,
              std::uint64_t live_until, AllocationKind kind) {
  return {tensor, tile, address, 0x100, live_from, live_until, kind};
}

// Tensor 5 on tile 2, interleaved with neighbours of the same tensor or tile:
// A0 staging of phase 3 [3, 4), A1 home, A2 staging of phase 7 [7, 8).
class AllocationIndexTest : public ::testing::Test {
 protected:
  const std::vector<Allocation> allocations = {
      at(5, 3, 0x9000, 0, OPEN_END, AllocationKind::home()),
      at(5, 2, 0x1000, 3, 4, AllocationKind::exchange_staging(3)),  // A0
      at(6, 2, 0x8000, 0, OPEN_END, AllocationKind::home()),
      at(5, 2, 0x2000, 0, OPEN_END, AllocationKind::home()),        // A1
      at(5, 2, 0x3000, 7, 8, AllocationKind::exchange_staging(7)),  // A2
      at(7, 2, 0x4000, 0, 9, AllocationKind::exchange_staging(0)),
  };
  const AllocationIndex index{allocations};
};

TEST_F(AllocationIndexTest, CandidatesFollowListOrder) {
  std::vector<const Allocation*> found;
  for (const Allocation& allocation : index.at(5, 2)) {
    found.push_back(&allocation);
  }
  EXPECT_EQ(found,
            (std::vector<const Allocation*>{&allocations[1], &allocations[3], &allocations[4]}));
  EXPECT_EQ(index.at(5, 4).advance(), nullptr);
  EXPECT_EQ(index.at(99, 2).advance(), nullptr);

  // A copy keeps its own position.
  AllocationCandidates first = index.at(5, 2);
  ASSERT_EQ(first.advance(), &allocations[1]);
  AllocationCandidates second = first;
  EXPECT_EQ(first.advance(), &allocations[3]);
  EXPECT_EQ(second.advance(), &allocations[3]);
  EXPECT_EQ(second.advance(), &allocations[4]);
  EXPECT_EQ(second.advance(), nullptr);
  EXPECT_EQ(second.advance(), nullptr);
}

TEST_F(AllocationIndexTest, ComputeInputsReadTheStagingCopyOfThePrecedingExchange) {
  struct Case {
    std::uint64_t compute_phase;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {3, 0x2000},  // staging of phase 3 is not yet written
      {4, 0x1000}, {5, 0x2000}, {7, 0x2000}, {8, 0x3000}, {9, 0x2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.compute_input_address(5, 2, c.compute_phase), c.expected) << c.compute_phase;
  }
  EXPECT_EQ(index.home_address(5, 2), 0x2000U);
  // A staging block over several phases serves every compute phase after its first.
  EXPECT_EQ(index.compute_input_address(7, 2, 1), 0x4000U);
  EXPECT_EQ(index.compute_input_address(7, 2, 9), 0x4000U);
}

TEST_F(AllocationIndexTest, MissingHomeNamesTensorAndTile) {
  const CompileError missing =
      CompileError::memory("missing home allocation for tensor 7 on tile 2");
  EXPECT_EQ(index.home_address(7, 2), std::unexpected(missing));
  EXPECT_EQ(index.compute_input_address(7, 2, 0), std::unexpected(missing));
  EXPECT_EQ(
      index.home_address(5, 65535),
      std::unexpected(CompileError::memory("missing home allocation for tensor 5 on tile 65535")));
}

TEST(AllocationIndex, AnAliasIsAHomeAndTheFirstOneWins) {
  const TensorId big = 0xFFFFFFFFFFFFFFFF;
  const std::vector<Allocation> allocations = {
      at(big, 65535, 0x10, 0, 1, AllocationKind::exchange_staging(0)),
      at(big, 65535, 0x20, 0, OPEN_END, AllocationKind::home_alias(1)),
      at(big, 65535, 0x30, 0, OPEN_END, AllocationKind::home()),
  };
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.home_address(big, 65535), 0x20U);
  EXPECT_EQ(index.next, (std::vector<std::uint64_t>{1, 2, AllocationCandidates::EXHAUSTED}));
  EXPECT_EQ(AllocationIndex{}.home_address(0, 0).error().kind, CompileError::Kind::Memory);
}

// The flat map keeps every key through its growths (it grows before it is three quarters full),
// tells keys that differ in one half apart, and serves again after a clear with nothing left of
// the keys before.
TEST(PairKeyMap, KeepsEveryKeyThroughGrowthAndClear) {
  PairKeyMap map;
  EXPECT_EQ(map.find(0, 0), nullptr);
  constexpr std::uint64_t KEYS = 5000;
  for (std::uint64_t i = 0; i < KEYS; ++i) {
    // Keys of one first half, and keys of one second half, side by side.
    const auto [value, inserted] = map.try_emplace(i % 50, i / 50, 2 * i);
    ASSERT_TRUE(inserted) << i;
    EXPECT_EQ(*value, 2 * i);
  }
  EXPECT_EQ(map.size(), KEYS);
  for (std::uint64_t i = 0; i < KEYS; ++i) {
    const std::uint64_t* value = map.find(i % 50, i / 50);
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, 2 * i);
  }
  EXPECT_EQ(map.find(50, 0), nullptr);
  EXPECT_EQ(map.find(0, KEYS / 50), nullptr);
  const auto [kept, inserted_again] = map.try_emplace(7, 3, 1);
  EXPECT_FALSE(inserted_again);
  EXPECT_EQ(*kept, 2 * (3 * 50 + 7));

  map.clear();
  EXPECT_EQ(map.size(), 0U);
  EXPECT_EQ(map.find(7, 3), nullptr);
  map.reserve(3);
  EXPECT_TRUE(map.try_emplace(7, 3, 9).second);
  EXPECT_EQ(*map.find(7, 3), 9U);
  EXPECT_EQ(map.find(3, 7), nullptr);
}

}  // namespace
}  // namespace vesk::compiler
