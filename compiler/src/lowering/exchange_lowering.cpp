#include "vesk/compiler/lowering/exchange_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vesk/compiler/schedule/schedule_validation.hpp"
#include "vesk/exchange/exchange_plan.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/exchange/program_builder.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::compiler {
namespace {

// A place where a tensor can be read: (tensor, tile).
using Location = AllocationIndex::Location;
using LocationSet = std::unordered_set<Location, AllocationIndex::LocationHash>;

// Transfers of one tensor region from one sender, coalesced into one multicast.
struct PendingGroup {
  TileId source = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  std::vector<TileId> destinations;
};

// The staging buffers that can serve as sources, kept incrementally over the walk through the
// phases: a buffer filled in exchange phase s is readable in phases max(live_from, s + 1) up to
// its `live_until`. Counts let several buffers of one location overlap in time.
class StagingAvailability {
 public:
  StagingAvailability(std::span<const Allocation> allocations, std::uint64_t phase_count) {
    for (const Allocation& a : allocations) {
      if (!a.kind.is_staging()) {
        continue;
      }
      const std::uint64_t after_fill = checked_add<std::uint64_t>(a.kind.payload, 1).value_or(OPEN_END);
      const std::uint64_t start = std::max(a.live_from, after_fill);
      if (start >= a.live_until || start >= phase_count) {
        continue;
      }
      const Location location{a.tensor, a.tile};
      additions_[start].push_back(location);
      if (a.live_until <= phase_count) {
        removals_[a.live_until].push_back(location);
      }
    }
  }

  // Applies the removals and then the additions that take effect at `phase`.
  void enter_phase(std::uint64_t phase) {
    if (auto found = removals_.find(phase); found != removals_.end()) {
      for (const Location& location : found->second) {
        if (--counts_[location] == 0) {
          counts_.erase(location);
          available_.erase(location);
        }
      }
    }
    if (auto found = additions_.find(phase); found != additions_.end()) {
      for (const Location& location : found->second) {
        if (counts_[location]++ == 0) {
          available_.insert(location);
        }
      }
    }
  }

  const LocationSet& available() const { return available_; }

 private:
  std::map<std::uint64_t, std::vector<Location>> additions_;
  std::map<std::uint64_t, std::vector<Location>> removals_;
  std::unordered_map<Location, std::uint64_t, AllocationIndex::LocationHash> counts_;
  LocationSet available_;
};

bool has_home(const AllocationIndex& index, const Location& location) {
  for (const Allocation& a : index.at(location.tensor, location.tile)) {
    if (a.kind.has_home_address()) {
      return true;
    }
  }
  return false;
}

// Readable before the phase began (a live staging buffer or home storage), or delivered by an
// earlier slot of this phase (`delivered`).
bool is_available(const AllocationIndex& index, const LocationSet& before_phase,
                  const LocationSet* delivered, const Location& location) {
  return before_phase.contains(location) || (delivered && delivered->contains(location)) ||
         has_home(index, location);
}

Result<std::vector<PendingGroup>> group_transfers(const std::vector<Transfer>& transfers,
                                                  std::uint64_t topology_tiles) {
  if (auto valid = validate_transfers(transfers); !valid) {
    return std::unexpected(valid.error());
  }
  std::vector<PendingGroup> groups;
  std::map<std::tuple<TileId, TensorId, std::uint32_t>, std::size_t> by_key;
  for (const Transfer& t : transfers) {
    // Tables below are indexed by tile; reject unknown tiles the way the encoder would.
    for (TileId tile : {t.source_tile, t.destination_tile}) {
      if (tile >= topology_tiles) {
        return std::unexpected(CompileError::from_exchange(exchange::ExchangeError::tile(tile)));
      }
    }
    const auto [found, inserted] =
        by_key.try_emplace({t.source_tile, t.tensor, t.bytes}, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{t.source_tile, t.tensor, t.bytes, {}});
    }
    groups[found->second].destinations.push_back(t.destination_tile);
  }
  for (PendingGroup& group : groups) {
    std::ranges::sort(group.destinations);
    const auto repeats = std::ranges::unique(group.destinations);
    group.destinations.erase(repeats.begin(), repeats.end());
  }
  return groups;
}

// Two groups conflict when they share a tile in any role. Neighbour lists come out ascending.
std::vector<std::vector<std::size_t>> conflict_graph(const std::vector<PendingGroup>& groups,
                                                     std::uint64_t topology_tiles) {
  std::vector<std::vector<std::size_t>> by_tile(topology_tiles);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    by_tile[groups[g].source].push_back(g);
    for (TileId destination : groups[g].destinations) {
      by_tile[destination].push_back(g);
    }
  }
  std::vector<std::vector<std::size_t>> adjacency(groups.size());
  for (const auto& listed : by_tile) {
    for (std::size_t i = 0; i < listed.size(); ++i) {
      for (std::size_t j = 0; j < listed.size(); ++j) {
        if (listed[i] != listed[j]) {
          adjacency[listed[i]].push_back(listed[j]);
        }
      }
    }
  }
  for (auto& neighbours : adjacency) {
    std::ranges::sort(neighbours);
    const auto repeats = std::ranges::unique(neighbours);
    neighbours.erase(repeats.begin(), repeats.end());
  }
  return adjacency;
}

// Saturation-degree colouring. The next group is the one with the largest key: most distinct
// neighbour colours, then most conflicts, then smallest source tile, then smallest tensor, and
// among full ties the later group, so the choice never depends on container order.
std::vector<std::uint64_t> colour_groups(const std::vector<PendingGroup>& groups,
                                         const std::vector<std::vector<std::size_t>>& adjacency) {
  using Key = std::tuple<std::size_t, std::size_t, std::int32_t, std::uint64_t, std::size_t>;
  auto key_of = [&](std::size_t g, std::size_t saturation) {
    return Key{saturation, adjacency[g].size(), -static_cast<std::int32_t>(groups[g].source),
               ~groups[g].tensor, g};
  };
  std::vector<std::set<std::uint64_t>> saturation(groups.size());
  std::vector<std::optional<std::uint64_t>> colours(groups.size());
  std::set<Key> uncoloured;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    uncoloured.insert(key_of(g, 0));
  }
  while (!uncoloured.empty()) {
    const std::size_t chosen = std::get<4>(*uncoloured.rbegin());
    uncoloured.erase(std::prev(uncoloured.end()));
    std::uint64_t colour = 0;
    for (std::uint64_t used : saturation[chosen]) {  // ascending: the first gap is the colour
      if (used != colour) {
        break;
      }
      ++colour;
    }
    colours[chosen] = colour;
    for (std::size_t neighbour : adjacency[chosen]) {
      if (colours[neighbour]) {
        continue;
      }
      auto& seen = saturation[neighbour];
      if (seen.contains(colour)) {
        continue;
      }
      uncoloured.erase(key_of(neighbour, seen.size()));
      seen.insert(colour);
      uncoloured.insert(key_of(neighbour, seen.size()));
    }
  }
  std::vector<std::uint64_t> result;
  result.reserve(groups.size());
  for (const auto& colour : colours) {
    result.push_back(*colour);
  }
  return result;
}

// Orders the colour classes into slots: each slot is the lowest remaining class whose sources are
// all readable, given what earlier slots of the phase delivered.
Result<std::vector<std::vector<std::size_t>>> order_slots(
    std::uint64_t phase, const std::vector<PendingGroup>& groups,
    const std::vector<std::uint64_t>& colours, const AllocationIndex& index,
    const LocationSet& before_phase) {
  std::uint64_t class_count = 0;
  for (std::uint64_t colour : colours) {
    class_count = std::max(class_count, colour + 1);
  }
  std::vector<std::vector<std::size_t>> classes(class_count);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    classes[colours[g]].push_back(g);
  }
  LocationSet delivered;
  auto source_available = [&](std::size_t g) {
    return is_available(index, before_phase, &delivered, {groups[g].tensor, groups[g].source});
  };
  std::vector<std::vector<std::size_t>> slots;
  std::vector<bool> placed(class_count, false);
  for (std::size_t placed_count = 0; placed_count < class_count; ++placed_count) {
    std::optional<std::size_t> next;
    for (std::size_t c = 0; c < class_count && !next; ++c) {
      if (!placed[c] && std::ranges::all_of(classes[c], source_available)) {
        next = c;
      }
    }
    if (!next) {
      std::string missing;
      for (std::size_t c = 0; c < class_count; ++c) {
        for (std::size_t g : classes[c]) {
          if (!placed[c] && !source_available(g)) {
            missing += fmt::format("{}tensor {} on tile {}", missing.empty() ? "" : ", ",
                                   groups[g].tensor, groups[g].source);
          }
        }
      }
      return std::unexpected(CompileError::graph(fmt::format(
          "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
          missing)));
    }
    placed[*next] = true;
    for (std::size_t g : classes[*next]) {
      for (TileId destination : groups[g].destinations) {
        delivered.insert({groups[g].tensor, destination});
      }
    }
    slots.push_back(std::move(classes[*next]));
  }
  return slots;
}

// The address a group sends from. Data that was there before the phase is read from an earlier
// staging copy, else its home, else this phase's staging; data relayed within the phase is read
// from this phase's staging first, since that is where it arrives.
Result<std::uint32_t> source_address(const AllocationIndex& index, const LocationSet& before_phase,
                                     std::uint64_t phase, const PendingGroup& group) {
  const Allocation* same_phase = nullptr;
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  for (const Allocation& a : index.at(group.tensor, group.source)) {
    if (a.kind.is_staging()) {
      if (a.kind.payload == phase) {
        same_phase = same_phase ? same_phase : &a;
      } else if (a.kind.payload < phase && a.live_from <= phase && phase < a.live_until) {
        earlier = earlier ? earlier : &a;
      }
    } else if (home == nullptr) {
      home = &a;
    }
  }
  const bool before = is_available(index, before_phase, nullptr, {group.tensor, group.source});
  const std::array preference = before ? std::array{earlier, home, same_phase}
                                       : std::array{same_phase, earlier, home};
  for (const Allocation* chosen : preference) {
    if (chosen != nullptr) {
      return chosen->address;
    }
  }
  return std::unexpected(CompileError::memory(fmt::format(
      "missing source allocation for tensor {} on tile {}", group.tensor, group.source)));
}

Result<std::uint32_t> staging_address(const AllocationIndex& index, std::uint64_t phase,
                                      TensorId tensor, TileId destination) {
  for (const Allocation& a : index.at(tensor, destination)) {
    if (a.kind == AllocationKind::exchange_staging(phase)) {
      return a.address;
    }
  }
  return std::unexpected(CompileError::memory(fmt::format(
      "missing staging allocation for tensor {} on tile {}", tensor, destination)));
}

// The sender row and one receiver row per destination, planned for the slot that starts at
// `schedule_offset`. A lone destination in the first slot takes the fixed point-to-point timing.
Result<exchange::MulticastPlan> plan_group(const exchange::Topology& topology,
                                           const PendingGroup& group, std::uint32_t words,
                                           std::uint32_t schedule_offset) {
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    auto plan = topology.point_to_point(group.source, group.destinations[0], words);
    if (!plan) return std::unexpected(CompileError::from_exchange(plan.error()));
    auto source_physical = topology.physical(group.source);
    if (!source_physical) return std::unexpected(CompileError::from_exchange(source_physical.error()));
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) return std::unexpected(CompileError::from_exchange(receiver.error()));
    return exchange::MulticastPlan{plan->sender, {*receiver}};
  }
  auto plan = topology.multicast(group.source, group.destinations, words, 0);
  if (!plan) return std::unexpected(CompileError::from_exchange(plan.error()));
  if (auto shifted = exchange::offset_plan(plan->sender, schedule_offset); !shifted) {
    return std::unexpected(CompileError::from_exchange(shifted.error()));
  }
  for (exchange::Row& receiver : plan->receivers) {
    if (auto shifted = exchange::offset_plan(receiver, schedule_offset); !shifted) {
      return std::unexpected(CompileError::from_exchange(shifted.error()));
    }
  }
  return std::move(*plan);
}

Result<LoweredExchangePhase> lower_phase(const exchange::Topology& topology,
                                         const AllocationIndex& index, std::uint64_t phase,
                                         const std::vector<Transfer>& transfers,
                                         const LocationSet& before_phase) {
  auto grouped = group_transfers(transfers, topology.tile_count());
  if (!grouped) return std::unexpected(grouped.error());
  const std::vector<PendingGroup>& groups = *grouped;
  const auto adjacency = conflict_graph(groups, topology.tile_count());
  const auto colours = colour_groups(groups, adjacency);
  auto slots = order_slots(phase, groups, colours, index, before_phase);
  if (!slots) return std::unexpected(slots.error());

  ExchangeCost cost;
  cost.launches = slots->empty() ? 0 : 1;
  std::uint32_t horizon = 0;
  std::map<TileId, exchange::PlanProgramBuilder> builders;
  std::vector<LoweredExchangeGroup> lowered_groups;
  lowered_groups.reserve(groups.size());
  for (const auto& slot : *slots) {
    // A later slot starts strictly after every event of the earlier ones.
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      const auto next = checked_add<std::uint32_t>(horizon, 1);
      if (!next) {
        return std::unexpected(CompileError::from_exchange(
            exchange::ExchangeError::schedule("plan event horizon overflow")));
      }
      schedule_offset = *next;
    }
    std::uint32_t slot_horizon = horizon;
    for (std::size_t g : slot) {
      const PendingGroup& group = groups[g];
      if (group.bytes == 0 || group.bytes % 4 != 0) {
        return std::unexpected(CompileError::graph(
            fmt::format("tensor {} exchange size is not whole words", group.tensor)));
      }
      const std::uint32_t words = group.bytes / 4;
      auto source = source_address(index, before_phase, phase, group);
      if (!source) return std::unexpected(source.error());
      std::vector<std::uint32_t> destination_addresses;
      destination_addresses.reserve(group.destinations.size());
      for (TileId destination : group.destinations) {
        auto address = staging_address(index, phase, group.tensor, destination);
        if (!address) return std::unexpected(address.error());
        destination_addresses.push_back(*address);
      }

      auto plan = plan_group(topology, group, words, schedule_offset);
      if (!plan) return std::unexpected(plan.error());
      if (auto patched = exchange::patch_sender_address(plan->sender, *source); !patched) {
        return std::unexpected(CompileError::from_exchange(patched.error()));
      }
      for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
        auto patched = exchange::patch_receiver_address(plan->receivers[i], destination_addresses[i]);
        if (!patched) return std::unexpected(CompileError::from_exchange(patched.error()));
      }
      if (event_receiver_installed()) {
        std::vector<std::uint32_t> receiver_words;
        for (const exchange::Row& row : plan->receivers) {
          receiver_words.insert(receiver_words.end(), row.begin(), row.end());
        }
        emit_event(EventLevel::Debug, COMPILER_TARGET, "lowered multicast rows",
                   {{"source", std::uint64_t{group.source}},
                    {"destinations", std::span<const std::uint16_t>(group.destinations)},
                    {"destination_addresses", std::span<const std::uint32_t>(destination_addresses)},
                    {"sender", std::span<const std::uint32_t>(plan->sender)},
                    {"receivers", std::span<const std::uint32_t>(receiver_words)}});
      }

      if (auto appended = builders[group.source].append_scheduled_row(plan->sender); !appended) {
        return std::unexpected(CompileError::from_exchange(appended.error()));
      }
      auto cycles = exchange::plan_event_cycles(plan->sender);
      if (!cycles) return std::unexpected(CompileError::from_exchange(cycles.error()));
      std::uint32_t group_cycles = *cycles;
      for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
        auto appended = builders[group.destinations[i]].append_scheduled_row(plan->receivers[i]);
        if (!appended) return std::unexpected(CompileError::from_exchange(appended.error()));
        auto receiver_cycles = exchange::plan_event_cycles(plan->receivers[i]);
        if (!receiver_cycles) {
          return std::unexpected(CompileError::from_exchange(receiver_cycles.error()));
        }
        group_cycles = std::max(group_cycles, *receiver_cycles);
      }
      slot_horizon = std::max(slot_horizon, group_cycles);
      cost.payload_words += words;
      lowered_groups.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor,
                                                    group.bytes, ExchangeAddressing::Absolute,
                                                    plan->sender, std::move(plan->receivers)});
    }
    horizon = slot_horizon;
  }

  cost.estimated_cycles = horizon;
  std::map<TileId, std::vector<std::uint32_t>> tile_rows;
  for (auto& [tile, builder] : builders) {
    auto stream = std::move(builder).finish(horizon);
    if (!stream) return std::unexpected(CompileError::from_exchange(stream.error()));
    tile_rows.emplace_hint(tile_rows.end(), tile, std::move(*stream));
  }
  emit_event(EventLevel::Debug, COMPILER_TARGET, "composed exchange programs",
             {{"horizon", std::uint64_t{horizon}}, {"tile_rows", std::uint64_t{tile_rows.size()}}});

  LoweredExchangePhase lowered{phase, {}, cost};
  if (!lowered_groups.empty()) {
    lowered.epochs.push_back(
        LoweredExchangeEpoch{std::move(lowered_groups), std::move(tile_rows), cost});
  }
  return lowered;
}

}  // namespace

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  return lower_exchanges_with_index(topology, index);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const exchange::Topology& topology, const AllocationIndex& allocation_index) const {
  if (topology.tile_count() < tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  StagingAvailability staging(allocations, phases.size());
  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    staging.enter_phase(p);
    const auto* exchange_phase = std::get_if<ExchangePhase>(&phases[p]);
    if (exchange_phase == nullptr) {
      continue;
    }
    auto phase = lower_phase(topology, allocation_index, p, exchange_phase->transfers,
                             staging.available());
    if (!phase) return std::unexpected(phase.error());
    launches += phase->cost.launches;
    lowered.push_back(std::move(*phase));
  }
  emit_event(EventLevel::Info, COMPILER_TARGET, "lowered exchange schedule",
             {{"phases", std::uint64_t{lowered.size()}}, {"launches", launches}});
  return lowered;
}

}  // namespace vesk::compiler
