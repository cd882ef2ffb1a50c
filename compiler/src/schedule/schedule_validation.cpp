#include "vesk/compiler/schedule/schedule_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory_resource>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/compiler/torv_memory_map.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/pair_key_map.hpp"

namespace vesk::compiler {
namespace {

// The end of an allocation's byte range, saturating at the largest 32-bit address.
std::uint32_t saturating_end(const Allocation& allocation) {
  return checked_add(allocation.address, allocation.size)
      .value_or(std::numeric_limits<std::uint32_t>::max());
}

// "0x{address}..0x{end}@{live_from}..{live_until}"
std::string span_text(const Allocation& allocation) {
  return fmt::format("0x{:x}..0x{:x}@{}..{}", allocation.address, saturating_end(allocation),
                     allocation.live_from, allocation.live_until);
}

struct Location {
  TensorId tensor = 0;
  TileId tile = 0;
};

// The home-addressed allocations (`Home` or `HomeAlias`) of each (tensor, tile), in list order:
// what an alias must find its bytes in. Built in one pass, and only when some alias needs it.
class HomeStorage {
 public:
  explicit HomeStorage(std::span<const Allocation> allocations)
      : allocations_(allocations), next_(allocations.size(), NONE) {
    // From the last allocation to the first, so that each new one heads its location's chain.
    for (std::size_t i = allocations.size(); i-- > 0;) {
      const Allocation& allocation = allocations[i];
      if (!allocation.kind.has_home_address()) {
        continue;
      }
      const auto [head, inserted] = first_.try_emplace(allocation.tensor, allocation.tile, i);
      if (!inserted) {
        next_[i] = *head;
        *head = i;
      }
    }
  }

  // Whether `visit` holds for some home-addressed allocation of `location`, trying them in list
  // order.
  template <class Visit>
  bool any(Location location, Visit visit) const {
    const std::uint64_t* head = first_.find(location.tensor, location.tile);
    for (std::uint64_t i = head != nullptr ? *head : NONE; i != NONE; i = next_[i]) {
      if (visit(allocations_[i])) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

  std::span<const Allocation> allocations_;
  PairKeyMap first_;
  std::vector<std::uint64_t> next_;  // per allocation, the next of its location, or NONE
};

std::string unbacked_alias_message(const std::vector<Allocation>& allocations,
                                   const HomeStorage& storage, const Allocation& alias) {
  const TensorId source = alias.kind.payload;
  std::string local;
  storage.any({source, alias.tile}, [&](const Allocation& allocation) {
    local += fmt::format("{}{} {}", local.empty() ? "" : ", ", span_text(allocation),
                         debug_string(allocation.kind));
    return false;
  });
  std::string global;
  for (const Allocation& allocation : allocations) {
    if (allocation.tensor == source) {
      global += fmt::format("{}tile{}:{} {}", global.empty() ? "" : ", ", allocation.tile,
                            span_text(allocation), debug_string(allocation.kind));
    }
  }
  return fmt::format(
      "tensor {} alias {} on tile {} is not backed by source tensor {} (local: {}; global: {})",
      alias.tensor, span_text(alias), alias.tile, source, local, global);
}

// Up to three "{phase}:{operation}:{role}" descriptions of the kernel commands that write or
// read `tensor`, in phase order and command order.
std::string tensor_uses(const std::vector<Phase>& phases, TensorId tensor) {
  constexpr int MAX_USES = 3;
  std::string uses;
  int count = 0;
  for (std::size_t phase = 0; phase < phases.size() && count < MAX_USES; ++phase) {
    const auto* compute = std::get_if<ComputePhase>(&phases[phase]);
    if (compute == nullptr) {
      continue;
    }
    for (const KernelCommand& command : compute->commands) {
      if (count == MAX_USES) {
        break;
      }
      if (command.output == tensor ||
          std::ranges::find(command.inputs, tensor) != command.inputs.end()) {
        uses += fmt::format("{}{}:{}:{}", count == 0 ? "" : ", ", phase,
                            command.specialization.operation, command.specialization.role);
        ++count;
      }
    }
  }
  return uses;
}

std::string overlap_message(const Schedule& schedule, const Allocation& a, const Allocation& b) {
  return fmt::format(
      "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases "
      "{}..{} and 0x{:x}..0x{:x} at phases {}..{}",
      a.tensor, debug_string(a.kind), tensor_uses(schedule.phases, a.tensor), b.tensor,
      debug_string(b.kind), tensor_uses(schedule.phases, b.tensor), a.tile, a.address,
      saturating_end(a), a.live_from, a.live_until, b.address, saturating_end(b), b.live_from,
      b.live_until);
}

// One sweep event: at phase `time`, allocation `index` ends or starts. Sorting by (time, order)
// puts ends before starts at the same phase, and events of one kind in list order.
struct SweepEvent {
  static constexpr std::uint64_t START_BIT = std::uint64_t{1} << 63;

  std::uint64_t time = 0;
  std::uint64_t order = 0;  // START_BIT for a start, plus the allocation index

  bool is_start() const { return (order & START_BIT) != 0; }
  std::size_t index() const { return static_cast<std::size_t>(order & ~START_BIT); }
  auto operator<=>(const SweepEvent&) const = default;
};

// Sweeps the blocks of one tile in phase order, keeping the live blocks ordered by
// (address, index). Live blocks never overlap each other, so a new block can only overlap its
// neighbour below or its neighbour above. Returns the indices (new, live) of the first overlap.
class TileSweep {
 public:
  explicit TileSweep(const std::vector<Allocation>& allocations)
      : allocations_(allocations), active_(&pool_) {}

  std::optional<std::pair<std::size_t, std::size_t>> run(std::span<const std::size_t> indices) {
    events_.clear();
    for (std::size_t index : indices) {
      const Allocation& allocation = allocations_[index];
      events_.push_back({allocation.live_from, SweepEvent::START_BIT | index});
      if (allocation.live_until != OPEN_END) {
        events_.push_back({allocation.live_until, index});
      }
    }
    std::ranges::sort(events_);
    active_.clear();
    for (const SweepEvent& event : events_) {
      const std::size_t index = event.index();
      const Allocation& allocation = allocations_[index];
      const Key key{allocation.address, index};
      if (!event.is_start()) {
        active_.erase(key);
        continue;
      }
      const auto above = active_.lower_bound(key);
      if (above != active_.begin()) {
        const std::size_t below = std::prev(above)->second;
        if (saturating_end(allocations_[below]) > allocation.address) {
          return std::pair{index, below};
        }
      }
      if (above != active_.end() && above->first < saturating_end(allocation)) {
        return std::pair{index, above->second};
      }
      active_.insert(above, key);
    }
    return std::nullopt;
  }

 private:
  using Key = std::pair<std::uint32_t, std::size_t>;

  const std::vector<Allocation>& allocations_;
  std::vector<SweepEvent> events_;
  // Set nodes are recycled through the pool from tile to tile instead of the global heap.
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::set<Key> active_;
};

}  // namespace

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  // Keyed (tensor, destination tile); one flat table, so a large phase costs no allocation per
  // transfer.
  PairKeyMap destinations;
  destinations.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!destinations.try_emplace(transfer.tensor, transfer.destination_tile, 0).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

Result<void> Schedule::validate_allocations() const {
  // Storage is indexed only when some alias needs it.
  const bool has_alias =
      std::ranges::any_of(allocations, [](const Allocation& a) { return a.kind.is_alias(); });
  std::optional<HomeStorage> storage;
  if (has_alias) {
    storage.emplace(allocations);
  }

  // The blocks to sweep, grouped by tile in list order: tile t owns
  // swept[tile_start[t] .. tile_start[t + 1]).
  std::vector<std::size_t> tile_start(std::size_t{tile_count} + 1, 0);
  std::vector<std::size_t> to_sweep;
  to_sweep.reserve(allocations.size());
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& allocation = allocations[index];
    if (allocation.tile >= tile_count) {
      return std::unexpected(CompileError::memory(
          fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule",
                      allocation.tensor, allocation.tile, tile_count)));
    }
    const auto end = checked_add(allocation.address, allocation.size);
    if (!end) {
      return std::unexpected(
          CompileError::memory(fmt::format("tensor {} allocation address overflows on tile {}",
                                           allocation.tensor, allocation.tile)));
    }
    if (allocation.size != 0 && *end > vesk_package::TORV_MEMORY_LIMIT) {
      return std::unexpected(CompileError::memory(
          fmt::format("tensor {} on tile {} ends at 0x{:x}, past the tile SRAM's end at 0x{:x}",
                      allocation.tensor, allocation.tile, *end, vesk_package::TORV_MEMORY_LIMIT)));
    }
    if (!allocation.occupies_storage()) {
      continue;
    }
    if (!allocation.kind.is_alias()) {
      to_sweep.push_back(index);
      ++tile_start[allocation.tile + 1];
      continue;
    }
    const bool backed =
        storage->any({allocation.kind.payload, allocation.tile}, [&](const Allocation& home) {
          return home.address <= allocation.address && saturating_end(home) >= *end &&
                 home.live_from <= allocation.live_from && home.live_until >= allocation.live_until;
        });
    if (!backed) {
      return std::unexpected(
          CompileError::memory(unbacked_alias_message(allocations, *storage, allocation)));
    }
  }

  std::partial_sum(tile_start.begin(), tile_start.end(), tile_start.begin());
  std::vector<std::size_t> swept(to_sweep.size());
  std::vector<std::size_t> fill(tile_start.begin(), tile_start.end() - 1);
  for (std::size_t index : to_sweep) {
    swept[fill[allocations[index].tile]++] = index;
  }

  TileSweep sweep(allocations);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const std::size_t> indices(swept.data() + tile_start[tile],
                                               swept.data() + tile_start[tile + 1]);
    if (const auto overlap = sweep.run(indices)) {
      return std::unexpected(CompileError::memory(
          overlap_message(*this, allocations[overlap->first], allocations[overlap->second])));
    }
  }
  return {};
}

}  // namespace vesk::compiler
