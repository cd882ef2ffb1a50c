// The static bulk-synchronous program that every planner produces: tensor layouts, alternating
// exchange and compute phases, and the tile-SRAM allocations that hold every block over the
// phases in which it is live. Records are plain values that refer to each other only by id.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"

namespace vesk::exchange {
struct Topology;
}  // namespace vesk::exchange

namespace vesk::compiler {

struct AllocationIndex;
struct LoweredExchangePhase;
struct LoweringOptions;
struct LoweredTileProgram;

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

// How one tensor is spread over tiles.
struct Layout {
  TensorId tensor = 0;
  // Tiles holding a part of the tensor, in shard order (the first tile holds the first shard).
  std::vector<TileId> tiles;
  Sharding sharding = Sharding::Replicated;
  // Byte alignment of every per-tile part.
  std::uint32_t alignment = 0;

  bool operator==(const Layout&) const = default;
};

// One copy of a tensor's per-tile part within an exchange phase. Valid when the tiles differ and
// `bytes` > 0; no two transfers of one phase send the same tensor to the same destination.
struct Transfer {
  TileId source_tile = 0;
  TileId destination_tile = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;

  bool operator==(const Transfer&) const = default;
};

// The identity of one compiled kernel variant: equal keys denote the same kernel binary.
struct SpecializationKey {
  std::string operation;
  std::vector<std::uint64_t> shape;
  std::uint8_t worker_count = 0;
  // The command's role within its phase ("body", "tail", ...).
  std::string role;
  // Alignment in bytes the kernel may assume of its operands.
  std::uint32_t alignment = 0;

  bool operator==(const SpecializationKey&) const = default;
};

// One kernel launch on one tile.
struct KernelCommand {
  TileId tile = 0;
  TensorId output = 0;
  std::vector<TensorId> inputs;  // in operand order
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;

  bool operator==(const KernelCommand&) const = default;
};

struct ExchangePhase {
  std::vector<Transfer> transfers;

  bool operator==(const ExchangePhase&) const = default;
};

struct ComputePhase {
  OpId op = 0;
  // A tile may carry several commands of one phase; they run in list order.
  std::vector<KernelCommand> commands;

  bool operator==(const ComputePhase&) const = default;
};

using Phase = std::variant<ExchangePhase, ComputePhase>;

struct AllocationKind {
  enum class Variant : std::uint8_t {
    Home,             // the tensor's own storage on that tile
    HomeAlias,        // inside the home storage of tensor `payload`; owns no bytes
    ExchangeStaging,  // receive buffer written by exchange phase `payload`
  };

  Variant variant = Variant::Home;
  // The source tensor of `HomeAlias`, the exchange phase of `ExchangeStaging`, 0 for `Home`.
  std::uint64_t payload = 0;

  static constexpr AllocationKind home() { return {Variant::Home, 0}; }
  static constexpr AllocationKind home_alias(TensorId source) {
    return {Variant::HomeAlias, source};
  }
  static constexpr AllocationKind exchange_staging(std::uint64_t phase) {
    return {Variant::ExchangeStaging, phase};
  }

  constexpr bool has_home_address() const { return variant != Variant::ExchangeStaging; }
  constexpr bool is_home() const { return variant == Variant::Home; }
  constexpr bool is_alias() const { return variant == Variant::HomeAlias; }
  constexpr bool is_staging() const { return variant == Variant::ExchangeStaging; }

  bool operator==(const AllocationKind&) const = default;
};

// One block of one tile's SRAM reserved for one tensor: bytes [address, address + size) over the
// phases [live_from, live_until). `live_until` == OPEN_END never ends; `size` == 0 or
// `live_from` >= `live_until` occupies nothing.
struct Allocation {
  TensorId tensor = 0;
  TileId tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  AllocationKind kind;

  // True when the block holds bytes over a non-empty lifetime.
  constexpr bool occupies_storage() const { return size != 0 && live_from < live_until; }

  bool operator==(const Allocation&) const = default;
};

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;  // in execution order
  // In creation order: lookups return the first match, and occupancy caches rely on allocations
  // only ever being appended.
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  // Peak SRAM footprint per tile, as the producing planner measures it.
  std::map<TileId, std::uint32_t> peak_sram;

  // Proves the SRAM plan sound: every allocation lies on a tile of the schedule and ends within
  // 32 bits and within the tile's SRAM (0xe8000), every live `HomeAlias` lies inside home-addressed
  // storage of its source tensor on its tile over its whole lifetime, and no two live non-alias
  // blocks of one tile overlap in both bytes and phases. Fails with the first violation as a
  // `Memory` error naming the blocks and the kernels that use them. O(n log n): one sort of events
  // per tile and an ordered active set; message text is built only on failure.
  Result<void> validate_allocations() const;

  // Proves that every kernel and transfer reads data that is live and was written before it, and
  // that every write lands in live storage of its tensor. Fails with the first fault in phase
  // order as a `Graph` error beginning "dataflow: ". Linear in the schedule's size.
  // (vesk/compiler/schedule/dataflow_check.hpp states the rules.)
  Result<void> check_dataflow() const;

  // Lowers every exchange phase into one epoch of conflict-free slots with encoded rows and one
  // finished stream per taking-part tile: one entry per exchange phase, in phase order.
  // (vesk/compiler/lowering/exchange_lowering.hpp)
  Result<std::vector<LoweredExchangePhase>> lower_exchanges(
      const exchange::Topology& topology) const;
  // As `lower_exchanges`, with an index built over this schedule's `allocations`.
  Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
      const exchange::Topology& topology, const AllocationIndex& allocation_index) const;
  // One program per tile 0 .. tile_count - 1: exchange streams and address-resolved kernels.
  Result<std::vector<LoweredTileProgram>> lower_tile_programs(
      const exchange::Topology& topology) const;
  // As the three above, with the groups of each phase placed as `options` asks. The default
  // options give the same result as the forms without them.
  Result<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology,
                                                            const LoweringOptions& options) const;
  Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
      const exchange::Topology& topology, const AllocationIndex& allocation_index,
      const LoweringOptions& options) const;
  Result<std::vector<LoweredTileProgram>> lower_tile_programs(const exchange::Topology& topology,
                                                              const LoweringOptions& options) const;

  bool operator==(const Schedule&) const = default;
};

// Debug text for check failures and memory messages, e.g. "HomeAlias { source: TensorId(3) }".
std::string debug_string(const AllocationKind& kind);
std::string debug_string(const Allocation& allocation);
std::string debug_string(const Transfer& transfer);
std::string_view sharding_name(Sharding sharding);

}  // namespace vesk::compiler
