/*
 * Tests for the memory policy. They check the TORV arena bounds and the `torv` and `contiguous`
 * constructors with their validation. Most of the file covers `occupied_all`, which gives each
 * tile's merged, window-clipped occupancy for a schedule's allocations. That answer is cached in a
 * slot shared by copies of a policy. The cache is extended when allocations are only appended and
 * rebuilt when the window, schedule, tile count or list length changes. Each cached answer is
 * compared against a cold reference from a fresh policy.
 */
#include "vesk/compiler/memory/memory_policy.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vesk::compiler {
namespace {

using enum TorvMemoryRegion;

// Builds a home allocation for tensor 0, so tests vary only the tile, placement and lifetime.
Allocation block(TileId tile, std::uint32_t address, std::uint32_t size, std::uint64_t live_from,
                 std::uint64_t live_until) {
  return {0, tile, address, size, live_from, live_until, AllocationKind::home()};
}

TEST(TorvMemoryRegion, ArenasOfTheNamedRegions) {
  // The fixed interleaved window [0x80000, 0x88000) splits the space. OrdinaryLow runs from the
  // given base up to 0x80000, and OrdinaryHigh runs from 0x88000 up to the data limit.
  EXPECT_EQ(arena(OrdinaryLow, 0x68000, 0xe8000), (MemoryArena{0x68000, 0x80000}));
  EXPECT_EQ(arena(Interleaved, 0x68000, 0xe8000), (MemoryArena{0x80000, 0x88000}));
  EXPECT_EQ(arena(OrdinaryHigh, 0x68000, 0xe0000), (MemoryArena{0x88000, 0xe0000}));
  // The package constants in decimal are 0x80000 and 0x88000.
  EXPECT_EQ(vesk_package::TORV_INTERLEAVED_MEMORY_BASE, 524288U);
  EXPECT_EQ(vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT, 557056U);
}

TEST(MemoryPolicy, TorvListsArenasInTheGivenOrders) {
  const std::vector resident = {OrdinaryHigh, OrdinaryLow, Interleaved};
  const std::vector transient = {Interleaved};
  const Result<MemoryPolicy> policy = MemoryPolicy::torv(0x68000, 0xe8000, resident, transient);
  ASSERT_TRUE(policy) << policy.error().display();
  EXPECT_EQ(policy->resident,
            (std::vector<MemoryArena>{{0x88000, 0xe8000}, {0x68000, 0x80000}, {0x80000, 0x88000}}));
  EXPECT_EQ(policy->transient, (std::vector<MemoryArena>{{0x80000, 0x88000}}));
  EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment::Balanced);
  // No occupancy is cached before the first query.
  EXPECT_FALSE(policy->allocation_occupancy.slot->occupancy);
}

TEST(MemoryPolicy, TorvRejectsBoundsAndOrdersOutsideTheMap) {
  const std::vector<TorvMemoryRegion> all = {OrdinaryLow, Interleaved, OrdinaryHigh};
  struct Case {
    std::uint32_t ordinary_low_base;
    std::uint32_t data_limit;
    std::vector<TorvMemoryRegion> resident;
    std::vector<TorvMemoryRegion> transient;
    bool accepted;
  };
  // The base must stay below 0x80000 (0x7ffff passes, 0x80000 fails). The limit must exceed
  // 0x88000 and stay at or below 0xe8000. Duplicate, empty or out-of-range region lists fail too,
  // and every rejection carries the same message.
  const Case cases[] = {
      {0x7ffff, 0xe8000, all, all, true},
      {0x80000, 0xe8000, all, all, false},
      {0x68000, 0x88001, all, all, true},
      {0x68000, 0x88000, all, all, false},
      {0x68000, 0xe8001, all, all, false},
      {0x68000, 0xe8000, {OrdinaryHigh, OrdinaryHigh}, all, false},
      {0x68000, 0xe8000, all, {Interleaved, OrdinaryLow, Interleaved}, false},
      {0x68000, 0xe8000, {}, all, false},
      {0x68000, 0xe8000, all, {}, false},
      {0x68000, 0xe8000, {static_cast<TorvMemoryRegion>(7)}, all, false},
  };
  for (const Case& c : cases) {
    const Result<MemoryPolicy> policy =
        MemoryPolicy::torv(c.ordinary_low_base, c.data_limit, c.resident, c.transient);
    if (c.accepted) {
      EXPECT_TRUE(policy) << std::hex << c.ordinary_low_base << " " << c.data_limit;
    } else {
      EXPECT_EQ(policy.error(), CompileError::memory("invalid allocatable TORV SRAM bounds"))
          << std::hex << c.ordinary_low_base << " " << c.data_limit;
    }
  }
}

TEST(MemoryPolicy, ContiguousAndValidate) {
  MemoryPolicy policy = MemoryPolicy::contiguous(0xa0000, 0xe8000);
  EXPECT_EQ(policy.resident, (std::vector<MemoryArena>{{0xa0000, 0xe8000}}));
  EXPECT_EQ(policy.transient, policy.resident);
  EXPECT_TRUE(policy.validate());
  // Overlapping arenas are allowed.
  policy.resident.push_back({0xa0000, 0xa1000});
  EXPECT_TRUE(policy.validate());

  const CompileError invalid = CompileError::memory("invalid tile-memory policy");
  // base == limit gives an empty arena, which validation rejects.
  EXPECT_EQ(MemoryPolicy::contiguous(0x100, 0x100).validate().error(), invalid);
  MemoryPolicy no_transient = MemoryPolicy::contiguous(0x0, 0x100);
  no_transient.transient.clear();
  EXPECT_EQ(no_transient.validate().error(), invalid);
  MemoryPolicy no_resident = MemoryPolicy::contiguous(0x0, 0x100);
  no_resident.resident.clear();
  EXPECT_EQ(no_resident.validate().error(), invalid);
}

// Two tiles; the window [0x1000, 0x2000).
class OccupiedAll : public ::testing::Test {
 protected:
  void SetUp() override { schedule.tile_count = 2; }

  TileOccupancy uncached() const {
    // A fresh policy answers with a cold cache. Its own arenas don't matter because the window is
    // passed explicitly.
    return MemoryPolicy::contiguous(0, 1).occupied_all(schedule, 0x1000, 0x2000);
  }

  Schedule schedule;
  MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
};

TEST_F(OccupiedAll, SkipsOnlyWhatIsDeadOverTheWholeProgram) {
  // A block is skipped only if it can't overlap [0, OPEN_END) by the plain formula, meaning
  // live_from < OPEN_END and live_until > 0 must both hold. For example, (7, 3) passes both tests.
  // On tile 1, the clipped [0x1000, 0x1100), [0x1100, 0x1200) and [0x1200, 0x1300) merge into one
  // interval.
  schedule.allocations = {
      block(0, 0x1000, 0x100, 0, OPEN_END),         // resident: its whole range
      block(0, 0x1800, 0x100, 0, 0),                // live_until 0: nothing
      block(0, 0x1900, 0x100, OPEN_END, OPEN_END),  // live_from at the open end: nothing
      block(1, 0x1200, 0x100, 7, 3),                // inverted, but kept by this rule
      block(1, 0x0f00, 0x200, 2, 3),                // clipped to [0x1000, 0x1100)
      block(1, 0x1fc0, 0x100, 2, 3),                // clipped to [0x1fc0, 0x2000)
      block(1, 0x1100, 0x000, 2, 3),                // zero size: nothing
      block(1, 0x1100, 0x100, 4, 5),                // touches both neighbours: merged
      block(2, 0x1000, 0x100, 0, 1),                // a tile beyond the schedule's count: ignored
  };
  const TileOccupancy expected = {
      {{0x1000, 0x1100}},
      {{0x1000, 0x1300}, {0x1fc0, 0x2000}},
  };
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), expected);
}

TEST_F(OccupiedAll, IncrementalCallsMatchOneCallOverTheWholeSchedule) {
  const std::vector<Allocation> all = {
      block(0, 0x1000, 0x100, 0, 2), block(1, 0x1400, 0x100, 1, 3), block(0, 0x1080, 0x100, 2, 4),
      block(0, 0x1600, 0x40, 0, 1),  block(1, 0x1300, 0x100, 3, 4), block(0, 0x1640, 0x40, 1, 2),
  };
  // Querying on every other push makes the cache grow by one allocation at first, then by two.
  for (std::size_t i = 0; i < all.size(); ++i) {
    schedule.allocations.push_back(all[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), uncached()) << i;
    }
  }
  // On tile 0, [0x1000, 0x1100) and [0x1080, 0x1180) overlap, and [0x1600, 0x1640) touches
  // [0x1640, 0x1680). On tile 1, [0x1400, 0x1500) touches [0x1300, 0x1400).
  const TileOccupancy expected = {
      {{0x1000, 0x1180}, {0x1600, 0x1680}},
      {{0x1300, 0x1500}},
  };
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), expected);
  // The cache records how many allocations it has absorbed, six here.
  EXPECT_EQ(policy.allocation_occupancy.slot->occupancy->allocation_count, all.size());
}

TEST_F(OccupiedAll, RebuildsForAnotherWindowScheduleOrAShorterList) {
  schedule.allocations = {block(0, 0x1000, 0x100, 0, 1), block(0, 0x1800, 0x100, 0, 1)};
  ASSERT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), uncached());
  // A shorter list can't be an append, so the cached answer must be rebuilt.
  schedule.allocations.pop_back();
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), (TileOccupancy{{{0x1000, 0x1100}}, {}}));
  // A narrower window clips tile 0's block from 0x1000 up to 0x1080.
  EXPECT_EQ(policy.occupied_all(schedule, 0x1080, 0x1800), (TileOccupancy{{{0x1080, 0x1100}}, {}}));
  Schedule other = schedule;
  other.allocations = {block(1, 0x1200, 0x10, 0, 1)};
  EXPECT_EQ(policy.occupied_all(other, 0x1000, 0x2000), (TileOccupancy{{}, {{0x1200, 0x1210}}}));
  other.tile_count = 3;
  // A changed tile count changes the number of rows in the answer.
  EXPECT_EQ(policy.occupied_all(other, 0x1000, 0x2000).size(), 3U);
}

TEST_F(OccupiedAll, CopiesShareTheCache) {
  schedule.allocations = {block(0, 0x1000, 0x100, 0, 1)};
  // The copy compares equal to the original.
  const MemoryPolicy copy = policy;
  EXPECT_EQ(copy, policy);
  ASSERT_EQ(copy.occupied_all(schedule, 0x1000, 0x2000), uncached());
  // A change in place is not seen again (allocations may only be appended), which shows the
  // original is served from the cache its copy filled.
  schedule.allocations[0].address = 0x1800;
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000), (TileOccupancy{{{0x1000, 0x1100}}, {}}));
  // A moved-from policy still answers, uncached.
  MemoryPolicy moved = std::move(policy);
  EXPECT_EQ(policy.occupied_all(schedule, 0x1000, 0x2000),  // NOLINT(bugprone-use-after-move)
            uncached());
}

TEST_F(OccupiedAll, ConcurrentCallsOnOnePolicyAgree) {
  constexpr int THREADS = 8;
  constexpr int CALLS = 200;
  // 512 blocks alternate between two tiles over 64 slots spaced 0x40 apart. Each block is 0x20
  // bytes with lifetime [i % 7, i % 7 + 2), so many merge and some fall outside the half window.
  for (std::uint32_t i = 0; i < 512; ++i) {
    schedule.allocations.push_back(
        block(static_cast<TileId>(i % 2), 0x1000 + (i % 64) * 0x40, 0x20, i % 7, i % 7 + 2));
  }
  // Both reference answers are computed single-threaded before any thread starts.
  const TileOccupancy full = uncached();
  const TileOccupancy half = MemoryPolicy::contiguous(0, 1).occupied_all(schedule, 0x1000, 0x1400);
  // Each thread writes only its own counter, so no counter is shared.
  std::vector<int> mismatches(THREADS, 0);
  {
    // The jthreads join when this scope ends, before the counters are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int call = 0; call < CALLS; ++call) {
          // Alternating windows force rebuilds between incremental hits.
          const bool use_half = (call + t) % 3 == 0;
          const TileOccupancy found =
              policy.occupied_all(schedule, 0x1000, use_half ? 0x1400 : 0x2000);
          mismatches[t] += found != (use_half ? half : full) ? 1 : 0;
        }
      });
    }
  }
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace vesk::compiler
