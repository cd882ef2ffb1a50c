#include "vesk/compiler/schedule/dataflow_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/pair_key_map.hpp"

namespace vesk::compiler {
namespace {

constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

// An allocation's index in the schedule's list. 32 bits keep the per-allocation tables small; a
// schedule of four billion allocations is refused rather than checked.
using Position = std::uint32_t;
constexpr Position NONE = std::numeric_limits<Position>::max();

// Aliases of aliases are followed this deep; a longer chain is no schedule a planner makes, and
// the bound keeps a cyclic chain in a broken input from recursing without end.
constexpr int MAX_ALIAS_DEPTH = 8;

std::uint64_t saturating_next(std::uint64_t phase) {
  return checked_add<std::uint64_t>(phase, 1).value_or(NEVER);
}

// The phases [start, end) in which an allocation can take part in a read or a write; empty when
// start >= end. Staging stays one phase past its lifetime, for the compute phase that reads it.
struct Window {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

Window window_of(const Allocation& allocation) {
  if (allocation.live_from > allocation.live_until) {
    return {};
  }
  if (allocation.live_from == allocation.live_until) {
    return {allocation.live_from, saturating_next(allocation.live_from)};
  }
  if (allocation.kind.is_staging()) {
    return {allocation.live_from, saturating_next(allocation.live_until)};
  }
  return {allocation.live_from, allocation.live_until};
}

// The allocation positions grouped by a phase number below `phase_count`, in position order
// within each phase (one counting sort).
struct PhaseBuckets {
  std::vector<std::size_t> offsets;  // phase_count + 1 entries
  std::vector<Position> items;

  std::span<const Position> at(std::uint64_t phase) const {
    return std::span(items).subspan(offsets[phase], offsets[phase + 1] - offsets[phase]);
  }
};

template <class PhaseOf>
PhaseBuckets bucket_by_phase(Position allocation_count, std::size_t phase_count, PhaseOf phase_of) {
  PhaseBuckets buckets;
  buckets.offsets.assign(phase_count + 1, 0);
  for (Position position = 0; position < allocation_count; ++position) {
    const std::uint64_t phase = phase_of(position);
    if (phase < phase_count) {
      ++buckets.offsets[phase + 1];
    }
  }
  for (std::size_t phase = 0; phase < phase_count; ++phase) {
    buckets.offsets[phase + 1] += buckets.offsets[phase];
  }
  buckets.items.resize(buckets.offsets[phase_count]);
  std::vector<std::size_t> fill(buckets.offsets.begin(), buckets.offsets.end() - 1);
  for (Position position = 0; position < allocation_count; ++position) {
    const std::uint64_t phase = phase_of(position);
    if (phase < phase_count) {
      buckets.items[fill[phase]++] = position;
    }
  }
  return buckets;
}

// The positions of one location's allocations in their window, ascending, as a list threaded
// through one array shared by all locations: most locations hold one or two at a time, and a
// vector each would cost an allocation per location.
class ActiveList {
 public:
  struct Iterator {
    const Position* next = nullptr;
    Position at = NONE;
    Position operator*() const { return at; }
    Iterator& operator++() {
      at = next[at];
      return *this;
    }
    bool operator==(const Iterator& other) const { return at == other.at; }
  };

  ActiveList(const Position* next, Position head) : next_(next), head_(head) {}
  Iterator begin() const { return {next_, head_}; }
  Iterator end() const { return {next_, NONE}; }

 private:
  const Position* next_;
  Position head_;
};

// What is known of one (tensor, tile) while the phases are walked.
struct LocationState {
  Position head = NONE;             // the first active allocation, see `ActiveList`
  bool ended = false;               // some allocation has left its window
  bool overwritten = false;         // a compute command writes it without reading it
  std::uint64_t filled_in = NEVER;  // the exchange phase being walked, when it writes here
};

class DataflowChecker {
 public:
  explicit DataflowChecker(const Schedule& schedule)
      : schedule_(schedule),
        allocations_(schedule.allocations),
        written_(allocations_.size(), 0),
        location_of_(allocations_.size()),
        slot_in_tile_(allocations_.size(), 0),
        next_active_(allocations_.size(), NONE) {}

  Result<void> run() {
    if (allocations_.size() >= NONE) {
      return std::unexpected(CompileError::graph(fmt::format(
          "dataflow: {} allocations are more than can be checked", allocations_.size())));
    }
    const auto count = static_cast<Position>(allocations_.size());
    index_locations();
    mark_overwritten();
    const std::size_t phase_count = schedule_.phases.size();
    // Windows that are empty never start.
    const PhaseBuckets starts = bucket_by_phase(count, phase_count, [&](Position i) {
      const Window window = window_of(allocations_[i]);
      return window.start < window.end ? window.start : NEVER;
    });
    const PhaseBuckets ends = bucket_by_phase(count, phase_count, [&](Position i) {
      const Window window = window_of(allocations_[i]);
      return window.start < window.end ? window.end : NEVER;
    });
    for (std::uint64_t phase = 0; phase < phase_count; ++phase) {
      for (Position position : ends.at(phase)) {
        deactivate(position);
      }
      for (Position position : starts.at(phase)) {
        activate(position);
      }
      const Phase& body = schedule_.phases[phase];
      Result<void> walked = std::holds_alternative<ExchangePhase>(body)
                                ? walk_exchange(std::get<ExchangePhase>(body), phase)
                                : walk_compute(std::get<ComputePhase>(body), phase);
      if (!walked) {
        return walked;
      }
    }
    return {};
  }

 private:
  void index_locations() {
    locations_.reserve(allocations_.size());
    states_.reserve(allocations_.size());
    for (Position position = 0; position < allocations_.size(); ++position) {
      const Allocation& allocation = allocations_[position];
      const auto [slot, inserted] =
          locations_.try_emplace(allocation.tensor, allocation.tile, states_.size());
      if (inserted) {
        states_.emplace_back();
      }
      location_of_[position] = static_cast<Position>(*slot);
    }
  }

  LocationState* state_of(TensorId tensor, TileId tile) {
    const std::uint64_t* slot = locations_.find(tensor, tile);
    return slot == nullptr ? nullptr : &states_[*slot];
  }

  void mark_overwritten() {
    for (const Phase& phase : schedule_.phases) {
      const auto* compute = std::get_if<ComputePhase>(&phase);
      if (compute == nullptr) {
        continue;
      }
      for (const KernelCommand& command : compute->commands) {
        if (std::ranges::find(command.inputs, command.output) != command.inputs.end()) {
          continue;
        }
        if (LocationState* state = state_of(command.output, command.tile)) {
          state->overwritten = true;
        }
      }
    }
  }

  void activate(Position position) {
    const Allocation& allocation = allocations_[position];
    LocationState& state = states_[location_of_[position]];
    Position* link = &state.head;
    while (*link != NONE && *link < position) {
      link = &next_active_[*link];
    }
    next_active_[position] = *link;
    *link = position;
    if (is_backing_home(allocation)) {
      if (allocation.tile >= tile_homes_.size()) {
        tile_homes_.resize(std::size_t{allocation.tile} + 1);
      }
      slot_in_tile_[position] = static_cast<Position>(tile_homes_[allocation.tile].size());
      tile_homes_[allocation.tile].push_back(position);
    }
    if (allocation.kind.has_home_address() && allocation.live_from == 0 &&
        allocation.live_from < allocation.live_until && !state.overwritten) {
      written_[position] = 1;
    }
  }

  void deactivate(Position position) {
    LocationState& state = states_[location_of_[position]];
    Position* link = &state.head;
    while (*link != NONE && *link != position) {
      link = &next_active_[*link];
    }
    if (*link == position) {
      *link = next_active_[position];
    }
    state.ended = true;
    const Allocation& allocation = allocations_[position];
    if (is_backing_home(allocation)) {
      std::vector<Position>& homes = tile_homes_[allocation.tile];
      const Position moved = homes.back();
      homes[slot_in_tile_[position]] = moved;
      slot_in_tile_[moved] = slot_in_tile_[position];
      homes.pop_back();
    }
  }

  static bool is_view(const Allocation& allocation) {
    return allocation.kind.is_home() && allocation.live_from == allocation.live_until;
  }

  // Home storage with a lifetime of its own: what views and aliases name.
  static bool is_backing_home(const Allocation& allocation) {
    return allocation.kind.is_home() && allocation.live_from < allocation.live_until;
  }

  static bool contains(const Allocation& storage, const Allocation& part) {
    return storage.address <= part.address &&
           std::uint64_t{part.address} + part.size <= std::uint64_t{storage.address} + storage.size;
  }

  // The storage whose bytes an alias or a phase-local view names, in the phase being walked: for
  // an alias, its source's home storage on the tile that contains it (or failing that, the first
  // live one); for a view, the live home storage of another tensor on the tile that contains it.
  Position backing_of(Position position) const {
    const Allocation& part = allocations_[position];
    if (part.kind.is_alias()) {
      const std::uint64_t* slot = locations_.find(part.kind.payload, part.tile);
      if (slot == nullptr) {
        return NONE;
      }
      Position first = NONE;
      for (Position source : active(states_[*slot])) {
        const Allocation& storage = allocations_[source];
        if (!storage.kind.has_home_address()) {
          continue;
        }
        if (contains(storage, part)) {
          return source;
        }
        first = std::min(first, source);
      }
      return first;
    }
    if (is_view(part) && part.tile < tile_homes_.size()) {
      for (Position home : tile_homes_[part.tile]) {
        if (home != position && contains(allocations_[home], part)) {
          return home;
        }
      }
    }
    return NONE;
  }

  // Whether reading the allocation at `position` finds a written value: its own, or what the
  // storage it names holds.
  bool holds_value(Position position, int depth) const {
    if (written_[position] != 0) {
      return true;
    }
    if (depth >= MAX_ALIAS_DEPTH) {
      return false;
    }
    const Position backing = backing_of(position);
    return backing != NONE && holds_value(backing, depth + 1);
  }

  // Marks the allocation written, and the storage it names.
  void mark_written(Position position, int depth) {
    written_[position] = 1;
    if (depth >= MAX_ALIAS_DEPTH) {
      return;
    }
    const Position backing = backing_of(position);
    if (backing != NONE) {
      mark_written(backing, depth + 1);
    }
  }

  CompileError fault(TensorId tensor, TileId tile, std::uint64_t phase, const std::string& context,
                     std::string_view what) const {
    return CompileError::graph(fmt::format("dataflow: tensor {} on tile {} in phase {} ({}): {}",
                                           tensor, tile, phase, context, what));
  }

  // The fault of a read that found no storage able to serve it: storage of the tensor there
  // either ended (or outlived only its lifetime, as staging does for the compute phase after it)
  // or never began.
  static std::string_view missing_storage(const LocationState* state, bool lapsed) {
    return (state != nullptr && state->ended) || lapsed ? "read after its storage ended"
                                                        : "read outside its storage";
  }

  Result<void> walk_compute(const ComputePhase& compute, std::uint64_t phase) {
    for (const KernelCommand& command : compute.commands) {
      for (TensorId input : command.inputs) {
        if (auto read = read_in_compute(input, command, phase); !read) {
          return read;
        }
      }
      LocationState* state = state_of(command.output, command.tile);
      const Position target = state == nullptr ? NONE : first_home(*state);
      if (target == NONE) {
        return std::unexpected(fault(command.output, command.tile, phase, kernel_text(command),
                                     "written outside its storage"));
      }
      mark_written(target, 0);
    }
    return {};
  }

  static std::string kernel_text(const KernelCommand& command) {
    return fmt::format("kernel \"{}\"", command.specialization.operation);
  }

  ActiveList active(const LocationState& state) const { return {next_active_.data(), state.head}; }

  Position first_home(const LocationState& state) const {
    for (Position position : active(state)) {
      if (allocations_[position].kind.has_home_address()) {
        return position;
      }
    }
    return NONE;
  }

  Result<void> read_in_compute(TensorId tensor, const KernelCommand& command, std::uint64_t phase) {
    const LocationState* state = state_of(tensor, command.tile);
    if (state != nullptr) {
      // Data received in an earlier exchange is read from its staging, never from the home.
      for (Position position : active(*state)) {
        const Allocation& allocation = allocations_[position];
        if (allocation.kind.is_staging() && allocation.live_from < phase &&
            phase <= allocation.live_until) {
          if (written_[position] != 0) {
            return {};
          }
          return std::unexpected(fault(tensor, command.tile, phase, kernel_text(command),
                                       "read before anything wrote it"));
        }
      }
      bool live = false;
      for (Position position : active(*state)) {
        if (allocations_[position].kind.has_home_address()) {
          live = true;
          if (holds_value(position, 0)) {
            return {};
          }
        }
      }
      if (live) {
        return std::unexpected(fault(tensor, command.tile, phase, kernel_text(command),
                                     "read before anything wrote it"));
      }
    }
    return std::unexpected(
        fault(tensor, command.tile, phase, kernel_text(command), missing_storage(state, false)));
  }

  Result<void> walk_exchange(const ExchangePhase& exchange, std::uint64_t phase) {
    for (const Transfer& transfer : exchange.transfers) {
      if (LocationState* state = state_of(transfer.tensor, transfer.destination_tile)) {
        state->filled_in = phase;
      }
    }
    for (const Transfer& transfer : exchange.transfers) {
      if (auto read = read_in_exchange(transfer, phase); !read) {
        return read;
      }
    }
    for (const Transfer& transfer : exchange.transfers) {
      LocationState* state = state_of(transfer.tensor, transfer.destination_tile);
      const Position target = state == nullptr ? NONE : receive_buffer(*state, phase);
      if (target == NONE) {
        return std::unexpected(fault(transfer.tensor, transfer.destination_tile, phase,
                                     fmt::format("received from tile {}", transfer.source_tile),
                                     "written outside its storage"));
      }
      mark_written(target, 0);
    }
    return {};
  }

  // The staging filled by this exchange phase, or failing one, the first live home storage.
  Position receive_buffer(const LocationState& state, std::uint64_t phase) const {
    for (Position position : active(state)) {
      const Allocation& allocation = allocations_[position];
      if (allocation.kind.is_staging() && allocation.kind.payload == phase &&
          allocation.live_from <= phase && phase < allocation.live_until) {
        return position;
      }
    }
    return first_home(state);
  }

  Result<void> read_in_exchange(const Transfer& transfer, std::uint64_t phase) {
    // Only a fault needs the text.
    const auto context = [&] { return fmt::format("sent to tile {}", transfer.destination_tile); };
    const LocationState* state = state_of(transfer.tensor, transfer.source_tile);
    bool lapsed = false;
    if (state != nullptr) {
      bool live = false;
      for (Position position : active(*state)) {
        const Allocation& allocation = allocations_[position];
        lapsed = lapsed || allocation.live_until <= phase;
        const bool readable =
            allocation.kind.has_home_address() ||
            (allocation.kind.payload < phase &&
             std::max(allocation.live_from, saturating_next(allocation.kind.payload)) <= phase &&
             phase < allocation.live_until);
        if (readable) {
          live = true;
          if (holds_value(position, 0)) {
            return {};
          }
        }
      }
      // A relay: the source receives the tensor in this same phase and sends it on after.
      if (state->filled_in == phase) {
        for (Position position : active(*state)) {
          const Allocation& allocation = allocations_[position];
          if (allocation.kind.is_staging() && allocation.kind.payload == phase) {
            return {};
          }
        }
      }
      if (live) {
        return std::unexpected(fault(transfer.tensor, transfer.source_tile, phase, context(),
                                     "read before anything wrote it"));
      }
    }
    return std::unexpected(fault(transfer.tensor, transfer.source_tile, phase, context(),
                                 missing_storage(state, lapsed)));
  }

  const Schedule& schedule_;
  const std::vector<Allocation>& allocations_;
  std::vector<char> written_;
  std::vector<Position> location_of_;  // allocation position -> index into `states_`
  PairKeyMap locations_;               // (tensor, tile) -> index into `states_`
  std::vector<LocationState> states_;
  // Per tile, the live home storages with lifetimes of their own, in no order: views search them.
  std::vector<std::vector<Position>> tile_homes_;
  std::vector<Position> slot_in_tile_;  // position -> its index in `tile_homes_[tile]`
  std::vector<Position> next_active_;   // position -> the next in its location's active list
};

}  // namespace

Result<void> Schedule::check_dataflow() const {
  return DataflowChecker(*this).run();
}

}  // namespace vesk::compiler
