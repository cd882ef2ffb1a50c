#include "vesk/exchange/exchange_plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/exchange/topology.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::exchange {
namespace {

// Expected rows are literals worked out from the word formats and the plans' timing rules, with
// each word's meaning in the comment above; none is built by the code under test. On the Kelda
// board logical 0, 1, 45 and 780 are physical 0, 2 (row 0), 1410 and 1440 (row 22).
struct PointCase {
  std::uint16_t sender;
  std::uint16_t receiver;
  std::uint32_t count;
  Row sender_row;
  Row receiver_row;  // in point form
};

// clang-format off
const PointCase POINT_CASES[] = {
    // 0 -> 1, count 1: mux -28, sender delay 139, direction 1, receiver phase 0
    //   sender:   entry, delay(139), send(0, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), xpic(0, 0, 1600), pic(50, 0, 0), delay(5),
    //             return
    {0, 1, 1,
     {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000}},
    // 0 -> 1, count 51: mux -28, sender delay 139, direction 1, receiver phase 0
    //   sender:   entry, delay(139), send(50, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), xpic(50, 0, 1600), pic(0, 0, 0), delay(55),
    //             return
    {0, 1, 51,
     {0x41800003, 0x40A0008B, 0x7E400001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, 0x43A00000}},
    // 0 -> 1, count 52: mux -28, sender delay 139, direction 1, receiver phase 0
    //   sender:   entry, delay(139), send(51, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), pic(50, 0, 0), xpic(0, 0, 1600), delay(56),
    //             return
    {0, 1, 52,
     {0x41800003, 0x40A0008B, 0x7E600001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, 0x43A00000}},
    // 0 -> 1, count 53: mux -28, sender delay 139, direction 1, receiver phase 0
    //   sender:   entry, delay(139), send(52, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), pic(51, 0, 0), xpic(0, 0, 1600), delay(56),
    //             return
    {0, 1, 53,
     {0x41800003, 0x40A0008B, 0x7E800001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000}},
    // 0 -> 1, count 64: mux -28, sender delay 139, direction 1, receiver phase 0
    //   sender:   entry, delay(139), send(63, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), pic(51, 0, 0), xpic(11, 0, 1600), delay(56),
    //             return
    {0, 1, 64,
     {0x41800003, 0x40A0008B, 0x7FE00001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, 0x43A00000}},
    // 0 -> 1, count 65: mux -28, sender delay 139, direction 1, receiver phase 0
    //   sender:   entry, delay(139), send(63, 1, 0), send_off(0, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), pic(51, 0, 0), xpic(12, 0, 1600), delay(56),
    //             return
    {0, 1, 65,
     {0x41800003, 0x40A0008B, 0x7FE00001, 0x70000001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, 0x43A00000}},
    // 0 -> 1, count 4148: mux -28, sender delay 139, direction 1, receiver phase 0
    //   sender:   entry, delay(139), send(63, 1, 0), send_off(4083, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), pic(51, 0, 0), xpic(4095, 0, 1600),
    //             delay(56), return
    {0, 1, 4148,
     {0x41800003, 0x40A0008B, 0x7FE00001, 0x766FC001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, 0x43A00000}},
    // 780 -> 0, count 1: mux 112, sender delay -1, direction 2, receiver phase 0
    //   sender:   entry, send(0, 2, 0), delay(4), return
    //   receiver: patch index, entry, xpic(112, 0, 0), xpic(0, 0, 1600), pic(50, 0, 0), delay(5),
    //             return
    {780, 0, 1,
     {0x41800003, 0x78000002, 0x40A00004, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000}},
    // 780 -> 0, count 5: mux 112, sender delay -1, direction 2, receiver phase 0
    //   sender:   entry, send(4, 2, 0), delay(0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), xpic(4, 0, 1600), pic(46, 0, 0), delay(9),
    //             return
    {780, 0, 5,
     {0x41800003, 0x78800002, 0x40A00000, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x64010640, 0x61700000, 0x40A00009, 0x43A00000}},
    // 780 -> 0, count 6: mux 112, sender delay -1, direction 2, receiver phase 0
    //   sender:   entry, send(5, 2, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), xpic(5, 0, 1600), pic(45, 0, 0), delay(10),
    //             return
    {780, 0, 6,
     {0x41800003, 0x78A00002, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x64014640, 0x61680000, 0x40A0000A, 0x43A00000}},
    // 0 -> 45, count 1: mux -72, sender delay 183, direction 1, receiver phase 44
    //   sender:   entry, delay(183), send(0, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), xpic(0, 0, 1600), pic(94, 0, 0), delay(5),
    //             return
    {0, 45, 1,
     {0x41800003, 0x40A000B7, 0x78000001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x64000640, 0x62F00000, 0x40A00005, 0x43A00000}},
    // 0 -> 45, count 51: mux -72, sender delay 183, direction 1, receiver phase 44
    //   sender:   entry, delay(183), send(50, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), xpic(50, 0, 1600), pic(44, 0, 0), delay(55),
    //             return
    {0, 45, 51,
     {0x41800003, 0x40A000B7, 0x7E400001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x640C8640, 0x61600000, 0x40A00037, 0x43A00000}},
    // 0 -> 45, count 52: mux -72, sender delay 183, direction 1, receiver phase 44
    //   sender:   entry, delay(183), send(51, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), pic(94, 0, 0), xpic(0, 0, 1600), delay(56),
    //             return
    {0, 45, 52,
     {0x41800003, 0x40A000B7, 0x7E600001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x62F00000, 0x64000640, 0x40A00038, 0x43A00000}},
    // 0 -> 45, count 53: mux -72, sender delay 183, direction 1, receiver phase 44
    //   sender:   entry, delay(183), send(52, 1, 0), return
    //   receiver: patch index, entry, xpic(112, 0, 0), pic(95, 0, 0), xpic(0, 0, 1600), delay(56),
    //             return
    {0, 45, 53,
     {0x41800003, 0x40A000B7, 0x7E800001, 0x43A00000},
     {1, 0x41800003, 0x641C0000, 0x62F80000, 0x64000640, 0x40A00038, 0x43A00000}},
};
// clang-format on

TEST(PointToPoint, RowsFollowTheFixedTimeline) {
  const Topology kelda = Topology::kelda();
  for (const PointCase& c : POINT_CASES) {
    const ExchangeResult<Plan> plan = kelda.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->sender, c.sender_row) << c.sender << " -> " << c.receiver << ", " << c.count;
    EXPECT_EQ(plan->receiver, c.receiver_row)
        << c.sender << " -> " << c.receiver << ", " << c.count;
  }
}

TEST(PointToPoint, FinishedReceiverSelectsTheSender) {
  const Topology kelda = Topology::kelda();
  const ExchangeResult<Plan> plan = kelda.point_to_point(780, 0, 1);
  ASSERT_TRUE(plan.has_value());
  // xpic(112, 0, 1440), xpic(0, 0, 1600), pic(50, 0, 0), delay(5).
  EXPECT_EQ(finalize_point_receiver(plan->receiver, 1440),
            (Row{0x41800003, 0x641C05A0, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000}));
}

TEST(PointToPoint, RejectsWhatItCannotPlan) {
  const Topology kelda = Topology::kelda();
  // Physical 1504 lies one row beyond the board: its words would reach tile 0 at cycle 114,
  // before the sender could have issued them.
  const Topology beyond_board{{1504, 0}};
  struct Case {
    const Topology& topology;
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {kelda, 0, 1, 0, ExchangeError::count(0)},
      {kelda, 0, 1, 4149, ExchangeError::count(4149)},
      {kelda, 0, 1, 0xFFFFFFFF, ExchangeError::count(0xFFFFFFFF)},
      {kelda, 0, 0, 0, ExchangeError::count(0)},  // the count is checked first
      {kelda, 5, 5, 1, ExchangeError::duplicate_tile()},
      {kelda, 1472, 1472, 1, ExchangeError::duplicate_tile()},
      {kelda, 1472, 0, 1, ExchangeError::tile(1472)},
      {kelda, 0, 1472, 1, ExchangeError::tile(1472)},
      {kelda, 0xFFFF, 0xFFFE, 1, ExchangeError::tile(0xFFFF)},  // the sender first
      {beyond_board, 0, 1, 1, ExchangeError::schedule("sender delay")},
  };
  for (const Case& c : cases) {
    const ExchangeResult<Plan> plan = c.topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value()) << c.sender << " -> " << c.receiver << ", " << c.count;
    EXPECT_EQ(plan.error(), c.error) << plan.error().display();
  }
}

struct MulticastCase {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  std::uint32_t schedule_offset;
  Row sender_row;
  std::vector<Row> receiver_rows;
};

// clang-format off
const MulticastCase MULTICAST_CASES[] = {
    // 0 -> [1], count 1, offset 0: physical 0 -> [2], mux [-28],
    //   start 28, direction 1
    //   sender:   entry, delay(27), send(0, 1, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(51, 0, 0) | 0x14000, delay(5), return
    {0, {1}, 1, 0,
     {0x41800003, 0x40A0001B, 0x78000001, 0x43A00000},
     {{0x41800003, 0x64000000, 0x61994000, 0x40A00005, 0x43A00000}}},
    // 0 -> [1], count 2, offset 0: physical 0 -> [2], mux [-28],
    //   start 28, direction 1
    //   sender:   entry, delay(27), send(1, 1, 0), return
    //   receiver: entry, xpic(0, 0, 0), xpic(1, 0, 1600), pic(49, 0, 0) | 0x14000, delay(6), return
    {0, {1}, 2, 0,
     {0x41800003, 0x40A0001B, 0x78200001, 0x43A00000},
     {{0x41800003, 0x64000000, 0x64004640, 0x61894000, 0x40A00006, 0x43A00000}}},
    // 0 -> [1], count 52, offset 0: physical 0 -> [2], mux [-28],
    //   start 28, direction 1
    //   sender:   entry, delay(27), send(51, 1, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(50, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    {0, {1}, 52, 0,
     {0x41800003, 0x40A0001B, 0x7E600001, 0x43A00000},
     {{0x41800003, 0x64000000, 0x61914000, 0x64000640, 0x40A00038, 0x43A00000}}},
    // 0 -> [1], count 53, offset 0: physical 0 -> [2], mux [-28],
    //   start 28, direction 1
    //   sender:   entry, delay(27), send(52, 1, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(51, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    {0, {1}, 53, 0,
     {0x41800003, 0x40A0001B, 0x7E800001, 0x43A00000},
     {{0x41800003, 0x64000000, 0x61994000, 0x64000640, 0x40A00038, 0x43A00000}}},
    // 0 -> [1], count 65, offset 0: physical 0 -> [2], mux [-28],
    //   start 28, direction 1
    //   sender:   entry, delay(27), send(63, 1, 0), send_off(0, 3, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(51, 0, 0) | 0x14000, xpic(12, 0, 1600), delay(56),
    //             return
    {0, {1}, 65, 0,
     {0x41800003, 0x40A0001B, 0x7FE00001, 0x70000003, 0x43A00000},
     {{0x41800003, 0x64000000, 0x61994000, 0x64030640, 0x40A00038, 0x43A00000}}},
    // 0 -> [1], count 4148, offset 0: physical 0 -> [2], mux [-28],
    //   start 28, direction 1
    //   sender:   entry, delay(27), send(63, 1, 0), send_off(4083, 3, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(51, 0, 0) | 0x14000, xpic(4095, 0, 1600), delay(56),
    //             return
    {0, {1}, 4148, 0,
     {0x41800003, 0x40A0001B, 0x7FE00001, 0x766FC003, 0x43A00000},
     {{0x41800003, 0x64000000, 0x61994000, 0x67FFC640, 0x40A00038, 0x43A00000}}},
    // 0 -> [45, 1, 780], count 1, offset 0: physical 0 -> [1410, 2, 1440], mux [-72, -28, -48],
    //   start 72, direction 3
    //   sender:   entry, delay(71), send(0, 3, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(95, 0, 0) | 0x14000, delay(5), return
    //   receiver: entry, xpic(44, 0, 0), pic(51, 0, 0) | 0x14000, delay(5), return
    //   receiver: entry, xpic(24, 0, 0), pic(95, 0, 0) | 0x14000, delay(5), return
    {0, {45, 1, 780}, 1, 0,
     {0x41800003, 0x40A00047, 0x78000003, 0x43A00000},
     {{0x41800003, 0x64000000, 0x62F94000, 0x40A00005, 0x43A00000},
      {0x41800003, 0x640B0000, 0x61994000, 0x40A00005, 0x43A00000},
      {0x41800003, 0x64060000, 0x62F94000, 0x40A00005, 0x43A00000}}},
    // 0 -> [45, 1, 780], count 2, offset 0: physical 0 -> [1410, 2, 1440], mux [-72, -28, -48],
    //   start 72, direction 3
    //   sender:   entry, delay(71), send(1, 3, 0), return
    //   receiver: entry, xpic(0, 0, 0), xpic(1, 0, 1600), pic(93, 0, 0) | 0x14000, delay(6), return
    //   receiver: entry, xpic(44, 0, 0), xpic(1, 0, 1600), pic(49, 0, 0) | 0x14000, delay(6),
    //             return
    //   receiver: entry, xpic(24, 0, 0), xpic(1, 0, 1600), pic(93, 0, 0) | 0x14000, delay(6),
    //             return
    {0, {45, 1, 780}, 2, 0,
     {0x41800003, 0x40A00047, 0x78200003, 0x43A00000},
     {{0x41800003, 0x64000000, 0x64004640, 0x62E94000, 0x40A00006, 0x43A00000},
      {0x41800003, 0x640B0000, 0x64004640, 0x61894000, 0x40A00006, 0x43A00000},
      {0x41800003, 0x64060000, 0x64004640, 0x62E94000, 0x40A00006, 0x43A00000}}},
    // 0 -> [45, 1, 780], count 52, offset 0: physical 0 -> [1410, 2, 1440], mux [-72, -28, -48],
    //   start 72, direction 3
    //   sender:   entry, delay(71), send(51, 3, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(94, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    //   receiver: entry, xpic(44, 0, 0), pic(50, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    //   receiver: entry, xpic(24, 0, 0), pic(94, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    {0, {45, 1, 780}, 52, 0,
     {0x41800003, 0x40A00047, 0x7E600003, 0x43A00000},
     {{0x41800003, 0x64000000, 0x62F14000, 0x64000640, 0x40A00038, 0x43A00000},
      {0x41800003, 0x640B0000, 0x61914000, 0x64000640, 0x40A00038, 0x43A00000},
      {0x41800003, 0x64060000, 0x62F14000, 0x64000640, 0x40A00038, 0x43A00000}}},
    // 0 -> [45, 1, 780], count 53, offset 0: physical 0 -> [1410, 2, 1440], mux [-72, -28, -48],
    //   start 72, direction 3
    //   sender:   entry, delay(71), send(52, 3, 0), return
    //   receiver: entry, xpic(0, 0, 0), pic(95, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    //   receiver: entry, xpic(44, 0, 0), pic(51, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    //   receiver: entry, xpic(24, 0, 0), pic(95, 0, 0) | 0x14000, xpic(0, 0, 1600), delay(56),
    //             return
    {0, {45, 1, 780}, 53, 0,
     {0x41800003, 0x40A00047, 0x7E800003, 0x43A00000},
     {{0x41800003, 0x64000000, 0x62F94000, 0x64000640, 0x40A00038, 0x43A00000},
      {0x41800003, 0x640B0000, 0x61994000, 0x64000640, 0x40A00038, 0x43A00000},
      {0x41800003, 0x64060000, 0x62F94000, 0x64000640, 0x40A00038, 0x43A00000}}},
    // 780 -> [0, 1], count 1, offset 0: physical 1440 -> [0, 2], mux [112, 111],
    //   start 0, direction 3
    //   sender:   entry, send(0, 3, 0), delay(4), return
    //   receiver: entry, xpic(112, 0, 1440), pic(51, 0, 0) | 0x14000, delay(5), return
    //   receiver: entry, xpic(111, 0, 1440), pic(51, 0, 0) | 0x14000, delay(5), return
    {780, {0, 1}, 1, 0,
     {0x41800003, 0x78000003, 0x40A00004, 0x43A00000},
     {{0x41800003, 0x641C05A0, 0x61994000, 0x40A00005, 0x43A00000},
      {0x41800003, 0x641BC5A0, 0x61994000, 0x40A00005, 0x43A00000}}},
    // 780 -> [0, 1], count 2, offset 7: physical 1440 -> [0, 2], mux [112, 111],
    //   start 7, direction 3
    //   sender:   entry, delay(6), send(1, 3, 0), return
    //   receiver: entry, xpic(119, 0, 1440), xpic(1, 0, 1600), pic(49, 0, 0) | 0x14000, delay(6),
    //             return
    //   receiver: entry, xpic(118, 0, 1440), xpic(1, 0, 1600), pic(49, 0, 0) | 0x14000, delay(6),
    //             return
    {780, {0, 1}, 2, 7,
     {0x41800003, 0x40A00006, 0x78200003, 0x43A00000},
     {{0x41800003, 0x641DC5A0, 0x64004640, 0x61894000, 0x40A00006, 0x43A00000},
      {0x41800003, 0x641D85A0, 0x64004640, 0x61894000, 0x40A00006, 0x43A00000}}},
};
// clang-format on

TEST(Multicast, RowsAlignTheEarliestArrival) {
  const Topology kelda = Topology::kelda();
  for (const MulticastCase& c : MULTICAST_CASES) {
    const ExchangeResult<MulticastPlan> plan =
        kelda.multicast(c.sender, c.receivers, c.count, c.schedule_offset);
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->sender, c.sender_row) << c.sender << ", count " << c.count;
    EXPECT_EQ(plan->receivers, c.receiver_rows) << c.sender << ", count " << c.count;
  }
}

TEST(Multicast, RejectsWhatItCannotPlan) {
  const Topology kelda = Topology::kelda();
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t schedule_offset;
    ExchangeError error;
  };
  const ExchangeError receiver_set = ExchangeError::receiver_set();
  const ExchangeError start = ExchangeError::schedule("multicast start cycle");
  const ExchangeError receive = ExchangeError::schedule("multicast receive cycle");
  const Case cases[] = {
      {0, {}, 0, 0, ExchangeError::count(0)},
      {0, {1}, 4149, 0, ExchangeError::count(4149)},
      {1472, {}, 1, 0, ExchangeError::tile(1472)},
      {0, {}, 1, 0, receiver_set},
      {0, {0}, 1, 0, receiver_set},
      {0, {1, 2, 0}, 1, 0, receiver_set},
      {0, {1, 2, 1}, 1, 0, receiver_set},
      // Ascending lists are accepted by their order alone; a repeat or the sender breaks it.
      {0, {2, 2}, 1, 0, receiver_set},
      {5, {1, 5, 9}, 1, 0, receiver_set},
      {0, {1, 1472}, 1, 0, receiver_set},
      {0, {0xFFFF}, 1, 0, receiver_set},
      // From logical 0 the earliest arrival needs a start at cycle 28.
      {0, {1}, 1, 4095, start},
      {0, {1}, 1, 4068, start},
      {0, {1}, 1, 0xFFFFFFFF, start},
      // From logical 780 the words reach logical 0 112 cycles after the start.
      {780, {1, 0}, 1, 3984, receive},
      {780, {0}, 1, 4095, receive},
  };
  for (const Case& c : cases) {
    const ExchangeResult<MulticastPlan> plan =
        kelda.multicast(c.sender, c.receivers, c.count, c.schedule_offset);
    ASSERT_FALSE(plan.has_value()) << c.sender << ", offset " << c.schedule_offset;
    EXPECT_EQ(plan.error(), c.error) << plan.error().display();
  }
  // The last cycles that still fit.
  EXPECT_TRUE(kelda.multicast(0, std::vector<std::uint16_t>{1}, 1, 4067).has_value());
  EXPECT_TRUE(kelda.multicast(780, std::vector<std::uint16_t>{1, 0}, 1, 3983).has_value());
}

// Records every event as one line of text.
struct EventRecorder : EventReceiver {
  std::vector<std::string> lines;

  EventRecorder() { set_event_receiver(this); }
  ~EventRecorder() override { set_event_receiver(nullptr); }

  void receive(const Event& event) override {
    std::string line =
        fmt::format("{} {} {}", event.target, event.level == EventLevel::Debug ? "debug" : "other",
                    event.message);
    for (const EventField& field : event.fields) {
      if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
        line += fmt::format(" {}={}", field.name, *number);
      } else if (const auto* tiles = std::get_if<std::span<const std::uint16_t>>(&field.value)) {
        line += fmt::format(" {}=[{}]", field.name, fmt::join(*tiles, ","));
      } else {
        line += fmt::format(" {}=?", field.name);
      }
    }
    lines.push_back(line);
  }
};

TEST(ExchangePlanEvents, EachSuccessfulPlanEmitsOneDebugEvent) {
  const Topology kelda = Topology::kelda();
  EventRecorder recorder;
  ASSERT_TRUE(kelda.point_to_point(0, 1, 7).has_value());
  ASSERT_TRUE(kelda.multicast(0, std::vector<std::uint16_t>{45, 1}, 3, 9).has_value());
  ASSERT_FALSE(kelda.point_to_point(0, 0, 7).has_value());
  ASSERT_FALSE(kelda.multicast(0, std::vector<std::uint16_t>{0}, 3, 9).has_value());
  const std::vector<std::string> expected = {
      "vesk_exchange debug assembled point-to-point exchange sender_logical=0 receiver_logical=1 "
      "count=7",
      "vesk_exchange debug assembled multicast exchange sender_logical=0 receiver_logical=[45,1] "
      "count=3 schedule_offset=9",
  };
  EXPECT_EQ(recorder.lines, expected);
}

}  // namespace
}  // namespace vesk::exchange
