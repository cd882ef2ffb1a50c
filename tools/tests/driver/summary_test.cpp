// The schedule summary: the table for a small schedule whose figures are worked out by hand,
// finding the schedule inside an answer, and what is said when there is none or it cannot lower.
#include <gtest/gtest.h>

#include <string>

#include "vesk/driver/summary.hpp"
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
      ComputePhase{0, {KernelCommand{1, 1, {0}, {}, SpecializationKey{"add", {4}, 1, "tail", 16}, {}}}},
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
  EXPECT_EQ(summary_table(send_then_compute()),
            "tiles                 4\n"
            "phases                2 (1 exchange, 1 compute)\n"
            "transfers             1 moving 64 bytes\n"
            "allocations           4\n"
            "  Home                       2 blocks, 96 bytes\n"
            "  HomeAlias                  1 blocks, 16 bytes\n"
            "  ExchangeStaging            1 blocks, 64 bytes\n"
            "peak SRAM per tile    min 100, median 200, max 300 bytes over 3 tiles\n"
            "busiest tiles         tile 1 (300 bytes), tile 3 (200 bytes), tile 0 (100 bytes)\n"
            "exchange on Kelda     1 launch, 186 cycles, 16 payload words\n"
            "  phase 0             1 launch, 186 cycles, 16 payload words\n");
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
  EXPECT_EQ(summarize(json::Json::parse(
                          R"({"phases": [], "allocations": [], "tile_count": -1})"))
                .error(),
            "schedule: missing field \"layouts\"");

  Schedule wide = send_then_compute();
  wide.tile_count = 2000;
  wide.peak_sram.clear();
  const std::string table = summary_table(wide);
  EXPECT_NE(table.find("peak SRAM per tile    not recorded by the planner\n"), std::string::npos);
  EXPECT_NE(table.find("exchange on Kelda     not lowered: invalid graph: exchange topology has "
                       "too few tiles\n"),
            std::string::npos)
      << table;
}

}  // namespace
}  // namespace vesk::driver
