// Checks of exchange lowering and instruction encoding on the full board, and of the encoder
// graph's compile-and-lower path.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/checks/exchange_schedule.hpp"
#include "vesk/checks/lowering_proof.hpp"
#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_ok;

// Builds a one-phase fixture from transfers given as {source, destination, tensor, bytes}. Each
// source gets one home copy of the tensor at 0x62000 and each destination one staging buffer at
// 0x52000, both with lifetime 0 to 1 and sized by the transfer that first introduced them.
// tile_count defaults to 16, and callers that use higher tile numbers raise it.
Schedule exchange_schedule(std::span<const Transfer> transfers) {
  std::vector<Allocation> allocations;
  // (tensor, tile, is staging) of every block made so far; a set keeps large inputs linear.
  std::set<std::tuple<TensorId, TileId, bool>> made;
  for (const Transfer& t : transfers) {
    // insert's second is false for a repeat, so fan-out from one source makes one home allocation,
    // and a repeated destination makes one staging buffer.
    if (made.insert({t.tensor, t.source_tile, false}).second) {
      allocations.push_back(
          {t.tensor, t.source_tile, 0x62000, t.bytes, 0, 1, AllocationKind::home()});
    }
    if (made.insert({t.tensor, t.destination_tile, true}).second) {
      allocations.push_back({t.tensor, t.destination_tile, 0x52000, t.bytes, 0, 1,
                             AllocationKind::exchange_staging(0)});
    }
  }
  Schedule schedule;
  schedule.phases.push_back(ExchangePhase{{transfers.begin(), transfers.end()}});
  schedule.allocations = std::move(allocations);
  schedule.tile_count = 16;
  return schedule;
}

namespace {

// Instruction words counted in each stream; a well-formed stream holds one of each.
constexpr std::uint32_t ENTRY_WORD = 0x41800003;
constexpr std::uint32_t RETURN_WORD = 0x43A00000;

std::vector<LoweredExchangePhase> lower(const Schedule& schedule) {
  // Proves that the schedule lowers soundly before lowering it for the Kelda topology.
  checks::expect_sound_lowering(schedule, "lowering fixture");
  return expect_ok(schedule.lower_exchanges(exchange::Topology::kelda()), "lower_exchanges");
}

// The single epoch of the first lowered phase.
const LoweredExchangeEpoch& only_epoch(const std::vector<LoweredExchangePhase>& lowered) {
  expect(!lowered.empty(), "at least one lowered phase");
  expect_eq(lowered[0].epochs.size(), 1U, "epochs of phase 0");
  return lowered[0].epochs[0];
}

std::size_t occurrences(const std::vector<std::uint32_t>& stream, std::uint32_t word) {
  return static_cast<std::size_t>(std::ranges::count(stream, word));
}

// A stream runs exactly one entry and one return word and ends within the epoch's horizon.
void expect_well_formed_stream(const std::vector<std::uint32_t>& stream, const ExchangeCost& cost,
                               std::string_view what) {
  expect_eq(occurrences(stream, ENTRY_WORD), 1U, fmt::format("{}: entry words", what));
  expect_eq(occurrences(stream, RETURN_WORD), 1U, fmt::format("{}: return words", what));
  // The cycle count derived from the stream may not exceed the phase's estimated cycles.
  const std::uint32_t cycles =
      expect_ok(exchange::plan_event_cycles(stream), fmt::format("{}: stream cycles", what));
  expect(std::uint64_t{cycles} <= cost.estimated_cycles,
         fmt::format("{}: stream cycles within the horizon", what));
}

// Total destinations over all groups, so a multicast group counts each receiving tile.
std::size_t destination_count(const LoweredExchangeEpoch& epoch) {
  std::size_t total = 0;
  for (const auto& group : epoch.groups) {
    total += group.destination_tiles.size();
  }
  return total;
}

}  // namespace

VESK_CHECK(encoder_graph_compiles_deterministically) {
  const Graph graph = expect_ok(encoder_graph(EncoderConfig{}), "encoder_graph");
  const Schedule first =
      expect_ok(compile(graph, CompilerOptions::default_options()), "first compile");
  const Schedule second =
      expect_ok(compile(graph, CompilerOptions::default_options()), "second compile");
  // Two compilations of the same graph with default options must produce equal schedules.
  expect(first == second, "equal schedules from two compilations");
  expect_ok(first.check_dataflow(), "check_dataflow");
  expect_eq(graph.ops.size(), 15U, "graph operations");
  // With 15 operations, the schedule needs at least 15 phases.
  expect(first.phases.size() >= graph.ops.size(), "at least one phase per operation");
  for (const auto& [tile, peak] : first.peak_sram) {
    expect(peak < 0x8e000, fmt::format("peak SRAM of tile {} below 0x8e000", tile));
  }
  // The encoder graph must move data between tiles through at least one staging buffer.
  expect(std::ranges::any_of(first.allocations,
                             [](const Allocation& a) { return a.kind.is_staging(); }),
         "an ExchangeStaging allocation");

  const auto topology = exchange::Topology::kelda();
  checks::expect_sound_lowering(first, "encoder graph");
  const auto lowered = expect_ok(first.lower_exchanges(topology), "lower_exchanges");
  expect(!lowered.empty(), "lowered exchange phases");
  for (const auto& phase : lowered) {
    expect(phase.cost.launches > 0, fmt::format("launches of phase {}", phase.phase));
  }
  const auto programs = expect_ok(first.lower_tile_programs(topology), "lower_tile_programs");
  expect_eq(programs.size(), std::size_t{first.tile_count}, "one program per tile");
  for (const auto& program : programs) {
    expect(!program.steps.empty(), fmt::format("steps of tile {}", program.tile));
  }
}

VESK_CHECK(lowering_encodes_an_all_tile_matching_in_one_epoch) {
  std::vector<Transfer> transfers;
  // 736 disjoint pairs (2i to 2i+1) cover tiles 0 to 1471, so tile_count is raised to 1472; each
  // 4-byte transfer is one word, giving 736 payload words in one epoch.
  for (std::uint16_t i = 0; i < 736; ++i) {
    transfers.push_back({static_cast<TileId>(2 * i), static_cast<TileId>(2 * i + 1), i, 4});
  }
  Schedule schedule = exchange_schedule(transfers);
  schedule.tile_count = 1472;
  const auto lowered = lower(schedule);
  const auto& epoch = only_epoch(lowered);
  expect_eq(epoch.groups.size(), 736U, "groups");
  expect_eq(lowered[0].cost.payload_words, 736U, "payload words");
}

VESK_CHECK(lowering_coalesces_fanout_and_packs_disjoint_groups) {
  // Tensor 0 fans out from tile 0 to tiles 1 and 2, and tensor 1 goes from 3 to 4; the fan-out
  // merges into one multicast group, so the payload is 64 bytes once plus 128 bytes, 16 + 32 = 48
  // words.
  const std::vector<Transfer> transfers{{0, 1, 0, 64}, {0, 2, 0, 64}, {3, 4, 1, 128}};
  const auto lowered = lower(exchange_schedule(transfers));
  expect_eq(lowered.size(), 1U, "lowered phases");
  const auto& epoch = only_epoch(lowered);
  expect_eq(epoch.groups.size(), 2U, "groups");
  expect(std::ranges::any_of(epoch.groups,
                             [](const LoweredExchangeGroup& g) {
                               return g.destination_tiles.size() == 2 &&
                                      g.addressing == ExchangeAddressing::Absolute;
                             }),
         "one absolute multicast group with two destinations");
  expect_eq(lowered[0].cost.launches, 1U, "launches");
  expect_eq(lowered[0].cost.payload_words, 48U, "payload words");
  // Tiles 0 to 4 take part, so there are five streams; tile 15 is idle and gets the inactive row.
  expect_eq(epoch.tile_rows.size(), 5U, "tiles with streams");
  const auto idle = epoch.row_for(15);
  expect_eq(idle.at(0), 0x40C00000U, "inactive row word 0");
  expect_eq(idle.at(1), 0x41800001U, "inactive row word 1");
}

VESK_CHECK(lowering_places_dependent_relay_rows_on_one_timeline) {
  const std::vector<Transfer> transfers{{3, 1, 0, 256}, {1, 3, 0, 256}};
  Schedule schedule = exchange_schedule(transfers);
  // Tile 3 sends tensor 0 to tile 1, which relays it back; replacing tile 1's home and staging
  // copies with a single staging buffer means tile 1 can only forward what it receives, so its
  // send must follow the first group on the same timeline.
  std::erase_if(schedule.allocations,
                [](const Allocation& a) { return a.tensor == 0 && a.tile == 1; });
  schedule.allocations.push_back({0, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});
  const auto lowered = lower(schedule);
  const auto& epoch = only_epoch(lowered);
  expect_eq(lowered[0].cost.launches, 1U, "launches");
  expect_eq(epoch.groups.size(), 2U, "groups");
  // Groups come out in dependency order: the original send first, then the relay.
  expect_eq(epoch.groups[0].source_tile, 3U, "first group's source");
  expect_eq(epoch.groups[1].source_tile, 1U, "relay group's source");
  expect_well_formed_stream(epoch.row_for(1), lowered[0].cost, "tile 1");
}

VESK_CHECK(lowering_selects_live_staging_as_a_later_phase_source) {
  Schedule schedule;
  schedule.phases.emplace_back(ExchangePhase{{{0, 1, 0, 64}}});
  schedule.phases.emplace_back(ExchangePhase{{{1, 2, 0, 64}}});
  // Tile 1's staging copy lives through both phases (0 to 2) and it holds no home copy, so the
  // second phase's send from tile 1 must read that staging buffer.
  schedule.allocations = {
      {0, 0, 0x62000, 64, 0, 2, AllocationKind::home()},
      {0, 1, 0x52000, 64, 0, 2, AllocationKind::exchange_staging(0)},
      {0, 2, 0x53000, 64, 1, 2, AllocationKind::exchange_staging(1)},
  };
  schedule.tile_count = 16;
  const auto lowered = lower(schedule);
  expect_eq(lowered.size(), schedule.phases.size(), "one entry per phase");
  for (const auto& phase : lowered) {
    expect_eq(phase.epochs.size(), 1U, fmt::format("epochs of phase {}", phase.phase));
  }
  // Tile 1 has a stream in the second phase, showing that its staging copy serves as a source.
  expect(lowered[1].epochs[0].tile_rows.contains(1), "tile 1 sends in the second phase");
}

VESK_CHECK(lowering_assigns_distinct_times_to_tile_role_conflicts) {
  // Tile 1 receives from 0 and sends to 2, and tile 2 sends to 3 while receiving from 1; these
  // role conflicts need distinct times yet must still fit one launch.
  const std::vector<Transfer> transfers{{0, 1, 0, 64}, {2, 3, 1, 64}, {1, 2, 2, 64}};
  const auto lowered = lower(exchange_schedule(transfers));
  const auto& epoch = only_epoch(lowered);
  expect_eq(lowered[0].cost.launches, 1U, "launches");
  expect_well_formed_stream(epoch.row_for(1), lowered[0].cost, "tile 1");
}

VESK_CHECK(lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch) {
  std::vector<Transfer> ring;
  // A 16-tile ring of one-word transfers in which each tile both sends and receives.
  for (std::uint16_t t = 0; t < 16; ++t) {
    ring.push_back({t, static_cast<TileId>((t + 1) % 16), t, 4});
  }
  const auto ring_lowered = lower(exchange_schedule(ring));
  (void)only_epoch(ring_lowered);
  expect_eq(ring_lowered[0].cost.launches, 1U, "ring launches");

  std::vector<Transfer> all_to_all;
  // Each of 8 sources sends its own tensor to the 7 other tiles; the payload counts each source's
  // word once, giving 8 words.
  for (std::uint16_t s = 0; s < 8; ++s) {
    for (std::uint16_t d = 0; d < 8; ++d) {
      if (d != s) {
        all_to_all.push_back({s, d, s, 4});
      }
    }
  }
  const auto lowered = lower(exchange_schedule(all_to_all));
  (void)only_epoch(lowered);
  expect_eq(lowered[0].cost.launches, 1U, "all-to-all launches");
  expect_eq(lowered[0].cost.payload_words, 8U, "all-to-all payload words");
}

VESK_CHECK(lowering_uses_point_schedule_for_an_independent_single_destination) {
  const std::vector<Transfer> transfers{{0, 1, 0, 64}};
  const auto lowered = lower(exchange_schedule(transfers));
  const auto& group = only_epoch(lowered).groups.at(0);

  // Rebuilds the expected rows from the topology's point-to-point plan, patched with the same
  // addresses exchange_schedule uses: 0x62000 for home and 0x52000 for staging.
  const auto topology = exchange::Topology::kelda();
  const auto plan = expect_ok(topology.point_to_point(0, 1, 16), "point_to_point");
  exchange::Row sender = plan.sender;
  expect_ok(exchange::patch_sender_address(sender, 0x62000), "patch_sender_address");
  const std::uint16_t source_physical = expect_ok(topology.physical(0), "physical(0)");
  // The receiver row is finalized with the source's physical tile number before its address is
  // patched.
  exchange::Row receiver = expect_ok(
      exchange::finalize_point_receiver(plan.receiver, source_physical), "finalize_point_receiver");
  expect_ok(exchange::patch_receiver_address(receiver, 0x52000), "patch_receiver_address");

  expect(group.sender == sender, "the group's sender row is the point-to-point sender row");
  expect(group.receivers == std::vector<exchange::Row>{receiver},
         "the group's receiver row is the finalized point-to-point receiver row");
}

VESK_CHECK(scheduler_is_deterministic_for_varied_transfer_graphs) {
  SeededRandom random(0x12345678);
  // A fixed seed, so every run builds the same 64 transfer graphs.
  for (int pass = 0; pass < 64; ++pass) {
    std::vector<Transfer> transfers;
    std::set<std::pair<TileId, TensorId>> targeted;
    for (TensorId tensor = 0; tensor < 12; ++tensor) {
      const auto source = static_cast<TileId>(random.in_range(0, 16));
      auto destination = static_cast<TileId>(random.in_range(0, 16));
      // Steps past the source, wrapping at 16, so no tile sends to itself.
      while (destination == source) {
        destination = static_cast<TileId>((destination + 1) % 16);
      }
      // A destination receives each tensor at most once; repeats are dropped, so transfers.size()
      // counts the destinations expected below.
      if (!targeted.insert({destination, tensor}).second) {
        continue;
      }
      // Whole words, 1 to 64 of them (4 to 256 bytes).
      const auto bytes = static_cast<std::uint32_t>(4 * random.in_closed_range(1, 64));
      transfers.push_back({source, destination, tensor, bytes});
    }
    const Schedule schedule = exchange_schedule(transfers);
    const auto first = lower(schedule);
    const auto second = lower(schedule);
    expect(first == second, fmt::format("pass {}: equal lowerings", pass));
    std::size_t destinations = 0;
    for (const auto& epoch : first.at(0).epochs) {
      destinations += destination_count(epoch);
    }
    expect_eq(destinations, transfers.size(), fmt::format("pass {}: destinations", pass));
  }
}

VESK_CHECK(randomized_exchange_encoding_preserves_static_invariants) {
  const auto topology = exchange::Topology::kelda();
  // Word counts from 1 to 256, several next to 16 and 64.
  constexpr std::uint32_t WORD_CHOICES[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
  SeededRandom random(0xD1B54A32D192ED03ULL);
  for (int test_case = 0; test_case < 64; ++test_case) {
    const std::string where = fmt::format("case={}", test_case);
    std::vector<Transfer> transfers;
    for (TensorId tensor = 0; tensor < 24; ++tensor) {
      const auto source = static_cast<TileId>(random.in_range(0, 96));
      const std::uint32_t words = WORD_CHOICES[random.in_range(0, 10)];
      // One to four distinct destinations per tensor, none equal to the source; with 96 tiles, the
      // retry loop always finds one.
      const std::uint64_t fan_out = random.in_closed_range(1, 4);
      std::vector<TileId> destinations;
      while (destinations.size() < fan_out) {
        const auto tile = static_cast<TileId>(random.in_range(0, 96));
        if (tile != source && std::ranges::find(destinations, tile) == destinations.end()) {
          destinations.push_back(tile);
        }
      }
      for (TileId destination : destinations) {
        transfers.push_back({source, destination, tensor, 4 * words});
      }
    }
    const Schedule schedule = exchange_schedule(transfers);
    checks::expect_sound_lowering(schedule, where);
    const auto first = expect_ok(schedule.lower_exchanges(topology), where);
    const auto second = expect_ok(schedule.lower_exchanges(topology), where);
    expect(first == second, where);
    // Any random set of up to 96 fan-outs must still lower in one epoch and one launch.
    expect(!first.empty() && first[0].epochs.size() == 1, where);
    const auto& epoch = first[0].epochs[0];
    const ExchangeCost& cost = first[0].cost;
    expect(cost.launches == 1, where);
    expect(destination_count(epoch) == transfers.size(), where);
    std::optional<std::uint32_t> longest;
    for (const auto& [tile, stream] : epoch.tile_rows) {
      const std::string at = fmt::format("case={} tile={}", test_case, tile);
      expect(occurrences(stream, ENTRY_WORD) == 1, at);
      expect(occurrences(stream, RETURN_WORD) == 1, at);
      const auto cycles = exchange::plan_event_cycles(stream);
      // Each stream must be well formed and end within the estimated cycles.
      expect(cycles.has_value() && std::uint64_t{*cycles} <= cost.estimated_cycles, at);
      longest = std::max(longest.value_or(0), *cycles);
    }
    // The estimate is exactly the longest stream, neither padded nor short.
    expect(longest.has_value() && std::uint64_t{*longest} == cost.estimated_cycles, where);
  }
}

}  // namespace vesk::compiler::tests
