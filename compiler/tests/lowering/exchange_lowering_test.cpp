#include "vesk/compiler/lowering/exchange_lowering.hpp"

#include <gtest/gtest.h>

#include "vesk/compiler/lowering/lowered_exchange.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {
namespace {

const exchange::Topology& kelda() {
  static const exchange::Topology topology = exchange::Topology::kelda();
  return topology;
}

// One exchange phase; a home block of each tensor on its source at 0x62000 and a staging block
// on each destination at 0x52000, all live over [0, 1).
Schedule one_phase(std::vector<Transfer> transfers, std::uint16_t tile_count = 16) {
  Schedule schedule;
  for (const Transfer& t : transfers) {
    schedule.allocations.push_back(
        {t.tensor, t.source_tile, 0x62000, t.bytes, 0, 1, AllocationKind::home()});
    schedule.allocations.push_back({t.tensor, t.destination_tile, 0x52000, t.bytes, 0, 1,
                                    AllocationKind::exchange_staging(0)});
  }
  schedule.phases.push_back(ExchangePhase{std::move(transfers)});
  schedule.tile_count = tile_count;
  return schedule;
}

std::string error_of(const Schedule& schedule, Packing packing = Packing::Specified) {
  const auto lowered = schedule.lower_exchanges(kelda(), LoweringOptions{packing});
  return lowered ? "ok" : lowered.error().display();
}

TEST(ExchangeLowering, InactiveRowAndEmptyPhase) {
  Schedule schedule;
  schedule.phases.push_back(ExchangePhase{});
  schedule.tile_count = 4;
  const auto lowered = schedule.lower_exchanges(kelda());
  ASSERT_TRUE(lowered);
  ASSERT_EQ(lowered->size(), 1U);
  EXPECT_TRUE((*lowered)[0].epochs.empty());
  EXPECT_EQ((*lowered)[0].cost, ExchangeCost{});
  EXPECT_EQ(LoweredExchangeEpoch{}.row_for(7),
            (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
  const auto programs = schedule.lower_tile_programs(kelda());
  ASSERT_TRUE(programs);
  for (const auto& program : *programs) {
    EXPECT_TRUE(program.steps.empty()) << "a phase without transfers adds no step";
  }
}

TEST(ExchangeLowering, ErrorsNameTheirCause) {
  Schedule cycle = one_phase({{3, 1, 0, 256}, {1, 3, 0, 256}});
  std::erase_if(cycle.allocations, [](const Allocation& a) { return a.tensor == 0; });
  cycle.allocations.push_back({0, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});
  cycle.allocations.push_back({0, 3, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});

  Schedule no_staging = one_phase({{0, 1, 0, 64}});
  std::erase_if(no_staging.allocations, [](const Allocation& a) { return a.kind.is_staging(); });
  Schedule no_source = one_phase({{0, 1, 0, 64}});
  std::erase_if(no_source.allocations, [](const Allocation& a) { return a.kind.is_home(); });
  Schedule too_many_tiles = one_phase({{0, 1, 0, 64}}, 1473);

  struct Case {
    Schedule schedule;
    const char* expected;
  };
  const Case cases[] = {
      {one_phase({{0, 1, 0, 6}}), "invalid graph: tensor 0 exchange size is not whole words"},
      {no_staging, "SRAM allocation failed: missing staging allocation for tensor 0 on tile 1"},
      {no_source,
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: "
       "tensor 0 on tile 0"},
      {too_many_tiles, "invalid graph: exchange topology has too few tiles"},
      {one_phase({{0, 1472, 0, 64}}),
       "exchange lowering failed: logical tile 1472 is out of range"},
      {one_phase({{2, 2, 0, 64}}), "invalid graph: invalid exchange transfer"},
      {one_phase({{0, 1, 0, 4 * 4149}}),
       "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
      {cycle,
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: "
       "tensor 0 on tile 1, tensor 0 on tile 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.schedule), c.expected);
    // Packing places the groups in the same order, so it meets the same failure first.
    EXPECT_EQ(error_of(c.schedule, Packing::Packed), c.expected);
  }
}

// Two groups that share tile 0 tie on saturation and degree; the smaller source goes first
// whatever the transfer order, and the later slot starts after the earlier one has ended.
TEST(ExchangeLowering, ColouringTieBreakPrefersSmallerSourceAndSerialisesSharedTiles) {
  const auto lowered = one_phase({{5, 0, 0, 64}, {3, 0, 1, 64}}).lower_exchanges(kelda());
  ASSERT_TRUE(lowered);
  const auto& epoch = (*lowered)[0].epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2U);
  EXPECT_EQ(epoch.groups[0].source_tile, 3);
  EXPECT_EQ(epoch.groups[1].source_tile, 5);
  const auto first_end = exchange::plan_event_cycles(epoch.groups[0].receivers[0]);
  ASSERT_TRUE(first_end);
  // The later group is shifted: its rows are no longer the unshifted point-to-point rows.
  const auto unshifted = kelda().point_to_point(5, 0, 16);
  ASSERT_TRUE(unshifted);
  EXPECT_NE(epoch.groups[1].sender, unshifted->sender);
  for (const auto& [tile, stream] : epoch.tile_rows) {
    EXPECT_EQ(exchange::plan_event_cycles(stream).value(), (*lowered)[0].cost.estimated_cycles)
        << "tile " << tile;
  }
  EXPECT_GT((*lowered)[0].cost.estimated_cycles, std::uint64_t{*first_end});
}

// Slot 0 holds a 1000-word transfer 0 -> 1 and a 10-word transfer 2 -> 3; 3 -> 4 conflicts with
// the short one, so it takes slot 1:
//
//   slots:   0 -> 1 |==========================|
//            2 -> 3 |==|
//            3 -> 4                             |==|   (after the slot's slowest group)
//   packed:  3 -> 4     |==|                           (after tile 3's own row)
//
// Packed, the phase takes exactly as long as the long transfer alone.
TEST(ExchangeLowering, PackingStartsAGroupWhenItsOwnTilesAreFree) {
  const Schedule schedule = one_phase({{0, 1, 0, 4000}, {2, 3, 1, 40}, {3, 4, 2, 40}});
  const auto slots = schedule.lower_exchanges(kelda());
  const auto packed = schedule.lower_exchanges(kelda(), LoweringOptions{Packing::Packed});
  const auto long_alone = one_phase({{0, 1, 0, 4000}}).lower_exchanges(kelda());
  ASSERT_TRUE(slots && packed && long_alone);
  const std::uint64_t long_cycles = (*long_alone)[0].cost.estimated_cycles;
  EXPECT_GT((*slots)[0].cost.estimated_cycles, long_cycles);
  EXPECT_EQ((*packed)[0].cost.estimated_cycles, long_cycles);
  const auto& epoch = (*packed)[0].epochs.at(0);
  EXPECT_EQ(epoch.tile_rows.at(1), (*long_alone)[0].epochs.at(0).tile_rows.at(1));
  EXPECT_TRUE(check_lowered_epoch(kelda(), epoch));
}

// In phase 1 tile 1 holds tensor 0 both at home and in a buffer received in phase 0; the live
// buffer is the source.
TEST(BusiestTileWords, CountsATilesSendsAndReceivesApart) {
  // Tile 0 multicasts 8 words to tiles 1 and 2 (counted once), tile 1 sends 4 to tile 0, tile 2
  // sends 4 to tile 1. Sent: 8, 4, 4; received: 4, 12, 8. Tile 1 sends and receives at once, so
  // its 4 + 12 words are no bound: the bound is the 12 it receives.
  const auto group = [](TileId source, std::vector<TileId> destinations, std::uint32_t bytes) {
    LoweredExchangeGroup g;
    g.source_tile = source;
    g.destination_tiles = std::move(destinations);
    g.bytes = bytes;
    return g;
  };
  LoweredExchangeEpoch epoch;
  epoch.groups = {group(0, {1, 2}, 32), group(1, {0}, 16), group(2, {1}, 16)};
  EXPECT_EQ(busiest_tile_words(epoch), 12U);
  EXPECT_EQ(busiest_tile_words(LoweredExchangeEpoch{}), 0U);
}

TEST(ExchangeLowering, EarlierStagingIsPreferredOverHome) {
  Schedule schedule;
  schedule.phases.emplace_back(ExchangePhase{{{0, 1, 0, 64}}});
  schedule.phases.emplace_back(ExchangePhase{{{1, 2, 0, 64}}});
  schedule.allocations = {
      {0, 0, 0x62000, 64, 0, 2, AllocationKind::home()},
      {0, 1, 0x63000, 64, 0, 2, AllocationKind::home()},
      {0, 1, 0x52000, 64, 0, 2, AllocationKind::exchange_staging(0)},
      {0, 2, 0x53000, 64, 1, 2, AllocationKind::exchange_staging(1)},
  };
  schedule.tile_count = 16;
  const auto lowered = schedule.lower_exchanges(kelda());
  ASSERT_TRUE(lowered);
  auto plan = kelda().point_to_point(1, 2, 16);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(exchange::patch_sender_address(plan->sender, 0x52000));
  EXPECT_EQ((*lowered)[1].epochs.at(0).groups.at(0).sender, plan->sender);
  EXPECT_EQ(*lowered, *schedule.lower_exchanges(kelda())) << "lowering is deterministic";
}

// Tiles 0 and 1 exchange while tile 2 computes, on a 4-tile schedule.
TEST(TileProgramLowering, StepsShareIdleRowsAndResolveAddresses) {
  Schedule schedule = one_phase({{0, 1, 0, 64}}, 4);
  schedule.allocations.push_back({7, 2, 0x60000, 64, 0, 2, AllocationKind::home()});
  schedule.allocations.push_back({8, 2, 0x60100, 64, 0, 2, AllocationKind::home()});
  KernelCommand command{2, 8, {7}, {5, 6}, {"add", {4}, 1, "tail", 16}, {{"label", "x"}}};
  schedule.phases.push_back(ComputePhase{3, {command}});

  const auto programs = schedule.lower_tile_programs(kelda());
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->size(), 4U);
  for (const auto& program : *programs) {
    ASSERT_EQ(program.steps.size(), 2U);
  }
  const auto row = [&](int tile) { return std::get<ExchangeStep>((*programs)[tile].steps[0]).row; };
  EXPECT_EQ(row(2).words, row(3).words) << "idle tiles share one inactive row";
  EXPECT_EQ(*row(2),
            (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(*row(0), *row(2));
  EXPECT_EQ(
      std::get<ComputeStep>((*programs)[2].steps[1]).command,
      (LoweredComputeCommand{
          3, 1, 8, {7}, 0x60100, {0x60000}, {5, 6}, command.specialization, command.metadata}));
  EXPECT_EQ(std::get<IdleComputeStep>((*programs)[0].steps[1]), (IdleComputeStep{3, 1}));
  EXPECT_EQ(*programs, *schedule.lower_tile_programs(kelda()));

  schedule.phases.push_back(ComputePhase{4, {KernelCommand{4, 8, {}, {}, {}, {}}}});
  EXPECT_EQ(schedule.lower_tile_programs(kelda()).error().display(),
            "invalid graph: compute command tile 4 exceeds tile count 4");
}

}  // namespace
}  // namespace vesk::compiler
