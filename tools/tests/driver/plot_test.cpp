// The pictures: one box per allocation with the schedule's addresses and lifetimes, tiles at their
// Kelda places with their peaks, an epoch's bars at the cycles of its lowered rows, every shape
// inside its frame, and the errors for views that cannot be drawn.
#include "vesk/driver/plot.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;

// One drawn rectangle of a given class, with its geometry and hover title.
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string title;
};

std::vector<Box> boxes(const std::string& svg, const std::string& css_class) {
  static const std::regex RECT(
      R"svg(<rect x="([-0-9.]+)" y="([-0-9.]+)" width="([-0-9.]+)" height="([-0-9.]+)" class="([^"]*)"[^>]*>(<title>([^<]*)</title>)?)svg");
  std::vector<Box> found;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), RECT); it != std::sregex_iterator();
       ++it) {
    const std::smatch& match = *it;
    if (match[5] == css_class) {
      found.push_back({std::stod(match[1]), std::stod(match[2]), std::stod(match[3]),
                       std::stod(match[4]), match[7]});
    }
  }
  return found;
}

std::vector<std::string> titles(const std::vector<Box>& found) {
  std::vector<std::string> result;
  for (const Box& box : found) {
    result.push_back(box.title);
  }
  return result;
}

// Every box lies within [left, right] × [top, bottom].
void expect_inside(const std::vector<Box>& found, double left, double top, double right,
                   double bottom) {
  for (const Box& box : found) {
    EXPECT_GE(box.x, left) << box.title;
    EXPECT_GE(box.y, top) << box.title;
    EXPECT_LE(box.x + box.width, right + 1e-9) << box.title;
    EXPECT_LE(box.y + box.height, bottom + 1e-9) << box.title;
  }
}

// Tile 1 over four phases: a home block, an alias inside it, a staging buffer filled by phase 1,
// an open-ended home block, and two blocks that hold nothing; tile 0 holds the sent tensor.
Schedule tile_fixture() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {ComputePhase{}, ExchangePhase{{Transfer{0, 1, 9, 64}}}, ComputePhase{},
                     ComputePhase{}};
  schedule.allocations = {
      Allocation{9, 0, 0x58000, 64, 0, OPEN_END, AllocationKind::home()},
      Allocation{1, 1, 0x58000, 0x1000, 0, 3, AllocationKind::home()},
      Allocation{2, 1, 0x58400, 0x100, 1, 2, AllocationKind::home_alias(1)},
      Allocation{9, 1, 0x50000, 64, 1, 2, AllocationKind::exchange_staging(1)},
      Allocation{3, 1, 0x88000, 0x8000, 2, OPEN_END, AllocationKind::home()},
      Allocation{4, 1, 0x60000, 0, 0, 2, AllocationKind::home()},
      Allocation{5, 1, 0x60000, 16, 2, 2, AllocationKind::home()},
  };
  return schedule;
}

TEST(Plot, TileDrawsOneBoxPerAllocationWithItsAddressesAndLifetime) {
  const auto svg = plot_tile_memory(tile_fixture(), 1, TileExtent::Full);
  ASSERT_TRUE(svg.has_value()) << svg.error();
  // Storage first, in allocation order, then the alias on top.
  EXPECT_EQ(titles(boxes(*svg, "allocation home")),
            (std::vector<std::string>{
                "tensor 1 Home, [0x58000, 0x59000) 4096 bytes, phases [0, 3)",
                "tensor 3 Home, [0x88000, 0x90000) 32768 bytes, phases [2, open end)",
            }));
  EXPECT_EQ(
      titles(boxes(*svg, "allocation staging")),
      (std::vector<std::string>{
          "tensor 9 ExchangeStaging of phase 1, [0x50000, 0x50040) 64 bytes, phases [1, 2)"}));
  EXPECT_EQ(titles(boxes(*svg, "allocation alias")),
            (std::vector<std::string>{
                "tensor 2 HomeAlias of tensor 1, [0x58400, 0x58500) 256 bytes, phases [1, 2)"}));
  EXPECT_NE(svg->find("<title>exchange window [0x50000, 0x58000)</title>"), std::string::npos);
  EXPECT_NE(svg->find("<title>interleaved [0x80000, 0x88000)</title>"), std::string::npos);
  EXPECT_NE(svg->find("<title>ordinary high [0x88000, 0xe8000)</title>"), std::string::npos);

  // The frame spans phases 0-4 over x 80-680 and addresses 0xe8000-0x50000 over y 56-572: the
  // open-ended block runs to the right edge and the home block's box sits at its address.
  const Box open = boxes(*svg, "allocation home")[1];
  EXPECT_DOUBLE_EQ(open.x, 380);
  EXPECT_DOUBLE_EQ(open.x + open.width, 680);
  const Box home = boxes(*svg, "allocation home")[0];
  EXPECT_NEAR(home.y + home.height, 56 + 516.0 * (0xe8000 - 0x58000) / 0x98000, 0.05);
  EXPECT_NEAR(home.width, 450, 0.05);
  for (const char* css_class : {"allocation home", "allocation alias", "allocation staging"}) {
    expect_inside(boxes(*svg, css_class), 80, 56, 680, 572);
  }

  // By default the picture spans the used addresses [0x50000, 0x90000) and a thirty-second of
  // them (0x2000) on each side; regions are cut to that range.
  const auto zoomed = plot_tile_memory(tile_fixture(), 1);
  ASSERT_TRUE(zoomed.has_value()) << zoomed.error();
  EXPECT_NE(zoomed->find("live peak 36864 bytes at phase 2; used addresses [0x4e000, 0x92000)"),
            std::string::npos);
  const Box near = boxes(*zoomed, "allocation home")[0];
  EXPECT_NEAR(near.y + near.height, 56 + 516.0 * (0x92000 - 0x58000) / 0x44000, 0.05);
  for (const char* css_class :
       {"region", "allocation home", "allocation alias", "allocation staging"}) {
    expect_inside(boxes(*zoomed, css_class), 80, 56, 680, 572);
  }
}

TEST(Plot, TileAxisGrowsToHoldAddressesOutsideTheMap) {
  Schedule schedule = tile_fixture();
  schedule.allocations.push_back(Allocation{6, 2, 0x100, 0x100, 0, 9, AllocationKind::home()});
  const auto svg = plot_tile_memory(schedule, 2, TileExtent::Full);
  ASSERT_TRUE(svg.has_value()) << svg.error();
  const std::vector<Box> found = boxes(*svg, "allocation home");
  ASSERT_EQ(found.size(), 1U);
  // Nine phases wide (beyond the schedule's four), down to address 0x100.
  EXPECT_DOUBLE_EQ(found[0].x + found[0].width, 680);
  EXPECT_DOUBLE_EQ(found[0].y + found[0].height, 572);
  expect_inside(boxes(*svg, "region"), 80, 56, 680, 572);

  // Lifetimes near the top of 64 bits still give a finite axis.
  schedule.allocations.push_back(
      Allocation{7, 3, 0x58000, 64, OPEN_END - 2, OPEN_END - 1, AllocationKind::home()});
  const auto far = plot_tile_memory(schedule, 3);
  ASSERT_TRUE(far.has_value()) << far.error();
  EXPECT_EQ(boxes(*far, "allocation home").size(), 1U);
  EXPECT_NE(far->find(">18000000000000000000</text>"), std::string::npos);
}

TEST(Plot, HeatPlacesEveryTileOnTheBoardWithItsLivePeak) {
  // Tile 1's live peak is 0x1000 + 0x8000 = 36864 bytes at phase 2, though its storage spans
  // [0x50000, 0x90000); the recorded peak or that extent is only the second figure.
  Schedule schedule = tile_fixture();
  schedule.peak_sram = {{0, 100}, {3, 200}};
  const auto svg = plot_heat_map(schedule);
  ASSERT_TRUE(svg.has_value()) << svg.error();
  const std::vector<Box> tiles = boxes(*svg, "tile");
  ASSERT_EQ(tiles.size(), 4U);
  // Logical 0, 1, 2, 3 sit at physical 0, 2, 64, 66: cells of 14 from (60, 64).
  const std::vector<Box> expected = {
      {60, 64, 14, 14,
       "tile 0 (physical 0, row 0, column 0): live peak 64 bytes, recorded peak 100 bytes"},
      {88, 64, 14, 14,
       "tile 1 (physical 2, row 0, column 2): live peak 36864 bytes, storage extent 262144 "
       "bytes"},
      {60, 78, 14, 14, "tile 2 (physical 64, row 1, column 0): no allocation"},
      {88, 78, 14, 14,
       "tile 3 (physical 66, row 1, column 2): live peak 0 bytes, recorded peak 200 bytes"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tiles[i].title, expected[i].title);
    EXPECT_DOUBLE_EQ(tiles[i].x, expected[i].x);
    EXPECT_DOUBLE_EQ(tiles[i].y, expected[i].y);
  }
  EXPECT_NE(svg->find("min 0, median 64, max 36864 bytes over 3 tiles"), std::string::npos);

  // The last logical tile lands at the far corner of the board.
  schedule.tile_count = 1472;
  const auto full = plot_heat_map(schedule);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(boxes(*full, "tile").size(), 1472U);
  expect_inside(boxes(*full, "tile"), 60, 64, 60 + 64 * 14, 64 + 23 * 14);
  EXPECT_NE(full->find("tile 1471 (physical 63, row 0, column 63): no allocation"),
            std::string::npos);
}

// Tile 0 sends tensor 0 to tile 1 and tensor 1 to tile 2: the groups share tile 0 and take two
// slots.
Schedule two_slots() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {ExchangePhase{{Transfer{0, 1, 0, 64}, Transfer{0, 2, 1, 256}}}};
  schedule.allocations = {
      Allocation{0, 0, 0x58000, 64, 0, OPEN_END, AllocationKind::home()},
      Allocation{1, 0, 0x58100, 256, 0, OPEN_END, AllocationKind::home()},
      Allocation{0, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{1, 2, 0x50000, 256, 0, 1, AllocationKind::exchange_staging(0)},
  };
  return schedule;
}

std::uint64_t cycles(const exchange::Row& row) {
  return *exchange::plan_event_cycles(row);
}

TEST(Plot, ExchangeDrawsTheLoweredEpoch) {
  // Logical 0 -> 1 alone: the sender waits delay(139) and sends 16 words, [140, 156); the
  // receiver's multiplexer selection ends at 113 and its receive words at 113 + 16 + 36 = 165.
  Schedule single = two_slots();
  std::get<ExchangePhase>(single.phases[0]).transfers.pop_back();
  const auto svg = plot_exchange_epoch(single, 0);
  ASSERT_TRUE(svg.has_value()) << svg.error();
  EXPECT_NE(svg->find("exchange phase 0 on Kelda: 186 cycles"), std::string::npos);
  EXPECT_EQ(titles(boxes(*svg, "send")),
            (std::vector<std::string>{
                "tile 0 sends tensor 0 (64 bytes) to tile 1, slot 0: cycles [140, 156)"}));
  EXPECT_EQ(titles(boxes(*svg, "receive")),
            (std::vector<std::string>{
                "tile 1 receives tensor 0 (64 bytes) from tile 0, slot 0: cycles [113, 165)"}));
  EXPECT_EQ(titles(boxes(*svg, "slot")), (std::vector<std::string>{"slot 0: cycles [0, 186)"}));

  // Two slots on one timeline: the second starts one cycle after the first one's rows end, and
  // the epoch's horizon closes it.
  const Schedule schedule = two_slots();
  const auto lowered = schedule.lower_exchanges(exchange::Topology::kelda());
  ASSERT_TRUE(lowered.has_value());
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2U);
  const std::uint64_t first_end =
      std::max(cycles(epoch.groups[0].sender), cycles(epoch.groups[0].receivers[0]));
  const auto two = plot_exchange_epoch(schedule, 0);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_NE(
      two->find(fmt::format("exchange phase 0 on Kelda: {} cycles", epoch.cost.estimated_cycles)),
      std::string::npos);
  EXPECT_EQ(titles(boxes(*two, "slot")),
            (std::vector<std::string>{
                fmt::format("slot 0: cycles [0, {})", first_end),
                fmt::format("slot 1: cycles [{}, {})", first_end + 1, epoch.cost.estimated_cycles),
            }));
  const std::vector<Box> sends = boxes(*two, "send");
  ASSERT_EQ(sends.size(), 2U);
  EXPECT_NE(sends[1].title.find("slot 1: cycles ["), std::string::npos) << sends[1].title;
  EXPECT_GT(sends[1].x, sends[0].x + sends[0].width);
  for (const char* css_class : {"send", "receive", "slot"}) {
    expect_inside(boxes(*two, css_class), 90, 76, 850, 76 + 3 * 14);
  }
}

TEST(Plot, ExchangeKeepsTheBusiestLanes) {
  // Forty pairs 2i -> 2i + 1 moving 256 (i + 1) bytes each: the 64 busiest are tiles 16 to 79.
  Schedule schedule;
  schedule.tile_count = 80;
  ExchangePhase phase;
  for (TileId i = 0; i < 40; ++i) {
    const std::uint32_t bytes = 256U * (i + 1U);
    phase.transfers.push_back(
        Transfer{static_cast<TileId>(2 * i), static_cast<TileId>(2 * i + 1), i, bytes});
    schedule.allocations.push_back(Allocation{i, static_cast<TileId>(2 * i), 0x58000, bytes, 0,
                                              OPEN_END, AllocationKind::home()});
    schedule.allocations.push_back(Allocation{i, static_cast<TileId>(2 * i + 1), 0x50000, bytes, 0,
                                              1, AllocationKind::exchange_staging(0)});
  }
  schedule.phases = {phase};
  const auto svg = plot_exchange_epoch(schedule, 0);
  ASSERT_TRUE(svg.has_value()) << svg.error();
  EXPECT_NE(svg->find("64 of 80 taking-part tiles (the busiest)"), std::string::npos);
  EXPECT_EQ(boxes(*svg, "send").size() + boxes(*svg, "receive").size(), 64U);
  EXPECT_EQ(svg->find(">tile 15</text>"), std::string::npos);
  EXPECT_NE(svg->find(">tile 16</text>"), std::string::npos);
  EXPECT_NE(svg->find(">tile 79</text>"), std::string::npos);

  // Equal bytes everywhere: the smallest tiles, whole pairs, so that sends and receives both
  // show (a receiver's rows are longer than its sender's, which must not decide).
  for (Transfer& transfer : std::get<ExchangePhase>(schedule.phases[0]).transfers) {
    transfer.bytes = 64;
  }
  for (Allocation& allocation : schedule.allocations) {
    allocation.size = 64;
  }
  const auto even = plot_exchange_epoch(schedule, 0);
  ASSERT_TRUE(even.has_value()) << even.error();
  EXPECT_EQ(boxes(*even, "send").size(), 32U);
  EXPECT_EQ(boxes(*even, "receive").size(), 32U);
  EXPECT_NE(even->find(">tile 63</text>"), std::string::npos);
  EXPECT_EQ(even->find(">tile 64</text>"), std::string::npos);
}

TEST(Plot, ExchangeRanksReceiversByWhatTheyReceive) {
  // A ring of 64 tiles each sending 128 bytes and receiving 128 (256 moved, 128 at most one
  // way), and tile 64 sending 192 bytes to tile 65: counted by the larger direction, the pair
  // outranks the ring, so the receiver's lane is drawn.
  Schedule schedule;
  schedule.tile_count = 66;
  ExchangePhase phase;
  const auto send = [&](TileId from, TileId to, std::uint32_t bytes) {
    phase.transfers.push_back(Transfer{from, to, from, bytes});
    schedule.allocations.push_back(
        Allocation{from, from, 0x58000, bytes, 0, OPEN_END, AllocationKind::home()});
    schedule.allocations.push_back(
        Allocation{from, to, 0x50000, bytes, 0, 1, AllocationKind::exchange_staging(0)});
  };
  for (TileId i = 0; i < 64; ++i) {
    send(i, static_cast<TileId>((i + 1) % 64), 128);
  }
  send(64, 65, 192);
  schedule.phases = {phase};
  const auto svg = plot_exchange_epoch(schedule, 0);
  ASSERT_TRUE(svg.has_value()) << svg.error();
  EXPECT_NE(svg->find(">tile 65</text>"), std::string::npos);
  EXPECT_NE(svg->find("<title>tile 65 receives tensor 64 (192 bytes)"), std::string::npos);
  EXPECT_EQ(svg->find(">tile 63</text>"), std::string::npos);
}

TEST(Plot, SaysWhyAViewCannotBeDrawn) {
  const Schedule schedule = tile_fixture();
  EXPECT_EQ(plot_tile_memory(schedule, 4).error(),
            "tile 4 is not a tile of the schedule (4 tiles)");
  EXPECT_EQ(plot_exchange_epoch(schedule, 0).error(),
            "phase 0 is not an exchange phase of the schedule (4 phases); exchange phases: 1");
  EXPECT_EQ(plot_exchange_epoch(schedule, 4).error(),
            "phase 4 is not an exchange phase of the schedule (4 phases); exchange phases: 1");
  Schedule computes;
  computes.phases.resize(30, ExchangePhase{});
  computes.phases[0] = ComputePhase{};
  EXPECT_EQ(plot_exchange_epoch(computes, 0).error(),
            "phase 0 is not an exchange phase of the schedule (30 phases); exchange phases: 1, "
            "2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 and 17 more");
  computes.phases = {ComputePhase{}};
  EXPECT_EQ(plot_exchange_epoch(computes, 0).error(),
            "phase 0 is not an exchange phase of the schedule (1 phases); it has none");
  Schedule wide = schedule;
  wide.tile_count = 1473;
  EXPECT_EQ(plot_heat_map(wide).error(),
            "the schedule's 1473 tiles do not fit the Kelda board's 1472");
  EXPECT_EQ(plot_exchange_epoch(wide, 1).error(),
            "the schedule does not lower on the Kelda board: invalid graph: exchange topology has "
            "too few tiles");

  // Through a document: a tile number beyond 16 bits, and a document without a schedule.
  json::Json answer = json::Json::object();
  answer["result"] = json::to_json(schedule);
  EXPECT_EQ(plot(answer, {PlotView::Tile, 65537}).error(),
            "tile 65537 is not a tile of the schedule (4 tiles)");
  EXPECT_TRUE(plot(answer, {PlotView::Heat, 0}).has_value());
  EXPECT_EQ(plot(json::Json::parse("[1, 2]"), {PlotView::Heat, 0}).error().substr(0, 17),
            "no schedule found");
}

}  // namespace
}  // namespace vesk::driver
