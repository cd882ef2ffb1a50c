// Pins the whole output of both lowerings, word for word, on schedules that reach every step:
// fan-out groups, colouring ties, relays within a phase, staging buffers live over several phases,
// aliases, compute phases and the failures. The digests were taken from the lowering before it
// was reworked for speed; any change to an order or a tie-break changes them. A deliberate change
// of the output must update them, and say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler {
namespace {

// Builds the topology on the first call only, as a function-local static, and hands every test the
// same instance by reference.
const exchange::Topology& kelda() {
  static const exchange::Topology topology = exchange::Topology::kelda();
  return topology;
}

// 64-bit FNV-1a over every value of a result, each value as eight little-endian bytes.
struct Digest {
  // Holds the running hash; each add folds into it, so the order of the add calls is part of every
  // pinned digest.
  std::uint64_t value = 0xcbf29ce484222325ULL;

  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      // Folds the eight bytes lowest first: each is XORed in, then the hash is multiplied by the
      // prime. For v = 0x0102 the bytes go in as 02, 01 and then six zero bytes.
      value = (value ^ ((v >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
    }
  }
  void add(std::string_view text) {
    // The length goes in before the characters, so "ab" then "c" and "a" then "bc" give different
    // digests.
    add(text.size());
    for (char c : text) {
      // The cast through unsigned char keeps bytes above 0x7f as 128..255 instead of
      // sign-extending them into large 64-bit values.
      add(static_cast<std::uint64_t>(static_cast<unsigned char>(c)));
    }
  }
  template <typename List>
  void add_list(const List& list) {
    // Lists get the same length prefix. Each element is widened to 64 bits, so a value hashes
    // alike whatever the width of its element type.
    add(list.size());
    for (auto v : list) {
      add(static_cast<std::uint64_t>(v));
    }
  }
  void add(const ExchangeCost& cost) {
    // The three cost fields go in a fixed order, the same for phase and epoch costs.
    add(cost.launches);
    add(cost.estimated_cycles);
    add(cost.payload_words);
  }
};

std::uint64_t digest(const Result<std::vector<LoweredExchangePhase>>& lowered) {
  Digest d;
  // A failed lowering hashes only its error text, so a schedule that fails pins its exact message.
  if (!lowered) {
    d.add(lowered.error().display());
    return d.value;
  }
  // Phases, epochs, groups and tile rows are walked in the order the result holds them, so any
  // reordering by the lowering changes the digest.
  d.add(lowered->size());
  for (const LoweredExchangePhase& phase : *lowered) {
    d.add(phase.phase);
    d.add(phase.cost);
    d.add(phase.epochs.size());
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      d.add(epoch.cost);
      d.add(epoch.groups.size());
      for (const LoweredExchangeGroup& group : epoch.groups) {
        d.add(group.source_tile);
        d.add_list(group.destination_tiles);
        d.add(group.tensor);
        d.add(group.bytes);
        // The addressing enum goes in as its underlying value.
        d.add(static_cast<std::uint64_t>(group.addressing));
        d.add_list(group.sender);
        d.add(group.receivers.size());
        for (const exchange::Row& row : group.receivers) {
          d.add_list(row);
        }
      }
      d.add(epoch.tile_rows.size());
      // The tile rows are hashed in the container's own iteration order.
      for (const auto& [tile, stream] : epoch.tile_rows) {
        d.add(tile);
        d.add_list(stream);
      }
    }
  }
  return d.value;
}

// Covers the sharing of rows too: each row is numbered by its first appearance.
std::uint64_t digest(const Result<std::vector<LoweredTileProgram>>& programs) {
  Digest d;
  if (!programs) {
    d.add(programs.error().display());
    return d.value;
  }
  // Maps the address of a row's shared word buffer to the order in which it was first seen. Tiles
  // that share one buffer get one number, while equal words held in separate buffers get different
  // numbers. The digest therefore pins which rows are shared, not only their contents.
  std::map<const void*, std::uint64_t> row_numbers;
  d.add(programs->size());
  for (const LoweredTileProgram& program : *programs) {
    d.add(program.tile);
    d.add(program.steps.size());
    for (const LoweredTileStep& step : program.steps) {
      // The variant index records which kind of step this is, so an idle step and a compute step
      // with equal fields still differ.
      d.add(step.index());
      if (const auto* exchange_step = std::get_if<ExchangeStep>(&step)) {
        d.add(exchange_step->phase);
        d.add(exchange_step->epoch);
        d.add_list(*exchange_step->row);
        // try_emplace offers the map's size before insertion as the new number and returns the
        // existing number for a buffer already seen. For example, a first buffer gets 0, a second
        // distinct one gets 1, and the first one again gets 0.
        d.add(row_numbers.try_emplace(exchange_step->row.words.get(), row_numbers.size())
                  .first->second);
      } else if (const auto* compute = std::get_if<ComputeStep>(&step)) {
        const LoweredComputeCommand& c = compute->command;
        d.add(c.op);
        d.add(c.phase);
        d.add(c.output);
        d.add_list(c.inputs);
        d.add(c.output_address);
        d.add_list(c.input_addresses);
        d.add_list(c.arguments);
        d.add(c.specialization.operation);
        d.add_list(c.specialization.shape);
        d.add(c.specialization.worker_count);
        d.add(c.specialization.role);
        d.add(c.specialization.alignment);
        d.add(c.metadata.size());
        for (const auto& [key, value] : c.metadata) {
          d.add(key);
          d.add(value);
        }
      } else {
        // This is the remaining alternative; std::get throws bad_variant_access if the step holds
        // any other type.
        const auto& idle = std::get<IdleComputeStep>(step);
        d.add(idle.op);
        d.add(idle.phase);
      }
    }
  }
  return d.value;
}

// Draws with the standard 64-bit Mersenne twister, whose sequence the language fixes.
struct Draw {
  std::mt19937_64 engine;
  // Gives a value in [0, bound) by modulo, so bound must be above zero. Each call advances the
  // engine once, so the order of draws fixes every later value.
  std::uint64_t below(std::uint64_t bound) { return engine() % bound; }
};

// Every tile sends its own 256-byte tensor to 8 other tiles.
Schedule board_multicast() {
  // The fixed seed makes the schedule the same on every run, which the pinned digests need.
  Draw draw{std::mt19937_64(7)};
  Schedule schedule;
  std::vector<Transfer> transfers;
  for (std::uint16_t source = 0; source < 1472; ++source) {
    schedule.allocations.push_back({source, source, 0x62000, 256, 0, 1, AllocationKind::home()});
    std::set<TileId> chosen;
    // Draws until eight distinct destinations other than the source are chosen; the set rejects
    // repeats, and the source is skipped before it is offered.
    while (chosen.size() < 8) {
      const auto tile = static_cast<TileId>(draw.below(1472));
      if (tile != source && chosen.insert(tile).second) {
        // The tensor id is the source tile's id, so every source sends its own tensor.
        transfers.push_back({source, tile, source, 256});
        schedule.allocations.push_back(
            {source, tile, 0x52000, 256, 0, 1, AllocationKind::exchange_staging(0)});
      }
    }
  }
  schedule.phases.push_back(ExchangePhase{std::move(transfers)});
  schedule.tile_count = 1472;
  return schedule;
}

// Exchange and compute phases over `tiles` tiles. Tensors start at home (a fifth as aliases);
// transfers fan out to up to four tiles, sometimes relay what arrived earlier in the phase, and
// land in staging buffers that live one to four phases or for good (then serving as sources
// later); some tiles get a second staging buffer. Compute commands read home tensors of their
// tile and what it received in the last exchange.
Schedule mixed_phases(std::uint64_t seed, std::uint16_t tiles, int phase_count, int per_phase,
                      bool relays) {
  Draw draw{std::mt19937_64(seed)};
  Schedule schedule;
  schedule.tile_count = tiles;
  // There are three tensors per tile.
  const TensorId tensors = tiles * 3ULL;
  // The front entry is always the home tile, since later entries are only appended.
  std::vector<std::vector<TileId>> held(tensors);  // home first, then kept staging buffers
  std::vector<std::vector<TensorId>> homes(tiles);
  std::vector<std::vector<TensorId>> arrived_last(tiles);  // received in the last exchange
  for (TensorId t = 0; t < tensors; ++t) {
    const auto tile = static_cast<TileId>(draw.below(tiles));
    // Home addresses fall in 0x60000..0x600FC in 4-byte steps.
    const auto address = static_cast<std::uint32_t>(0x60000 + 4 * draw.below(64));
    const AllocationKind kind =
        draw.below(5) == 0 ? AllocationKind::home_alias(t + 1) : AllocationKind::home();
    schedule.allocations.push_back({t, tile, address, 64, 0, OPEN_END, kind});
    held[t].push_back(tile);
    homes[tile].push_back(t);
  }
  for (int p = 0; p < phase_count; ++p) {
    // The phase number is the position in schedule.phases, so compute phases count too.
    const std::uint64_t phase = schedule.phases.size();
    // One draw in three makes a compute phase.
    if (draw.below(3) == 0) {
      ComputePhase compute{draw.below(100), {}};
      // Gives between 0 and 2 * tiles - 1 commands.
      const std::uint64_t commands = draw.below(tiles * 2ULL);
      for (std::uint64_t i = 0; i < commands; ++i) {
        const auto output = static_cast<TensorId>(draw.below(tensors));
        // Each command runs on the home tile of its output tensor.
        const TileId tile = held[output].front();
        KernelCommand command{tile,        output, {}, {3, 1}, {"op", {1, 2}, 6, "body", 16},
                              {{"k", "v"}}};
        for (std::uint64_t inputs = draw.below(3); inputs > 0; --inputs) {
          const auto& from = draw.below(2) == 0 ? homes[tile] : arrived_last[tile];
          // If the chosen list is empty, the output tensor itself serves as the input.
          command.inputs.push_back(from.empty() ? output : from[draw.below(from.size())]);
        }
        compute.commands.push_back(std::move(command));
      }
      schedule.phases.emplace_back(std::move(compute));
      // After a compute phase nothing counts as just received, so a later compute phase reads
      // received tensors only if an exchange comes between them.
      std::ranges::for_each(arrived_last, [](auto& list) { list.clear(); });
      continue;
    }
    std::vector<Transfer> transfers;
    std::set<std::pair<TileId, TensorId>> received;
    std::ranges::for_each(arrived_last, [](auto& list) { list.clear(); });
    std::vector<std::pair<TensorId, TileId>> arrived;
    std::vector<std::pair<TensorId, TileId>> kept;
    for (int i = 0; i < per_phase; ++i) {
      auto tensor = static_cast<TensorId>(draw.below(tensors));
      TileId source = held[tensor][draw.below(held[tensor].size())];
      // In about one transfer in twelve, a tensor already delivered earlier in this same phase is
      // relayed onward, with its receiving tile as the new source.
      if (relays && !arrived.empty() && draw.below(12) == 0) {
        std::tie(tensor, source) = arrived[draw.below(arrived.size())];
      }
      // Each transfer reaches 1 to 4 destinations.
      const std::uint64_t fan_out = 1 + draw.below(4);
      const auto bytes =
          static_cast<std::uint32_t>(4 * (1 + draw.below(draw.below(4) == 0 ? 2 : 40)));
      for (std::uint64_t f = 0; f < fan_out; ++f) {
        const auto destination = static_cast<TileId>(draw.below(tiles));
        // Drops a destination that equals the source or already got this tensor in this phase. The
        // draw is still spent, so the fan-out can end up smaller.
        if (destination == source || !received.insert({destination, tensor}).second) {
          continue;
        }
        transfers.push_back({source, destination, tensor, bytes});
        const bool keep = draw.below(3) == 0;
        // A kept buffer lives for good. Any other buffer ends 1 to 4 phases after this one.
        const std::uint64_t until = keep ? OPEN_END : phase + 1 + draw.below(4);
        // Staging addresses fall in 0x50000..0x503FC.
        const auto address = static_cast<std::uint32_t>(0x50000 + 4 * draw.below(256));
        schedule.allocations.push_back({tensor, destination, address, bytes, phase, until,
                                        AllocationKind::exchange_staging(phase)});
        // About one delivery in ten gets a second staging buffer at 0x51000, live only during this
        // phase.
        if (draw.below(10) == 0) {
          schedule.allocations.push_back({tensor, destination, 0x51000, bytes, phase, phase + 1,
                                          AllocationKind::exchange_staging(phase)});
        }
        arrived.emplace_back(tensor, destination);
        arrived_last[destination].push_back(tensor);
        if (keep) {
          kept.emplace_back(tensor, destination);
        }
      }
    }
    // Kept buffers become sources only from the next phase on; within this phase only relays reuse
    // deliveries.
    for (const auto& [tensor, tile] : kept) {
      held[tensor].push_back(tile);
    }
    schedule.phases.emplace_back(ExchangePhase{std::move(transfers)});
  }
  return schedule;
}

// 130 tiles send to tile 0, so their groups need 130 colours; each sender also feeds a tile of its
// own, some of those tiles hear from a second sender, and every fifth sender also reaches tile 1:
// groups of few conflicts next to groups of high colours.
std::vector<Transfer> hub_transfers() {
  std::vector<Transfer> transfers;
  // Senders are tiles 1..130, and each one's own tile is 400 + i, giving 401..530. Tiles 803..930
  // are the second senders for every i divisible by 3. The tensor offsets of 1000, 2000 and 3000
  // keep all tensors distinct.
  for (std::uint16_t i = 1; i <= 130; ++i) {
    const auto own = static_cast<TileId>(400 + i);
    transfers.push_back({i, 0, i, 8});
    transfers.push_back({i, own, 1000U + i, 4});
    if (i % 3 == 0) {
      transfers.push_back({static_cast<TileId>(800 + i), own, 2000U + i, 4});
    }
    if (i % 5 == 0) {
      transfers.push_back({i, 1, 3000U + i, 4});
    }
  }
  return transfers;
}

// Places a home block of each tensor on its source at 0x62000 and a staging block on each
// destination at 0x52000, all live over [0, 1).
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

// Pairs a schedule with the expected digests of its exchange lowering and of its tile-program
// lowering.
struct Pinned {
  std::string name;
  Schedule schedule;
  std::uint64_t exchanges;
  std::uint64_t programs;
};

std::vector<Pinned> pinned_schedules() {
  // Compiles the default encoder graph; the dereferences rely on both the graph and the
  // compilation succeeding.
  const Schedule encoder =
      *compile(*encoder_graph(EncoderConfig{}), CompilerOptions::default_options());
  Schedule same_source = one_phase({{0, 1, 0, 64}, {0, 2, 0, 128}, {0, 3, 0, 64}, {4, 5, 1, 8}});
  const Schedule hub = one_phase(hub_transfers(), 1472);
  // Both transfers carry tensor 0, from 3 to 1 and from 1 to 3. After its home blocks are erased,
  // tensor 0 exists only in staging on tiles 1 and 3, so each transfer's source is the other's
  // destination. Its two digests are equal because a failure hashes only the error text, and both
  // lowerings fail alike.
  Schedule cycle = one_phase({{3, 1, 0, 256}, {1, 3, 0, 256}});
  std::erase_if(cycle.allocations, [](const Allocation& a) { return a.tensor == 0; });
  cycle.allocations.push_back({0, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});
  cycle.allocations.push_back({0, 3, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)});

  return {
      {"encoder graph", encoder, 0x7d32cf7242beb628, 0x50bf33872d604449},
      {"board multicast", board_multicast(), 0x45849c08cf753bfc, 0xe8a435d6233f47b5},
      {"same source and tensor, two byte counts", same_source, 0xfd26c7553a9986e7,
       0x9b83ae9f1215c45c},
      {"130 senders to one tile", hub, 0x11a34424bf7cf1d7, 0x0467d837383ed0f0},
      {"relay cycle", cycle, 0x66c51f057b90d0c1, 0x66c51f057b90d0c1},
      {"mixed phases, seed 1", mixed_phases(1, 16, 9, 6, true), 0x0fa182302563f88a,
       0x3b953d01279a1e34},
      {"mixed phases, seed 2", mixed_phases(2, 16, 12, 10, true), 0xfec623b234893c52,
       0x58d8802b00c58f73},
      {"mixed phases, seed 3", mixed_phases(3, 64, 12, 30, true), 0xdaa8b37792777b90,
       0xdaa8b37792777b90},
      {"mixed phases, seed 5", mixed_phases(5, 1472, 10, 600, false), 0x8fcb350e37fac63a,
       0x394b04d00ee48b4c},
      {"mixed phases, seed 6", mixed_phases(6, 32, 12, 12, true), 0x35ee8283752bcce7,
       0xe2eeef49d2ad262a},
      {"mixed phases, seed 7", mixed_phases(7, 32, 12, 12, true), 0xc5d8150fae1596ce,
       0xa398e253147603d5},
      {"mixed phases, seed 8", mixed_phases(8, 64, 12, 20, true), 0x514037b118fbcc07,
       0x268a17ecc03fbd07},
      {"mixed phases, seed 9", mixed_phases(9, 64, 12, 20, true), 0x0108fd8151b40a46,
       0xccc415fed86f37d9},
      // Over 4096 groups with conflicts in a phase, so that every layer of the colouring's sets
      // of ranks is used.
      {"mixed phases, seed 10", mixed_phases(10, 1472, 4, 5000, false), 0xd374dada6272c051,
       0x3e74f6184be096f2},
  };
}

TEST(LoweringOutput, MatchesThePinnedDigests) {
  const std::vector<Pinned> pinned = pinned_schedules();
  for (const Pinned& p : pinned) {
    const auto exchanges = p.schedule.lower_exchanges(kelda());
    const auto programs = p.schedule.lower_tile_programs(kelda());
    EXPECT_EQ(digest(exchanges), p.exchanges)
        << p.name << (exchanges ? "" : ": " + exchanges.error().display());
    EXPECT_EQ(digest(programs), p.programs)
        << p.name << (programs ? "" : ": " + programs.error().display());
    // Default-constructed options must give exactly the output of the call without options.
    EXPECT_EQ(digest(p.schedule.lower_exchanges(kelda(), LoweringOptions{})), p.exchanges)
        << p.name << " with the default options";
  }
}

// What a group moves, without its rows: packing may place groups in another order and shift their
// rows, but must keep every group.
using GroupKey = std::tuple<TileId, std::vector<TileId>, TensorId, std::uint32_t>;

// Sorting turns the groups into a comparable multiset, so differences of epoch or order between
// modes are ignored.
std::vector<GroupKey> moved(const LoweredExchangePhase& phase) {
  std::vector<GroupKey> keys;
  for (const LoweredExchangeEpoch& epoch : phase.epochs) {
    for (const LoweredExchangeGroup& g : epoch.groups) {
      keys.emplace_back(g.source_tile, g.destination_tiles, g.tensor, g.bytes);
    }
  }
  std::ranges::sort(keys);
  return keys;
}

void expect_epochs_pass_check(const std::vector<LoweredExchangePhase>& lowered,
                              std::string_view what) {
  for (const LoweredExchangePhase& phase : lowered) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      // Runs the topology's check on each epoch and reports its description on failure.
      const auto checked = check_lowered_epoch(kelda(), epoch);
      EXPECT_TRUE(checked.has_value()) << what << ", phase " << phase.phase << ": "
                                       << (checked ? "" : exchange::describe(checked.error()));
    }
  }
}

TEST(LoweringOutput, BothModesPassTheEpochCheckAndPackingKeepsTheGroups) {
  for (const Pinned& p : pinned_schedules()) {
    const auto specified = p.schedule.lower_exchanges(kelda());
    const auto packed = p.schedule.lower_exchanges(kelda(), LoweringOptions{Packing::Packed});
    // Both modes must agree on whether lowering fails and, when it fails, on the error itself.
    ASSERT_EQ(specified.has_value(), packed.has_value()) << p.name;
    if (!specified) {
      EXPECT_EQ(specified.error(), packed.error()) << p.name;
      continue;
    }
    expect_epochs_pass_check(*specified, p.name + ", specified");
    expect_epochs_pass_check(*packed, p.name + ", packed");
    ASSERT_EQ(specified->size(), packed->size()) << p.name;
    for (std::size_t i = 0; i < packed->size(); ++i) {
      const LoweredExchangePhase& s = (*specified)[i];
      const LoweredExchangePhase& k = (*packed)[i];
      EXPECT_EQ(k.phase, s.phase) << p.name;
      // Packing must keep launches and payload words unchanged; only the estimated cycles may
      // change, and only downward.
      EXPECT_EQ(k.cost.launches, s.cost.launches) << p.name;
      EXPECT_EQ(k.cost.payload_words, s.cost.payload_words) << p.name;
      EXPECT_EQ(moved(k), moved(s)) << p.name << ", phase " << s.phase;
      EXPECT_LE(k.cost.estimated_cycles, s.cost.estimated_cycles)
          << p.name << ", phase " << s.phase;
    }
    // Packing the same schedule again must give an equal result.
    EXPECT_EQ(p.schedule.lower_exchanges(kelda(), LoweringOptions{Packing::Packed}), packed)
        << p.name << ": packing twice";

    // The programs run the same streams as the packed epochs.
    const auto programs = p.schedule.lower_tile_programs(kelda(), LoweringOptions{Packing::Packed});
    ASSERT_TRUE(programs) << p.name;
    for (const LoweredTileProgram& program : *programs) {
      // next_phase only moves forward, so this relies on each tile's exchange steps coming in the
      // order of the lowered phases; each step is compared with its tile's row in the first epoch
      // of its phase.
      std::size_t next_phase = 0;
      for (const LoweredTileStep& step : program.steps) {
        if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
          while ((*packed)[next_phase].phase != exchange->phase) {
            ++next_phase;
          }
          EXPECT_EQ(*exchange->row, (*packed)[next_phase].epochs[0].row_for(program.tile))
              << p.name << ", tile " << program.tile;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk::compiler
