/*
 * Builds a sound epoch of per-tile streams by appending multicast and point-to-point rows into
 * PlanProgramBuilders and padding every stream to a common horizon. It then checks that
 * check_epoch accepts this epoch. Each test case plants one fault into a copy of the epoch and
 * expects a specific fault kind reported at a specific tile.
 */
#include "vesk/exchange/epoch_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "vesk/exchange/detail/instruction_fields.hpp"
#include "vesk/exchange/program_builder.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::exchange {
namespace {

using Streams = std::map<std::uint16_t, std::vector<std::uint32_t>>;

// streams is keyed by logical tile; horizon is the cycle count every finished stream is padded to.
struct Epoch {
  Streams streams;
  std::uint64_t horizon = 0;
};

const Topology& kelda() {
  // Built once and shared by every test.
  static const Topology topology = Topology::kelda();
  return topology;
}

// Tile 0 sends 100 words to tiles 1, 50 and 700; tile 3 sends 10 words to tile 4 on the fixed
// point-to-point timing; then tile 1 passes one word on to tile 2, after its own receive.
Epoch sample_epoch() {
  // std::map creates each tile's builder on first use and later walks the tiles in ascending
  // order.
  std::map<std::uint16_t, PlanProgramBuilder> builders;
  auto add = [&](std::uint16_t tile, const Row& row) {
    // ASSERT_TRUE returns only from this lambda, so a failed append is reported while the epoch is
    // still built.
    ASSERT_TRUE(builders[tile].append_scheduled_row(row).has_value()) << "tile " << tile;
  };
  const std::vector<std::uint16_t> wide_receivers{1, 50, 700};
  const MulticastPlan wide = *kelda().multicast(0, wide_receivers, 100, 0);
  add(0, wide.sender);
  for (std::size_t i = 0; i < wide_receivers.size(); ++i) {
    // The multicast's receiver rows come out in the order of wide_receivers, so index i pairs each
    // row with its tile.
    add(wide_receivers[i], wide.receivers[i]);
  }
  const Plan point = *kelda().point_to_point(3, 4, 10);
  add(3, point.sender);
  // The point receiver row still carries its patch-index header; finalizing it writes the sender's
  // physical number into the selector.
  add(4, *finalize_point_receiver(point.receiver, *kelda().physical(3)));
  const std::vector<std::uint16_t> relay_receiver{2};
  MulticastPlan relay = *kelda().multicast(1, relay_receiver, 1, 0);
  // Tile 1 already holds a receive, and append_scheduled_row rejects a row whose first advance
  // does not exceed the stream's current length. So the relay is pushed past that length, and tile
  // 2's row gets the same shift to stay in step with its sender.
  const std::uint32_t after = builders[1].event_cycles + 1;
  EXPECT_TRUE(offset_plan(relay.sender, after).has_value());
  EXPECT_TRUE(offset_plan(relay.receivers[0], after).has_value());
  add(1, relay.sender);
  add(2, relay.receivers[0]);

  Epoch epoch;
  for (const auto& [tile, builder] : builders) {
    // The horizon is the longest stream, so every finish below pads up to it rather than failing.
    epoch.horizon = std::max<std::uint64_t>(epoch.horizon, builder.event_cycles);
  }
  for (auto& [tile, builder] : builders) {
    epoch.streams[tile] = *std::move(builder).finish(static_cast<std::uint32_t>(epoch.horizon));
  }
  return epoch;
}

// Adapts the map to the list check_epoch takes, in ascending tile order.
std::expected<void, EpochFault> check(const Streams& streams, std::uint64_t horizon) {
  std::vector<TileStream> list;
  for (const auto& [tile, words] : streams) {
    list.push_back(TileStream{tile, words});
  }
  return check_epoch(kelda(), list, horizon);
}

// Changes the advance of a timed word by `change` cycles.
void retime(std::uint32_t& word, int change) {
  // Goes through int so a negative change shortens the advance; the new value must still be
  // encodable.
  const auto advance =
      static_cast<std::uint32_t>(static_cast<int>(detail::instruction_advance(word)) + change);
  ASSERT_TRUE(detail::set_instruction_advance(word, advance).has_value());
}

std::size_t first_word(const std::vector<std::uint32_t>& words,
                       const std::function<bool(std::uint32_t)>& is) {
  const auto found = std::ranges::find_if(words, is);
  EXPECT_NE(found, words.end());
  return static_cast<std::size_t>(found - words.begin());
}

bool is_xpic(std::uint32_t word) {
  return detail::XpicDelayWord::OPCODE.matches(word);
}

bool is_send(std::uint32_t word) {
  return detail::SendWord::OPCODE.matches(word);
}

// Every event of the stream one cycle later; the padding delay before the return word is one
// cycle shorter, so the stream still ends at the horizon.
void shift_later(std::vector<std::uint32_t>& words) {
  words.insert(words.begin() + 1, detail::delay(0));
  retime(words[words.size() - 2], -1);
}

TEST(EpochCheck, AcceptsTheSampleAndNamesEachPlantedFault) {
  const Epoch sound = sample_epoch();
  ASSERT_TRUE(check(sound.streams, sound.horizon).has_value())
      << describe(check(sound.streams, sound.horizon).error());

  struct Case {
    const char* fault;
    std::function<void(Epoch&)> plant;
    EpochFaultKind kind;
    std::uint16_t tile;
  };
  const Case cases[] = {
      {"a receiver's row one cycle late", [](Epoch& e) { shift_later(e.streams[50]); },
       EpochFaultKind::NoArrival, 50},
      {"a point-to-point sender one cycle late", [](Epoch& e) { shift_later(e.streams[3]); },
       EpochFaultKind::NoArrival, 4},
      {"two receivers of one multicast swapped",
       [](Epoch& e) { std::swap(e.streams[50], e.streams[700]); }, EpochFaultKind::NoArrival, 50},
      {"the selection closes one cycle early",
       [](Epoch& e) {
         auto& words = e.streams[4];
         const std::size_t close = first_word(words, [](std::uint32_t w) {
           // Finds the receiver's first XPIC word with selector 1600 and moves one cycle from it
           // to the following word, so the row's length is unchanged while the selection ends
           // earlier.
           return is_xpic(w) && detail::XpicDelayWord::SELECTOR.get(w) == 1600;
         });
         retime(words[close], -1);
         retime(words[close + 1], +1);
       },
       EpochFaultKind::ArrivesAfterWindow, 4},
      {"a selection of a tile without a stream",
       [](Epoch& e) {
         auto& words = e.streams[4];
         std::uint32_t& select = words[first_word(words, is_xpic)];
         // Tile 5 has no stream in the sample, so the selection names a sender the check cannot
         // find.
         select = detail::XpicDelayWord::SELECTOR.set(select, *kelda().physical(5));
       },
       EpochFaultKind::UnknownSender, 4},
      {"a send aimed away from its receiver",
       [](Epoch& e) {
         auto& words = e.streams[3];
         std::uint32_t& send = words[first_word(words, is_send)];
         const std::uint32_t direction = detail::SendWord::DIRECTION.get(send);
         // 3 - direction swaps 1 with 2 and 0 with 3, turning the send away from tile 4.
         send = detail::SendWord::DIRECTION.set(send, 3 - direction);
       },
       EpochFaultKind::WrongDirection, 4},
      {"a send nobody receives", [](Epoch& e) { e.streams.erase(4); }, EpochFaultKind::Unreceived,
       3},
      {"a horizon one cycle short", [](Epoch& e) { --e.horizon; }, EpochFaultKind::PastHorizon, 0},
      {"a zero word inside a stream",
       [](Epoch& e) { e.streams[2].insert(e.streams[2].begin() + 1, 0); },
       EpochFaultKind::MalformedStream, 2},
      {"a stream without its return word", [](Epoch& e) { e.streams[1].pop_back(); },
       EpochFaultKind::MalformedStream, 1},
  };
  for (const Case& c : cases) {
    // Each case works on a fresh copy, so faults never accumulate.
    Epoch planted = sound;
    c.plant(planted);
    const auto checked = check(planted.streams, planted.horizon);
    ASSERT_FALSE(checked.has_value()) << c.fault;
    EXPECT_EQ(checked.error().kind, c.kind) << c.fault << ": " << describe(checked.error());
    EXPECT_EQ(checked.error().tile, c.tile) << c.fault << ": " << describe(checked.error());
  }
}

TEST(EpochCheck, RejectsUnknownAndRepeatedTiles) {
  const Epoch sound = sample_epoch();
  const std::vector<std::uint32_t>& words = sound.streams.at(0);
  // A repeated tile is reported as UnknownTile, with word and cycle both zero.
  const TileStream repeated[] = {{0, words}, {0, words}};
  EXPECT_EQ(check_epoch(kelda(), repeated, sound.horizon).error(),
            (EpochFault{EpochFaultKind::UnknownTile, 0, 0, 0}));
  // The check expects logical 1472 to lie outside the Kelda topology.
  const TileStream unknown[] = {{1472, words}};
  EXPECT_EQ(check_epoch(kelda(), unknown, sound.horizon).error().kind, EpochFaultKind::UnknownTile);
  // An empty epoch with a zero horizon passes.
  EXPECT_TRUE(check_epoch(kelda(), {}, 0).has_value());
  // describe prefixes the message with tile, word and cycle.
  EXPECT_EQ(describe(EpochFault{EpochFaultKind::NoArrival, 50, 2, 113}),
            "tile 50, word 2, cycle 113: no send of the selected tile arrives when the selection "
            "starts");
}

}  // namespace
}  // namespace vesk::exchange
