/*
 * Tests PlanProgramBuilder, which joins scheduled exchange rows into one word stream for a tile.
 * The first row is copied verbatim without its return word. Each later row loses its entry and
 * return words, and its first timed event, a delay or an XPIC, is shortened so the row keeps its
 * absolute cycles after the stream's current end, which is held in event_cycles. A row that breaks
 * a rule is rejected with a schedule error and leaves the builder equal to before. finish(horizon)
 * pads with at most one delay up to the horizon and appends the single return word.
 */
#include "vesk/exchange/program_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/exchange/topology.hpp"

namespace vesk::exchange {
namespace {

constexpr std::uint32_t E = ROW_ENTRY_WORD;   // 0x41800003
constexpr std::uint32_t R = ROW_RETURN_WORD;  // 0x43A00000

// Words by meaning; the values are read off the word formats.
constexpr std::uint32_t DELAY_0 = 0x40A00000;     // advance 1
constexpr std::uint32_t DELAY_139 = 0x40A0008B;   // advance 140
constexpr std::uint32_t DELAY_140 = 0x40A0008C;   // advance 141
constexpr std::uint32_t DELAY_141 = 0x40A0008D;   // advance 142
constexpr std::uint32_t SEND_1 = 0x78000001;      // one word, advance 1
constexpr std::uint32_t SEND_64 = 0x7FE00001;     // 64 words, advance 64
constexpr std::uint32_t XPIC_200 = 0x643205A0;    // xpic(200, 0, 1440), advance 201
constexpr std::uint32_t XPIC_59 = 0x640EC5A0;     // xpic(59, 0, 1440), advance 60
constexpr std::uint32_t PIC_51_SET = 0x61994000;  // pic(51, 0, 0) | 0x14000, advance 52

// A sender row that ends at cycle 141: a send leaving at cycle 140.
constexpr Row FIRST = {E, DELAY_139, SEND_1, R};

// Appends one row to an empty builder and returns it. A rejected row is only recorded as a test
// failure, since EXPECT_TRUE does not abort, so the caller still gets a builder.
PlanProgramBuilder builder_with(const Row& row) {
  PlanProgramBuilder builder;
  EXPECT_TRUE(builder.append_scheduled_row(row).has_value());
  return builder;
}

// FIRST ends at 140 + 1 = 141 cycles, so finishing at exactly 141 needs no padding and adds only
// the return word.
TEST(PlanProgramBuilder, FirstRowIsCopiedVerbatim) {
  PlanProgramBuilder builder = builder_with(FIRST);
  EXPECT_EQ(builder.words, (std::vector<std::uint32_t>{E, DELAY_139, SEND_1}));
  EXPECT_EQ(builder.event_cycles, 141u);
  EXPECT_EQ(std::move(builder).finish(141), (std::vector<std::uint32_t>{E, DELAY_139, SEND_1, R}));
}

TEST(PlanProgramBuilder, LaterRowsKeepTheirAbsoluteCycles) {
  struct Case {
    const char* name;
    Row second;
    std::vector<std::uint32_t> words;  // the stream after the second row
    std::uint32_t event_cycles;
  };
  // Each expected stream is worked from FIRST ending at 141. DELAY_141 alone would end at 142, so
  // it becomes DELAY_0 (advance 1) and the send ends at 143. XPIC_200 would end at 201, so it
  // shrinks by 141 to XPIC_59, and PIC_51_SET then ends at 201 + 52 = 253. In the third case the
  // untimed word passes through unchanged and only DELAY_141 is shortened.
  const Case cases[] = {
      {"a delay ending one cycle later shrinks to advance 1",
       {E, DELAY_141, SEND_1, R},
       {E, DELAY_139, SEND_1, DELAY_0, SEND_1},
       143},
      {"an XPIC delay is shortened by the stream's length",
       {E, XPIC_200, PIC_51_SET, R},
       {E, DELAY_139, SEND_1, XPIC_59, PIC_51_SET},
       253},
      {"untimed words before the first timed one are kept",
       {E, 0x40C00000, DELAY_141, R},
       {E, DELAY_139, SEND_1, 0x40C00000, DELAY_0},
       142},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder = builder_with(FIRST);
    const ExchangeResult<void> appended = builder.append_scheduled_row(c.second);
    ASSERT_TRUE(appended.has_value()) << c.name << ": " << appended.error().display();
    EXPECT_EQ(builder.words, c.words) << c.name;
    EXPECT_EQ(builder.event_cycles, c.event_cycles) << c.name;
    // plan_event_cycles recomputes the length from the words alone, so the builder's counter must
    // agree with the stream it built.
    EXPECT_EQ(plan_event_cycles(builder.words), c.event_cycles) << c.name;
  }
}

TEST(PlanProgramBuilder, RejectedRowsLeaveTheBuilderUnchanged) {
  struct Case {
    const char* name;
    std::optional<Row> first;  // appended before, if any
    Row row;
    std::string_view reason;
  };
  // A row's first timed event must end strictly after the stream's end. DELAY_140 ends at 141,
  // equal to FIRST's end, and a leading SEND_64 ends at 64, inside it. After a first row that ends
  // at cycle 1, the same SEND_64 no longer overlaps and is rejected instead for not being a delay,
  // so the overlap rule is reported ahead of the delay rule.
  const Case cases[] = {
      {"no entry word", std::nullopt, {0, DELAY_0, R}, "exchange row entry"},
      {"no return word on an empty builder",
       std::nullopt,
       {E, DELAY_0, SEND_1},
       "exchange row return"},
      {"no return word", FIRST, {E, DELAY_141, SEND_1}, "exchange row return"},
      {"no timed event", FIRST, {E, 0x40C00000, R}, "exchange row has no timed event"},
      {"empty body", FIRST, {E, R}, "exchange row has no timed event"},
      {"ends with the stream", FIRST, {E, DELAY_140, SEND_1, R}, "overlapping tile exchange roles"},
      {"starts inside the stream", FIRST, {E, SEND_64, R}, "overlapping tile exchange roles"},
      {"leading send", Row{E, SEND_1, R}, {E, SEND_64, R}, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder = c.first ? builder_with(*c.first) : PlanProgramBuilder{};
    // Copied before the call, so operator== can show that a failed append changed neither words
    // nor event_cycles.
    const PlanProgramBuilder before = builder;
    EXPECT_EQ(builder.append_scheduled_row(c.row),
              std::unexpected(ExchangeError::schedule(c.reason)))
        << c.name;
    EXPECT_EQ(builder, before) << c.name;
  }
}

TEST(PlanProgramBuilder, FinishPadsToTheHorizonWithOneDelay) {
  struct Case {
    const char* name;
    std::optional<Row> row;
    std::uint32_t horizon;
    std::vector<std::uint32_t> words;  // empty when the horizon is rejected
    std::string_view reason = {};
  };
  // An empty builder finishes as just the entry and return words. The longest single padding delay
  // spans 524288 cycles. Horizons of 524289 and 0xFFFFFFFF are refused rather than split over
  // several delays. A horizon of 140 lies before FIRST's end at 141 and is refused.
  const Case cases[] = {
      {"empty stream, no padding", std::nullopt, 0, {E, R}},
      {"one cycle of padding", FIRST, 142, {E, DELAY_139, SEND_1, DELAY_0, R}},
      {"longest padding", std::nullopt, 524288, {E, 0x40A7FFFF, R}},
      {"padding beyond one delay",
       std::nullopt,
       524289,
       {},
       "plan horizon padding exceeds one delay"},
      {"largest horizon", FIRST, 0xFFFFFFFF, {}, "plan horizon padding exceeds one delay"},
      {"horizon before the events", FIRST, 140, {}, "plan horizon precedes tile events"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder = c.row ? builder_with(*c.row) : PlanProgramBuilder{};
    const ExchangeResult<std::vector<std::uint32_t>> words = std::move(builder).finish(c.horizon);
    if (c.reason.empty()) {
      ASSERT_TRUE(words.has_value()) << c.name << ": " << words.error().display();
      EXPECT_EQ(*words, c.words) << c.name;
      // Every accepted finish must measure exactly the requested horizon.
      EXPECT_EQ(plan_event_cycles(*words), c.horizon) << c.name;
    } else {
      EXPECT_EQ(words, std::unexpected(ExchangeError::schedule(c.reason))) << c.name;
    }
  }
}

TEST(PlanProgramBuilder, ChainsTheRowsOfConsecutivePlansOnOneTile) {
  // Logical tile 1 receives 70 words from tile 0, then sends 3 words to tiles 45 and 780 in the
  // next slot of the same phase, which starts one cycle after everything before it has ended.
  const Topology kelda = Topology::kelda();
  // The receiver row is finalized and given its address before its length is measured. The
  // multicast sender row is shifted by first_end + 1, so its events start only after both rows of
  // the first slot have ended.
  const ExchangeResult<Plan> first = kelda.point_to_point(0, 1, 70);
  ASSERT_TRUE(first.has_value());
  ExchangeResult<Row> received = finalize_point_receiver(first->receiver, 0);
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(patch_receiver_address(*received, 0x50100).has_value());
  // The slot ends when the later of its two rows does.
  const std::uint32_t first_end =
      std::max(*plan_event_cycles(first->sender), *plan_event_cycles(*received));

  const std::vector<std::uint16_t> receivers = {45, 780};
  ExchangeResult<MulticastPlan> second = kelda.multicast(1, receivers, 3, 0);
  ASSERT_TRUE(second.has_value());
  Row sent = second->sender;
  ASSERT_TRUE(offset_plan(sent, first_end + 1).has_value());
  ASSERT_TRUE(patch_sender_address(sent, 0x1000).has_value());

  PlanProgramBuilder builder;
  // Appended first, the receiver row is copied verbatim, so the counter equals that row's own
  // length.
  ASSERT_TRUE(builder.append_scheduled_row(*received).has_value());
  EXPECT_EQ(builder.event_cycles, *plan_event_cycles(*received));
  const ExchangeResult<void> appended = builder.append_scheduled_row(sent);
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  // The send keeps its absolute timing: the stream ends where the shifted row ends.
  EXPECT_EQ(builder.event_cycles, *plan_event_cycles(sent));
  EXPECT_EQ(plan_event_cycles(builder.words), builder.event_cycles);

  const std::uint32_t horizon = builder.event_cycles + 10;
  const ExchangeResult<std::vector<std::uint32_t>> stream = std::move(builder).finish(horizon);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(plan_event_cycles(*stream), horizon);
  EXPECT_EQ(stream->front(), E);
  EXPECT_EQ(stream->back(), R);
  // Exactly one return word remains, because the rows' own return words are dropped and finish
  // appends the only one.
  EXPECT_EQ(std::count(stream->begin(), stream->end(), R), 1);
}

}  // namespace
}  // namespace vesk::exchange
