// The compile report: every section in a self-contained page that fetches nothing, the figures
// the summary and the links take from the schedule, a schedule that does not lower, the refusal
// page, and the errors of a document without a schedule.
#include "vesk/driver/report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;

bool has(const std::string& page, std::string_view text) {
  return page.find(text) != std::string::npos;
}

// Tile 0 sends tensor 9 (64 bytes) to tile 1 at phase 1; tile 1 holds 0x1000 bytes over phases
// [0, 3) and 0x8000 bytes from phase 2, so 36864 bytes are live on it at phase 2. Tile 2 takes
// 100 bytes at phase 1, listed before the 200 bytes it frees there: its peak is 200, at phase 0.
Schedule fixture() {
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
      Allocation{5, 2, 0x58100, 100, 1, OPEN_END, AllocationKind::home()},
      Allocation{4, 2, 0x58000, 200, 0, 1, AllocationKind::home()},
  };
  return schedule;
}

TEST(Report, PageHoldsEverySectionAndFetchesNothing) {
  const std::string page = report_page(fixture());
  for (const char* section : {"summary", "live", "heat", "exchange", "timelines", "memory"}) {
    EXPECT_TRUE(has(page, fmt::format("<section id=\"{}\">", section))) << section;
  }
  EXPECT_FALSE(has(page, "<section id=\"encoder\">"));
  EXPECT_FALSE(has(page, "<script"));
  EXPECT_FALSE(has(page, "<?xml"));
  // The only address in the page is the SVG namespace.
  std::size_t at = 0;
  while ((at = page.find("http", at)) != std::string::npos) {
    EXPECT_EQ(page.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << page.substr(at, 40);
    ++at;
  }
  EXPECT_TRUE(has(page,
                  "<td>live peak per tile</td><td>min 64, median 200, max 36864 bytes "
                  "over 3 tiles</td>"));
  EXPECT_TRUE(has(page,
                  "tile 1 (36864 bytes at phase 2), tile 2 (200 bytes at phase 0), tile 0 (64 "
                  "bytes at phase 0)"));
  // The one exchange phase is the worst: linked from the chart and the list to its timeline.
  EXPECT_TRUE(has(page, "<a href=\"#phase-1\">phase 1</a>"));
  EXPECT_TRUE(has(page, "<figure id=\"phase-1\">"));
  EXPECT_TRUE(has(page, "tile 1: SRAM over 4 phases"));
}

TEST(Report, SaysWhatCannotBeDrawn) {
  // More tiles than the board: no heat map and no lowering, but the page is still built.
  Schedule wide = fixture();
  wide.tile_count = 1473;
  const std::string page = report_page(wide);
  EXPECT_TRUE(has(page, "the schedule&apos;s 1473 tiles do not fit the Kelda board&apos;s 1472"));
  EXPECT_TRUE(has(page, "The schedule does not lower on the Kelda board"));
  EXPECT_TRUE(has(page, "No exchange phase to draw."));

  // Texts are escaped; a refused compile names what failed.
  model::EncoderModelConfig config;
  config.layers = 2;
  const std::string refused = refusal_page(config, "tile 3 needs <more> & \"less\"");
  EXPECT_TRUE(has(refused, "tile 3 needs &lt;more&gt; &amp; &quot;less&quot;"));
  EXPECT_TRUE(has(refused, "<section id=\"refusal\">"));

  EXPECT_EQ(report(json::Json::parse("[1, 2]")).error().substr(0, 17), "no schedule found");
  json::Json answer = json::Json::object();
  answer["result"] = json::to_json(fixture());
  EXPECT_EQ(report(answer).value(), report_page(fixture()));
}

}  // namespace
}  // namespace vesk::driver
