// The schedule summary: the table for a small schedule whose figures are worked out by hand,
// finding the schedule inside an answer, and what is said when there is none or it cannot lower.
#include "vesk/driver/summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;

// Tile 0 sends tensor 0 (64 bytes, 16 words) to tile 1, which then computes tensor 1 from it.
Schedule send_then_compute() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {
      ExchangePhase{{Transfer{0, 1, 0, 64}}},
      ComputePhase{
          0, {KernelCommand{1, 1, {0}, {}, SpecializationKey{"add", {4}, 1, "tail", 16}, {}}}},
  };
  schedule.allocations = {
      Allocation{0, 0, 0x58000, 64, 0, OPEN_END, AllocationKind::home()},
      Allocation{0, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{1, 1, 0x58000, 32, 1, OPEN_END, AllocationKind::home()},
      Allocation{2, 1, 0x58000, 16, 1, OPEN_END, AllocationKind::home_alias(1)},
  };
  schedule.peak_sram = {{0, 100}, {1, 300}, {3, 200}};
  return schedule;
}

TEST(Summary, DescribesEveryMeasureOfASchedule) {
  // Logical 0 -> 1 is physical 0 -> 2 on the Kelda board, time to mux -28: the sender waits
  // delay(139) and sends 16 words (156 cycles); the receiver row runs 113 + 16 + 36 + 21 = 186
  // cycles (XPIC delays of 112 and 15, PIC delay 51 - 16, delay(16 + 4)), the phase's horizon.
  // Each tile moves 16 words, the bound: 186 / 16 = 11.625, printed to two places (ties to even).
  EXPECT_EQ(summary_table(send_then_compute()),
            "tiles                 4\n"
            "phases                2 (1 exchange, 1 compute)\n"
            "transfers             1 moving 64 bytes\n"
            "allocations           4\n"
            "  Home                       2 blocks, 96 bytes\n"
            "  HomeAlias                  1 blocks, 16 bytes\n"
            "  ExchangeStaging            1 blocks, 64 bytes\n"
            "dataflow: sound\n"
            "live peak per tile    min 64, median 64, max 64 bytes over 2 tiles\n"
            "peak SRAM per tile    min 100, median 200, max 300 bytes over 3 tiles\n"
            "busiest tiles         tile 1 (300 bytes), tile 3 (200 bytes), tile 0 (100 bytes)\n"
            "memory per tile       peak / live lower bound (most bytes live at one phase), worst "
            "first\n"
            "  tile 1              300 / 64 bytes = 4.69 at phase 0\n"
            "  tile 0              100 / 64 bytes = 1.56 at phase 0\n"
            "worst ratio           4.69 on tile 1 of 2 tiles with live bytes\n"
            "live at its peak      tensor 0 (64 bytes, staging)\n"
            "exchange on Kelda     1 launch, 186 cycles, 16 payload words; bound 16 words, "
            "11.62x\n"
            "  packed              186 cycles; bound 16 words, 11.62x\n"
            "  phase 0             1 launch, 186 cycles, 16 payload words; bound 16 words, "
            "11.62x\n");

  // Tensor 0 ends on tile 0 before the exchange that sends it.
  Schedule early_end = send_then_compute();
  early_end.allocations[0].live_from = 1;
  EXPECT_NE(summary_table(early_end).find("\ndataflow: tensor 0 on tile 0 in phase 0 (sent to tile "
                                          "1): read outside its storage\n"),
            std::string::npos);
}

// Tile 0 (peak recorded as 1100 bytes), live bytes per phase:
//
//   phase      0    1    2    3
//   tensor 0  100  100  100            Home [0, 3)
//   tensor 1       50                  Home [1, 2)
//   tensor 2            60             ExchangeStaging [2, 3)
//   tensor 5            60             Home [2, 3)
//   tensor 3                 20        Home [3, open end)
//   (tensor 4: a 40-byte alias of tensor 0 over [1, 3), owning no bytes)
//   sum       100  150  220  20    -> lower bound 220 at phase 2, ratio 5.00
//
// Had the sweep counted tensor 1 (freed at 2) beside the phase-2 arrivals, phase 2 would sum to
// 270. Tile 1 records no peak: its extent [0x60000, 0x60120) = 288 bytes over a lower bound of 64
// (ratio 4.50). Tile 3 records a peak but holds nothing live and has no ratio.
Schedule known_memory() {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases = {ComputePhase{}, ComputePhase{}, ExchangePhase{}, ComputePhase{}};
  schedule.allocations = {
      Allocation{0, 0, 0x58000, 100, 0, 3, AllocationKind::home()},
      Allocation{1, 0, 0x58100, 50, 1, 2, AllocationKind::home()},
      Allocation{2, 0, 0x50000, 60, 2, 3, AllocationKind::exchange_staging(2)},
      Allocation{5, 0, 0x58200, 60, 2, 3, AllocationKind::home()},
      Allocation{3, 0, 0x58000, 20, 3, OPEN_END, AllocationKind::home()},
      Allocation{4, 0, 0x58000, 40, 1, 3, AllocationKind::home_alias(0)},
      Allocation{6, 1, 0x60000, 64, 0, 1, AllocationKind::home()},
      Allocation{7, 1, 0x60100, 32, 1, 2, AllocationKind::home()},
      Allocation{8, 2, 0x60000, 0, 0, OPEN_END, AllocationKind::home()},
  };
  schedule.peak_sram = {{0, 1100}, {3, 50}};
  return schedule;
}

TEST(Summary, MemoryReportSetsPeaksBesideTheLiveLowerBound) {
  const Schedule schedule = known_memory();
  const MemoryReport report = memory_report(schedule);
  EXPECT_EQ(report.tiles, (std::vector<TileMemory>{
                              {.tile = 0,
                               .peak = 1100,
                               .peak_recorded = true,
                               .lower_bound = 220,
                               .lower_bound_phase = 2},
                              {.tile = 1, .peak = 288, .lower_bound = 64, .lower_bound_phase = 0},
                              {.tile = 3, .peak = 50, .peak_recorded = true},
                          }));
  // Tile 3 has no lower bound, hence no ratio.
  EXPECT_EQ(report.worst_first, (std::vector<std::size_t>{0, 1}));
  // Largest first; the two 60-byte blocks in tensor order.
  EXPECT_EQ(report.live_at_worst,
            (std::vector<Allocation>{schedule.allocations[0], schedule.allocations[2],
                                     schedule.allocations[3]}));

  const std::string table = summary_table(schedule);
  EXPECT_NE(table.find("memory per tile       peak (storage extent where none is recorded) / "
                       "live lower bound, worst first\n"
                       "  tile 0              1100 / 220 bytes = 5.00 at phase 2\n"
                       "  tile 1              288 / 64 bytes = 4.50 at phase 0\n"
                       "worst ratio           5.00 on tile 0 of 2 tiles with live bytes\n"
                       "live at its peak      tensor 0 (100 bytes), tensor 2 (60 bytes, staging), "
                       "tensor 5 (60 bytes)\n"),
            std::string::npos)
      << table;

  // Without any live bytes there is no ratio to report.
  Schedule idle = schedule;
  idle.allocations.clear();
  EXPECT_TRUE(memory_report(idle).worst_first.empty());
  EXPECT_NE(summary_table(idle).find("memory per tile       no tile holds live bytes\n"),
            std::string::npos);
}

TEST(Summary, FindsTheScheduleInsideAnAnswer) {
  json::Json answer = json::Json::object();
  answer["result"]["return"] = nullptr;
  answer["result"]["parent"] = json::to_json(send_then_compute());
  const auto table = summarize(answer);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(*table, summary_table(send_then_compute()));
}

TEST(Summary, SaysWhyItHasNothingToDescribe) {
  EXPECT_EQ(summarize(json::Json::parse(R"({"result": 1410})")).error(),
            "no schedule found: expected an object with \"phases\", \"allocations\" and "
            "\"tile_count\", or an answer holding one");
  EXPECT_EQ(summarize(json::Json::parse(R"({"phases": [], "allocations": [], "tile_count": -1})"))
                .error(),
            "schedule: missing field \"layouts\"");

  Schedule wide = send_then_compute();
  wide.tile_count = 2000;
  wide.peak_sram.clear();
  const std::string table = summary_table(wide);
  // Without a recorded peak the live peak still stands, from the allocations alone.
  EXPECT_NE(table.find("live peak per tile    min 64, median 64, max 64 bytes over 2 tiles\n"),
            std::string::npos);
  EXPECT_EQ(table.find("peak SRAM per tile"), std::string::npos);
  EXPECT_NE(table.find("exchange on Kelda     not lowered: invalid graph: exchange topology has "
                       "too few tiles\n"),
            std::string::npos)
      << table;
}

}  // namespace
}  // namespace vesk::driver
