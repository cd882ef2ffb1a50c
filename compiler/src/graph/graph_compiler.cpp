/*
 * Compiles a validated graph into a schedule for a tile array. Each tensor gets a layout from its
 * size and rank. Each op becomes an optional exchange phase, which moves inputs placed differently
 * onto the output's tiles, followed by a compute phase with one kernel command per output tile.
 * Phase positions then serve as times for memory planning: each tensor gets home storage on each
 * of its tiles for its lifetime, and each transfer destination gets a one-phase staging buffer
 * inside the exchange window. The result records each tile's peak footprint measured from the
 * lowest usable address.
 */
#include "vesk/compiler/graph/graph_compiler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/schedule/schedule_validation.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::compiler {
namespace {

constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;
constexpr std::uint32_t STAGING_ALIGNMENT = 16;
// The exchange region of the options lies within the hardware's exchange window.
constexpr std::uint32_t LOWEST_EXCHANGE_BASE = exchange::EXCHANGE_WINDOW_BASE;
constexpr std::uint32_t HIGHEST_EXCHANGE_LIMIT = exchange::EXCHANGE_WINDOW_LIMIT;
// Each started 1024-byte share of a tensor claims one more tile, up to the configured tile count.
constexpr std::uint64_t BYTES_PER_TILE_SHARE = 1024;

// Rejects zero tiles, an empty exchange region or one outside the hardware window, and an empty or
// invalid arena list.
bool options_are_valid(const CompilerOptions& options) {
  const auto& arenas = options.data_arenas;
  if (options.tile_count == 0 || options.exchange_base < LOWEST_EXCHANGE_BASE ||
      options.exchange_limit > HIGHEST_EXCHANGE_LIMIT ||
      options.exchange_base >= options.exchange_limit || arenas.empty()) {
    return false;
  }
  if (!std::ranges::all_of(arenas, &MemoryArena::is_valid)) {
    return false;
  }
  for (std::size_t i = 1; i < arenas.size(); ++i) {
    // Arenas must ascend strictly and not overlap. For example, {100, 200} then {200, 300} passes,
    // while {100, 200} then {150, 300} fails.
    if (arenas[i].base <= arenas[i - 1].base || arenas[i].base < arenas[i - 1].limit) {
      return false;
    }
  }
  // Every arena must also start at or above the exchange limit, so data and staging regions never
  // overlap.
  return std::ranges::none_of(
      arenas, [&](const MemoryArena& arena) { return arena.base < options.exchange_limit; });
}

// A tensor's per-tile part as a 32-bit byte count.
Result<std::uint32_t> local_bytes_u32(const Tensor& tensor, const Layout& layout) {
  // Fails both for real sizes above 32 bits and for the maximum value that local_bytes returns on
  // overflow.
  if (const auto bytes = checked_cast<std::uint32_t>(local_bytes(tensor, layout))) {
    return *bytes;
  }
  return std::unexpected(CompileError::memory("address overflow"));
}

bool same_placement(const Layout& a, const Layout& b) {
  return a.tiles == b.tiles && a.sharding == b.sharding;
}

// The transfers that bring every input of `op` that is laid out differently from its output onto
// the output's tiles: output position i reads input position i modulo the input's tile count.
Result<std::vector<Transfer>> input_transfers(const Graph& graph, std::span<const Layout> layouts,
                                              const Op& op) {
  const Layout& output = layouts[op.output];
  std::vector<Transfer> transfers;
  for (TensorId input : op.inputs) {
    const Layout& layout = layouts[input];
    // An input placed like the output needs no movement, and an input with no tiles has nothing to
    // send.
    if (same_placement(layout, output) || layout.tiles.empty()) {
      continue;
    }
    const auto bytes = local_bytes_u32(graph.tensors[input], layout);
    VESK_TRY(bytes);
    for (std::size_t i = 0; i < output.tiles.size(); ++i) {
      // Example: for an input on tiles {0, 1} and an output on {0, 1, 2, 3}, positions 2 and 3
      // read tiles 0 and 1. Positions 0 and 1 are the same tile and are skipped, so two transfers
      // of the input's per-tile size result.
      const TileId source = layout.tiles[i % layout.tiles.size()];
      const TileId destination = output.tiles[i];
      if (source != destination) {
        transfers.push_back({source, destination, input, *bytes});
      }
    }
  }
  return transfers;
}

ComputePhase compute_phase(const Graph& graph, const Layout& output_layout, const Op& op) {
  const Tensor& output = graph.tensors[op.output];
  ComputePhase phase{op.id, {}};
  phase.commands.reserve(output_layout.tiles.size());
  for (std::size_t i = 0; i < output_layout.tiles.size(); ++i) {
    // The last command takes the "tail" role and every earlier one "body"; a single-tile output
    // gets only "tail".
    const bool last = i + 1 == output_layout.tiles.size();
    phase.commands.push_back(KernelCommand{
        .tile = output_layout.tiles[i],
        .output = op.output,
        .inputs = op.inputs,
        .arguments = {},
        .specialization = {.operation = std::string(operation_name(op.kind)),
                           .shape = output.shape,
                           .worker_count = worker_count(output),
                           .role = last ? "tail" : "body",
                           .alignment = output_layout.alignment},
        .metadata = {},
    });
  }
  return phase;
}

// Whether the phases and layouts name only tensors and operations of `graph`, so that planning
// never indexes past its lists.
bool plan_matches_graph(const Graph& graph, std::span<const Layout> layouts,
                        std::span<const Phase> phases) {
  // Planning indexes its per-tensor arrays by tensor id and graph.ops by op id. This check rejects
  // any id that would run past them.
  const auto is_tensor = [&](TensorId id) { return id < graph.tensors.size(); };
  if (layouts.size() != graph.tensors.size() || !std::ranges::all_of(graph.outputs, is_tensor)) {
    return false;
  }
  return std::ranges::all_of(phases, [&](const Phase& phase) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      return std::ranges::all_of(exchange->transfers,
                                 [&](const Transfer& t) { return is_tensor(t.tensor); });
    }
    const OpId op = std::get<ComputePhase>(phase).op;
    return op < graph.ops.size() && is_tensor(graph.ops[op].output) &&
           std::ranges::all_of(graph.ops[op].inputs, is_tensor);
  });
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  // ceil(elements * 4 / 1024) without forming the product.
  const std::uint64_t elements = tensor.elements();
  // Example: for a dtype of size 4, a share holds 256 elements, so 1000 elements need ceil(1000 /
  // 256) = 4 tiles. Zero elements still get one tile, and the result is capped at tile_count.
  const std::uint64_t per_share = BYTES_PER_TILE_SHARE / dtype_size(tensor.dtype);
  const std::uint64_t useful = std::min<std::uint64_t>(
      std::max<std::uint64_t>(elements / per_share + (elements % per_share != 0 ? 1 : 0), 1),
      tile_count);

  Layout layout{.tensor = tensor.id,
                .tiles = {},
                .sharding = Sharding::Replicated,
                .alignment = LAYOUT_ALIGNMENT};
  // Tiles are always numbered from 0, so layouts of different tensors differ only in tile count
  // and sharding.
  layout.tiles.resize(useful);
  for (std::size_t tile = 0; tile < useful; ++tile) {
    layout.tiles[tile] = static_cast<TileId>(tile);
  }
  const std::size_t rank = tensor.shape.size();
  // Rank-2 weights shard by columns, other rank-2 tensors by rows, and higher ranks by heads. Rank
  // 0 and 1 tensors stay replicated.
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  }
  return layout;
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::uint64_t parts = layout.tiles.size();
  if (parts == 0) {
    return 0;
  }
  // ceil(elements * size / parts) = size * (elements / parts) + ceil(size * remainder / parts),
  // where size * remainder < size * parts cannot overflow for any real tile count.
  const std::uint64_t elements = tensor.elements();
  const std::uint64_t size = dtype_size(tensor.dtype);
  // Example: 10 elements over 3 parts with size 4 gives remainder_bytes 4, whole 12, and 12 +
  // ceil(4 / 3) = 14, which equals ceil(40 / 3). If the product overflows, the result saturates to
  // the 64-bit maximum.
  const std::uint64_t remainder_bytes = size * (elements % parts);
  const auto whole = checked_mul(size, elements / parts);
  const auto total =
      whole ? checked_add(*whole, remainder_bytes / parts + (remainder_bytes % parts != 0 ? 1 : 0))
            : std::nullopt;
  return total.value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint8_t worker_count(const Tensor& tensor) {
  // Tensors of fewer than 96 elements run on one worker; larger ones use the kernel's full worker
  // count.
  return tensor.elements() >= 96 ? planning::KERNEL_WORKERS : 1;
}

std::string_view operation_name(const OpKind& kind) {
  switch (kind.variant) {
    case OpKind::Variant::MatMul:
      return "matmul";
    case OpKind::Variant::Add:
      return "add";
    case OpKind::Variant::Mul:
      return "mul";
    case OpKind::Variant::Reshape:
      return "reshape";
    case OpKind::Variant::Transpose:
      return "transpose";
    case OpKind::Variant::LayerNorm:
      return "layer_norm";
    case OpKind::Variant::Softmax:
      return "softmax";
    case OpKind::Variant::Gelu:
      return "gelu";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
  // Runs before any indexing, since every table below is indexed by ids taken from the phases.
  if (!plan_matches_graph(graph, layouts, phases)) {
    return std::unexpected(CompileError::graph("memory plan does not match the graph"));
  }

  // Each tensor lives from the phase producing it to the phase after its last reader, and at
  // least through the phase producing it: a result nothing reads is still written, and storage
  // ending before it began would let the write land on another tensor's bytes.
  std::vector<std::uint64_t> produced(graph.tensors.size(), 0);
  std::vector<std::uint64_t> consumed(graph.tensors.size(), 0);
  // A tensor occupies phases [produced, consumed). A tensor that no compute phase writes keeps
  // produced at 0, so it is live from the start.
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const auto read = [&](TensorId tensor) {
      // Reading in phase p keeps the tensor through p, so its storage ends at p + 1.
      consumed[tensor] = std::max(consumed[tensor], p + 1);
    };
    if (const auto* exchange = std::get_if<ExchangePhase>(&phases[p])) {
      for (const Transfer& transfer : exchange->transfers) {
        read(transfer.tensor);
      }
    } else {
      const Op& op = graph.ops[std::get<ComputePhase>(phases[p]).op];
      produced[op.output] = p;
      consumed[op.output] = std::max(consumed[op.output], p + 1);
      std::ranges::for_each(op.inputs, read);
    }
  }
  // Graph outputs stay live until the schedule ends, whatever read them last.
  for (TensorId output : graph.outputs) {
    consumed[output] = phases.size();
  }

  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id];
    const auto bytes = local_bytes_u32(tensor, layout);
    VESK_TRY(bytes);
    // Rounds the per-tile size up to the layout's alignment, for example 14 bytes to 16.
    const auto size = align_u32(*bytes, layout.alignment);
    VESK_TRY(size);
    // Each tile of the layout holds its own copy, placed in the data arenas for the tensor's whole
    // lifetime.
    for (TileId tile : layout.tiles) {
      auto placed = allocate_region(allocations, by_tile, tensor.id, tile, *size,
                                    produced[tensor.id], consumed[tensor.id], layout.alignment,
                                    AllocationKind::home(), options.data_arenas, tensor.name);
      VESK_TRY(placed);
    }
  }

  const MemoryArena staging_window{options.exchange_base, options.exchange_limit};
  // The (tensor, destination tile) pairs already staged in the current phase.
  std::unordered_set<AllocationIndex::Location, AllocationIndex::LocationHash> staged;
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = std::get_if<ExchangePhase>(&phases[p]);
    if (exchange == nullptr) {
      continue;
    }
    // The set is cleared for each phase, so the same (tensor, destination) gets a new buffer in
    // each exchange phase. Within one phase, transfers from several sources to one destination
    // share a buffer.
    staged.clear();
    for (const Transfer& transfer : exchange->transfers) {
      if (!staged.insert({transfer.tensor, transfer.destination_tile}).second) {
        continue;
      }
      const auto size = align_u32(transfer.bytes, STAGING_ALIGNMENT);
      VESK_TRY(size);
      // A staging buffer lives only for its own phase [p, p + 1). Its kind records p, and it is
      // placed only inside the exchange window.
      auto placed = allocate_region(allocations, by_tile, transfer.tensor,
                                    transfer.destination_tile, *size, p, p + 1, STAGING_ALIGNMENT,
                                    AllocationKind::exchange_staging(p), {&staging_window, 1},
                                    fmt::format("tensor {} exchange staging", transfer.tensor));
      VESK_TRY(placed);
    }
  }
  return allocations;
}

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  emit_event(EventLevel::Info, COMPILER_TARGET, "compiling graph",
             {{"operations", std::uint64_t{graph.ops.size()}},
              {"tensors", std::uint64_t{graph.tensors.size()}},
              {"tiles", std::uint64_t{options.tile_count}}});
  // The graph is checked first, then the options, before any layout or phase is built from them.
  VESK_TRY(graph.validate());
  if (!options_are_valid(options)) {
    return std::unexpected(CompileError::graph("invalid compiler options"));
  }

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    schedule.layouts.push_back(choose_layout(tensor, options.tile_count));
  }

  for (const Op& op : graph.ops) {
    auto transfers = input_transfers(graph, schedule.layouts, op);
    VESK_TRY(transfers);
    // An op with transfers gets its exchange phase just before its compute phase, so its inputs
    // are read in both phases.
    if (!transfers->empty()) {
      VESK_TRY(validate_transfers(*transfers));
      schedule.phases.push_back(ExchangePhase{std::move(*transfers)});
    }
    schedule.phases.push_back(compute_phase(graph, schedule.layouts[op.output], op));
  }

  auto allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
  VESK_TRY(allocations);
  schedule.allocations = std::move(*allocations);

  // Footprints are measured from the lowest address the options give out.
  const std::uint32_t memory_base = std::min(options.exchange_base, options.data_arenas[0].base);
  std::uint32_t peak_bytes = 0;
  for (const Allocation& allocation : schedule.allocations) {
    // Every block ends within 32 bits and lies at or above `memory_base` in a window or arena.
    const auto end = checked_add(allocation.address, allocation.size);
    const auto footprint = end ? checked_sub(*end, memory_base) : std::nullopt;
    assert(footprint);
    // Each tile's peak is the highest allocation end above memory_base. For example, a 64-byte
    // block at memory_base + 32 gives 96.
    std::uint32_t& peak = schedule.peak_sram[allocation.tile];
    peak = std::max(peak, footprint.value_or(0));
    peak_bytes = std::max(peak_bytes, peak);
  }

  emit_event(EventLevel::Debug, COMPILER_TARGET, "planned tile SRAM",
             {{"peak_bytes", std::uint64_t{peak_bytes}}});
  emit_event(EventLevel::Info, COMPILER_TARGET, "graph compilation completed",
             {{"phases", std::uint64_t{schedule.phases.size()}},
              {"allocations", std::uint64_t{schedule.allocations.size()}},
              {"peak_bytes", std::uint64_t{peak_bytes}}});
  return schedule;
}

}  // namespace vesk::compiler
