/*
 * Checks Schedule::check_dataflow, which follows each tensor phase by phase through exchange sends
 * and receives and kernel reads and writes, against the lifetimes of its allocations on each tile.
 * A fault comes back as a Graph error naming the tensor, tile and phase and the send, receive or
 * kernel involved. It also says whether the storage was missing, ended or not yet written. The
 * first test plants one fault at a time in a sound two-tile round trip. The second shows patterns
 * that must pass: views inside written storage, aliases, relays within one phase and staging kept
 * live into a later exchange.
 */
#include "vesk/compiler/schedule/dataflow_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::compiler {
namespace {

constexpr TensorId INPUT = 1;   // given on tile 0
constexpr TensorId HIDDEN = 2;  // made on tile 1
constexpr TensorId RESULT = 3;  // made on tile 0

// Only tile, output and inputs matter to the check; the operation name is what messages quote as
// kernel "copy".
KernelCommand command(TileId tile, TensorId output, std::vector<TensorId> inputs) {
  return {.tile = tile,
          .output = output,
          .inputs = std::move(inputs),
          .arguments = {},
          .specialization =
              {.operation = "copy", .shape = {}, .worker_count = 6, .role = "body", .alignment = 8},
          .metadata = {}};
}

// Every block is 64 bytes, the size each transfer below moves.
Allocation block(TensorId tensor, TileId tile, std::uint32_t address, std::uint64_t live_from,
                 std::uint64_t live_until, AllocationKind kind = AllocationKind::home()) {
  return {tensor, tile, address, 64, live_from, live_until, kind};
}

// A round trip over two tiles, sound as it stands:
//   phase 0 exchange  INPUT  tile 0 -> tile 1 (staged [0, 1), read by phase 1)
//   phase 1 compute   tile 1: HIDDEN = f(INPUT)       HIDDEN lives [1, 3)
//   phase 2 exchange  HIDDEN tile 1 -> tile 0 (staged [2, 3), read by phase 3)
//   phase 3 compute   tile 0: RESULT = g(HIDDEN, INPUT), then RESULT updated in place
Schedule round_trip() {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {
      ExchangePhase{{{0, 1, INPUT, 64}}},
      ComputePhase{1, {command(1, HIDDEN, {INPUT, INPUT})}},
      ExchangePhase{{{1, 0, HIDDEN, 64}}},
      ComputePhase{3, {command(0, RESULT, {HIDDEN, INPUT}), command(0, RESULT, {RESULT, RESULT})}},
  };
  schedule.allocations = {
      block(INPUT, 0, 0x60000, 0, OPEN_END),
      block(INPUT, 1, 0x50000, 0, 1, AllocationKind::exchange_staging(0)),
      block(HIDDEN, 1, 0x60000, 1, 3),
      block(HIDDEN, 0, 0x50000, 2, 3, AllocationKind::exchange_staging(2)),
      block(RESULT, 0, 0x60100, 3, OPEN_END),
  };
  return schedule;
}

// Returns the bare message, without the "invalid graph: " prefix that display() adds, or nullopt
// when the schedule passes.
std::optional<std::string> fault_of(const Schedule& schedule) {
  const Result<void> result = schedule.check_dataflow();
  if (result) {
    return std::nullopt;
  }
  EXPECT_EQ(result.error().kind, CompileError::Kind::Graph);
  return result.error().message;
}

TEST(CheckDataflow, PlantedFaultsNameTensorTilePhaseAndWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void(Schedule&)> plant;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"the round trip as it stands", [](Schedule&) {}, std::nullopt},
      {"a lifetime shortened by one phase", [](Schedule& s) { s.allocations[2].live_until = 2; },
       "dataflow: tensor 2 on tile 1 in phase 2 (sent to tile 0): read after its storage ended"},
      {"a transfer from a tile that never received the tensor",
       [](Schedule& s) {
         // The send of phase 0 and the read in phase 1 are removed, and tile 1's staging is
         // stretched to [0, 3). The new send from tile 1 in phase 2 thus finds storage, and a
         // receiving block at 0x50040 sits beside HIDDEN's staging. The reported fault is then
         // that nothing wrote those bytes.
         std::get<ExchangePhase>(s.phases[0]).transfers.clear();
         std::get<ComputePhase>(s.phases[1]).commands[0].inputs.clear();
         s.allocations[1].live_until = 3;
         std::get<ExchangePhase>(s.phases[2]).transfers.push_back({1, 0, INPUT, 64});
         s.allocations.push_back(
             block(INPUT, 0, 0x50040, 2, 3, AllocationKind::exchange_staging(2)));
       },
       "dataflow: tensor 1 on tile 1 in phase 2 (sent to tile 0): read before anything wrote it"},
      {"a transfer from a tile without storage of the tensor",
       [](Schedule& s) { std::get<ExchangePhase>(s.phases[2]).transfers[0].tensor = RESULT; },
       "dataflow: tensor 3 on tile 1 in phase 2 (sent to tile 0): read outside its storage"},
      {"a command reading what only a later phase writes",
       [](Schedule& s) {
         // Tile 1 now reads RESULT in phase 1. RESULT gets whole-program storage there so the
         // fault is about writing, and its only writer on tile 1 comes in phase 3.
         std::get<ComputePhase>(s.phases[1]).commands[0].inputs = {INPUT, RESULT};
         s.allocations.push_back(block(RESULT, 1, 0x60400, 0, OPEN_END));
         std::get<ComputePhase>(s.phases[3]).commands.push_back(command(1, RESULT, {HIDDEN}));
       },
       "dataflow: tensor 3 on tile 1 in phase 1 (kernel \"copy\"): read before anything wrote it"},
      {"commands of one phase out of order",
       [](Schedule& s) {
         // The second command updates RESULT in place, so once the commands are swapped it reads
         // RESULT before the first command writes it. Commands of one phase run in list order.
         auto& commands = std::get<ComputePhase>(s.phases[3]).commands;
         std::swap(commands[0], commands[1]);
       },
       "dataflow: tensor 3 on tile 0 in phase 3 (kernel \"copy\"): read before anything wrote it"},
      {"a write outside any allocation", [](Schedule& s) { s.allocations.pop_back(); },
       "dataflow: tensor 3 on tile 0 in phase 3 (kernel \"copy\"): written outside its storage"},
      {"a write before the storage begins", [](Schedule& s) { s.allocations[2].live_from = 2; },
       "dataflow: tensor 2 on tile 1 in phase 1 (kernel \"copy\"): written outside its storage"},
      {"a receive without staging or home",
       [](Schedule& s) { s.allocations.erase(s.allocations.begin() + 3); },
       "dataflow: tensor 2 on tile 0 in phase 2 (received from tile 1): written outside its "
       "storage"},
      {"staging read two phases after its exchange",
       [](Schedule& s) {
         // An empty compute phase inserted before the last one moves the read of HIDDEN's staging
         // on tile 0 from phase 3 to phase 4, past where that staging reaches.
         s.phases.insert(s.phases.begin() + 3, ComputePhase{3, {}});
       },
       "dataflow: tensor 2 on tile 0 in phase 4 (kernel \"copy\"): read after its storage ended"},
      // Data received into staging is read from there, whatever the home holds.
      {"staging that nothing filled shadows a written home",
       [](Schedule& s) {
         // The new home is live from phase 0, like INPUT's home on tile 0, which phase 0 sends
         // without any write. Even so, the read still goes to the staging block that the cleared
         // transfer no longer fills.
         s.allocations.push_back(block(INPUT, 1, 0x60300, 0, OPEN_END));
         std::get<ExchangePhase>(s.phases[0]).transfers.clear();
       },
       "dataflow: tensor 1 on tile 1 in phase 1 (kernel \"copy\"): read before anything wrote it"},
  };
  for (const Case& c : cases) {
    Schedule schedule = round_trip();
    c.plant(schedule);
    EXPECT_EQ(fault_of(schedule), c.fault) << c.name;
  }
}

TEST(CheckDataflow, AcceptsViewsAliasesRelaysAndForwardedStaging) {
  // Phase 1 writes an accumulator; exchange 2 sends a phase-local view of its bytes; compute 3
  // reads an alias inside the accumulator that nothing wrote through.
  Schedule views;
  views.tile_count = 2;
  // Tensor 10 is a 256-byte accumulator at 0x61000. Tensor 11 at 0x61040 has the empty lifetime
  // [2, 2), a view for the send in phase 2 only, and tensor 12 at 0x61080 aliases 10. Both lie
  // inside 10's written bytes, so neither needs a write of its own.
  views.phases = {ComputePhase{0, {}}, ComputePhase{1, {command(0, 10, {INPUT, INPUT})}},
                  ExchangePhase{{{0, 1, 11, 64}}}, ComputePhase{3, {command(0, 13, {12, 12})}}};
  views.allocations = {block(INPUT, 0, 0x60000, 0, OPEN_END),
                       {10, 0, 0x61000, 256, 0, 4, AllocationKind::home()},
                       block(11, 0, 0x61040, 2, 2),
                       block(11, 1, 0x50000, 2, 3, AllocationKind::exchange_staging(2)),
                       block(12, 0, 0x61080, 3, 4, AllocationKind::home_alias(10)),
                       block(13, 0, 0x62000, 3, OPEN_END)};
  EXPECT_EQ(fault_of(views), std::nullopt);
  views.allocations[1].live_until = 2;  // the view then names storage that has ended
  EXPECT_EQ(fault_of(views),
            "dataflow: tensor 11 on tile 0 in phase 2 (sent to tile 1): read before anything "
            "wrote it");

  // A relay (tile 0 -> 1 -> 2 in one phase), and staging kept live into a later exchange.
  Schedule relay;
  relay.tile_count = 3;
  // Phase 0 lists the send from tile 1 before the send that fills tile 1 and still passes, so list
  // order within an exchange phase does not decide. Tile 2's staging lives to phase 3 to feed the
  // send in phase 2.
  relay.phases = {ExchangePhase{{{1, 2, INPUT, 64}, {0, 1, INPUT, 64}}}, ComputePhase{1, {}},
                  ExchangePhase{{{2, 0, INPUT, 64}}}};
  relay.allocations = {block(INPUT, 0, 0x60000, 0, 1),
                       block(INPUT, 1, 0x50000, 0, 1, AllocationKind::exchange_staging(0)),
                       block(INPUT, 2, 0x50000, 0, 3, AllocationKind::exchange_staging(0)),
                       block(INPUT, 0, 0x50000, 2, 3, AllocationKind::exchange_staging(2))};
  EXPECT_EQ(fault_of(relay), std::nullopt);
  // Ending tile 2's staging at phase 2 makes the phase 2 send read ended storage.
  relay.allocations[2].live_until = 2;
  EXPECT_EQ(fault_of(relay),
            "dataflow: tensor 1 on tile 2 in phase 2 (sent to tile 0): read after its storage "
            "ended");
}

}  // namespace
}  // namespace vesk::compiler
