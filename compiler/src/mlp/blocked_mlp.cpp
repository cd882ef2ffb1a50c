#include "vesk/compiler/mlp/blocked_mlp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/planning/tensor_numbering.hpp"
#include "vesk/compiler/schedule/composition.hpp"
#include "vesk/compiler/torv_memory_map.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::mlp {
namespace {

constexpr std::uint32_t DATA_ALIGNMENT = 32;

template <class T>
std::unexpected<CompileError> graph_error(T message) {
  return std::unexpected(CompileError::graph(std::string(message)));
}
template <class T>
std::unexpected<CompileError> memory_error(T message) {
  return std::unexpected(CompileError::memory(std::string(message)));
}

// The bytes [address, address + rows × columns × element_bytes) of a block, as a checked end.
std::optional<std::uint32_t> block_end(const BlockPlacement& block, std::uint32_t element_bytes) {
  const auto elements = checked_mul<std::uint32_t>(block.rows, block.columns);
  const auto bytes = elements ? checked_mul(*elements, element_bytes) : std::nullopt;
  return bytes ? checked_add(block.address, *bytes) : std::nullopt;
}

// Whether [begin, end) and [other_begin, other_end) share a byte.
bool meets(std::uint32_t begin, std::uint32_t end, std::uint32_t other_begin,
           std::uint32_t other_end) {
  return begin < other_end && other_begin < end;
}

// The end of the highest resident block of a layer on any tile: the next layer's data starts
// above it, so that no two layers' resident blocks share bytes on any tile.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  std::optional<std::uint32_t> end;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      const auto block_last = block_end(block, element_bytes);
      if (!block_last) {
        return memory_error("MLP resident range overflow");
      }
      end = std::max(end.value_or(0), *block_last);
    }
  }
  if (!end) {
    return graph_error("empty GEMM plan in MLP");
  }
  return *end;
}

// Moves the layer's tensors above those of the earlier layers; the only possible failure is an
// identifier beyond 64 bits.
Result<void> remap_tensors(BlockedGemmPlan& plan, TensorId base) {
  if (!remap_gemm_tensors(plan, base)) {
    return graph_error("MLP tensor ID overflow");
  }
  return {};
}

struct PlannedLayers {
  std::vector<BlockedGemmPlan> plans;
  // Above every layer's resident data, aligned: where the MLP's output blocks start.
  std::uint32_t cursor = 0;
  // One above every tensor identifier of the layers.
  TensorId tensor_base = 0;
};

// Plans every layer's GEMM on the data above the previous layer's and gives each layer its own
// range of tensor identifiers.
Result<PlannedLayers> plan_layers(const BlockedMlpConfig& config, std::uint32_t element_bytes) {
  PlannedLayers layers{.plans = {}, .cursor = config.data_base, .tensor_base = 0};
  layers.plans.reserve(config.layers);
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    auto plan = plan_blocked_gemm(BlockedGemmConfig{
        .rows = config.batch,
        .inner_dimension = config.width,
        .columns = config.width,
        .block_dimension = config.block_dimension,
        .inner_block_dimension = config.inner_block_dimension,
        .row_block_dimension = config.row_block_dimension,
        .tile_count = config.tile_count,
        .data_base = layers.cursor,
        .data_limit = config.data_limit,
        .data_type = config.data_type,
        .retain_profile_metadata = true,
    });
    VESK_TRY(plan);
    const auto end = resident_end(*plan, element_bytes);
    VESK_TRY(end);
    const auto aligned = checked_add(*end, DATA_ALIGNMENT - 1);
    if (!aligned) {
      return memory_error("MLP data arena alignment overflow");
    }
    layers.cursor = *aligned / DATA_ALIGNMENT * DATA_ALIGNMENT;
    VESK_TRY(remap_tensors(*plan, layers.tensor_base));
    const auto next_base =
        planning::TensorNumbering::first_above(plan->schedule, "MLP tensor ID overflow");
    VESK_TRY(next_base);
    layers.tensor_base = *next_base;
    layers.plans.push_back(std::move(*plan));
  }
  return layers;
}

// The MLP's resident output blocks, laid out like the last layer's: block i on tile
// i mod tile_count, packed upwards from `cursor` on each tile.
Result<std::vector<BlockPlacement>> place_output_blocks(const BlockedMlpConfig& config,
                                                        const PlannedLayers& layers,
                                                        std::uint32_t element_bytes) {
  // A planned GEMM has at least two tiles; the test keeps the division below defined regardless.
  if (config.tile_count == 0) {
    return graph_error("MLP output tile overflow");
  }
  const std::vector<BlockPlacement>& last = layers.plans.back().output;
  std::vector<std::uint32_t> cursors(config.tile_count, layers.cursor);
  planning::TensorNumbering tensors(layers.tensor_base, "MLP tensor ID overflow");
  std::vector<BlockPlacement> output;
  output.reserve(last.size());
  for (std::uint64_t i = 0; i < last.size(); ++i) {
    const BlockPlacement& block = last[i];
    const auto tile = checked_cast<TileId>(i % config.tile_count);
    if (!tile) {
      return graph_error("MLP output tile overflow");
    }
    const auto tensor = tensors.take();
    VESK_TRY(tensor);
    BlockPlacement placed = block;
    placed.tensor = *tensor;
    placed.tile = *tile;
    placed.address = cursors[*tile];
    const auto end = block_end(placed, element_bytes);
    if (!end) {
      return memory_error("MLP output address overflow");
    }
    cursors[*tile] = *end;
    output.push_back(placed);
  }
  // Outputs that reach into the exchange window or over the accumulators would be overwritten by
  // the transfers and kernels that produce them.
  for (const std::uint32_t end : cursors) {
    if (meets(layers.cursor, end, exchange::EXCHANGE_WINDOW_BASE,
              exchange::EXCHANGE_WINDOW_LIMIT) ||
        meets(layers.cursor, end, vesk_package::TORV_INTERLEAVED_MEMORY_BASE,
              vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT)) {
      return memory_error("MLP outputs do not fit their required TORV memory elements");
    }
  }
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error(fmt::format("MLP resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}",
                                      tile, cursors[tile], config.data_limit));
    }
  }
  return output;
}

// Marks every command of the layer with its layer number, and its label with the layer.
void annotate_layer(Schedule& schedule, std::uint16_t layer) {
  const std::string number = std::to_string(layer);
  const std::string prefix = fmt::format("MLP layer {}: ", layer);
  for (Phase& phase : schedule.phases) {
    auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute == nullptr) {
      continue;
    }
    for (KernelCommand& command : compute->commands) {
      command.metadata.insert_or_assign("layer", number);
      if (const auto label = command.metadata.find("label"); label != command.metadata.end()) {
        label->second.insert(0, prefix);
      }
    }
  }
}

// The last `count` GEMM commands of a compute phase, in phase order: the last inner block of the
// final batch, one per output block in wave order. Earlier inner blocks of the batch and the
// weight expansions in front of each GEMM are passed over.
std::optional<std::vector<const KernelCommand*>> final_gemm_commands(const ComputePhase& phase,
                                                                     std::size_t count) {
  std::vector<const KernelCommand*> found;
  found.reserve(count);
  for (auto command = phase.commands.rbegin();
       command != phase.commands.rend() && found.size() < count; ++command) {
    if (command->specialization.operation.starts_with("gemm_")) {
      found.push_back(&*command);
    }
  }
  if (found.size() < count) {
    return std::nullopt;
  }
  std::ranges::reverse(found);
  return found;
}

// Drops a single-wave layer's output move and returns its output blocks as they lie in the
// accumulators of the compute tiles, for the next transition to read in place.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  const std::vector<BlockPlacement>& outputs = plan.output;
  if (schedule.tile_count < outputs.size() || schedule.phases.size() < 3) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  const std::uint64_t evacuation_phase = schedule.phases.size() - 2;
  const auto* compute = std::get_if<ComputePhase>(&schedule.phases[evacuation_phase - 1]);
  const auto commands =
      compute == nullptr ? std::nullopt : final_gemm_commands(*compute, outputs.size());
  if (!commands) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }

  // The first `Home` allocation of each accumulator, found in one pass.
  using Key = AllocationIndex::Location;
  std::unordered_map<Key, std::optional<std::size_t>, AllocationIndex::LocationHash> homes;
  homes.reserve(commands->size());
  for (const KernelCommand* command : *commands) {
    homes.try_emplace(Key{command->output, command->tile});
  }
  for (std::size_t position = 0; position < schedule.allocations.size(); ++position) {
    const Allocation& allocation = schedule.allocations[position];
    if (!allocation.kind.is_home()) {
      continue;
    }
    const auto home = homes.find(Key{allocation.tensor, allocation.tile});
    if (home != homes.end() && !home->second) {
      home->second = position;
    }
  }

  // The activation transition appended next reads the accumulators in its exchange phase (the
  // evacuation phase's place) and, where a block stays on its tile, in the GeLU compute phase after
  // it: the accumulator lives until that GeLU has run. Its bytes lie in this layer's own slice of
  // SRAM, which nothing after the dropped output move uses.
  const std::uint64_t read_until = evacuation_phase + 2;
  std::vector<BlockPlacement> forwarded;
  forwarded.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const KernelCommand& command = *(*commands)[i];
    const std::optional<std::size_t>& position = homes.at(Key{command.output, command.tile});
    if (!position) {
      return graph_error("MLP accumulator has no home allocation");
    }
    Allocation& accumulator = schedule.allocations[*position];
    accumulator.live_until = std::max(accumulator.live_until, read_until);
    BlockPlacement block = outputs[i];
    block.tensor = command.output;
    block.tile = command.tile;
    block.address = accumulator.address;
    forwarded.push_back(block);
  }

  // The output homes and the move chunks go with the move itself.
  std::vector<TensorId> output_tensors;
  output_tensors.reserve(outputs.size());
  for (const BlockPlacement& block : outputs) {
    output_tensors.push_back(block.tensor);
  }
  std::ranges::sort(output_tensors);
  std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
    return allocation.live_from >= evacuation_phase ||
           std::ranges::binary_search(output_tensors, allocation.tensor);
  });
  schedule.phases.resize(evacuation_phase);
  return forwarded;
}

std::string_view gelu_operation(const GemmDataType& data_type) {
  switch (data_type.kind()) {
    case GemmDataType::Kind::F16:
    case GemmDataType::Kind::F16F8Weights:
    case GemmDataType::Kind::F8F143:
      return "gelu_f16_c16_to_a16";
    case GemmDataType::Kind::F32:
      return "gelu_c16_to_a8";
  }
  std::unreachable();
}

// One exchange phase that moves every source block to its destination tile, then one compute
// phase that applies GeLU from the source block into the destination block.
Result<void> append_activation_transition(Schedule& schedule,
                                          const std::vector<BlockPlacement>& source,
                                          const std::vector<BlockPlacement>& destination,
                                          std::uint16_t layer, const GemmDataType& data_type) {
  if (source.size() != destination.size()) {
    return graph_error("MLP activation block counts differ between layers");
  }
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  const std::uint32_t element_bytes = data_type.element_bytes();
  const std::string layer_number = std::to_string(layer);
  const std::string label = fmt::format("MLP layer {} GeLU", layer);
  const std::string role = fmt::format("layer-{}", layer);
  const std::string_view operation = gelu_operation(data_type);

  // Every moved block lands at the start of its destination's exchange window.
  std::vector<bool> received(std::size_t{1} << 16U);
  ExchangePhase exchange;
  ComputePhase compute{.op = compute_phase, .commands = {}};
  compute.commands.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (from.row_start != to.row_start || from.rows != to.rows ||
        from.column_start != to.column_start || from.columns != to.columns) {
      return graph_error("MLP activation block layouts differ between layers");
    }
    // Blocks come from GEMM plans, whose output blocks fit the 32 KiB accumulator.
    const std::uint64_t wide_bytes = std::uint64_t{from.rows} * from.columns * element_bytes;
    assert(wide_bytes <= UINT32_MAX);
    const auto bytes = static_cast<std::uint32_t>(wide_bytes);
    if (from.tile != to.tile) {
      if (received[to.tile]) {
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      }
      received[to.tile] = true;
      exchange.transfers.push_back({from.tile, to.tile, from.tensor, bytes});
      schedule.allocations.push_back({from.tensor, to.tile, exchange::EXCHANGE_WINDOW_BASE, bytes,
                                      exchange_phase, compute_phase,
                                      AllocationKind::exchange_staging(exchange_phase)});
    }
    compute.commands.push_back(KernelCommand{
        .tile = to.tile,
        .output = to.tensor,
        .inputs = {from.tensor, from.tensor},
        .arguments = planning::worker_split(from.rows),
        .specialization = {.operation = std::string(operation),
                           .shape = {from.rows, from.columns},
                           .worker_count = planning::KERNEL_WORKERS,
                           .role = role,
                           .alignment = 8},
        .metadata = {{"label", label},
                     {"layer", layer_number},
                     {"rows", std::to_string(from.rows)},
                     {"columns", std::to_string(from.columns)},
                     {"output_block_row", std::to_string(from.block_row)},
                     {"output_block_column", std::to_string(from.block_column)}},
    });
  }
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  return {};
}

// Appends a layer's schedule behind the MLP's phases. Whole-program blocks keep [0, open end);
// every other lifetime moves with the layer, so the accumulators of successive layers, which
// share one address, never meet.
Result<void> append_schedule(Schedule& schedule, Schedule& layer) {
  if (auto appended = append_child_schedule(schedule, layer); !appended) {
    // Every layer has the MLP's tile count, so only a phase-number overflow reaches here.
    return graph_error("MLP " + appended.error().message);
  }
  return {};
}

// Joins the layers into one schedule: each layer's GEMM, then a transition into the next
// layer's left blocks (or, after the last layer, into the MLP's output blocks).
Result<Schedule> chain_layers(const BlockedMlpConfig& config, std::vector<BlockedGemmPlan>& plans,
                              const std::vector<BlockPlacement>& output,
                              std::uint32_t element_bytes) {
  Schedule schedule;
  schedule.tile_count = config.tile_count;
  std::optional<std::vector<BlockPlacement>> previous;
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    BlockedGemmPlan& plan = plans[layer];
    annotate_layer(plan.schedule, layer);
    std::vector<BlockPlacement> produced;
    if (layer + 1 < config.layers) {
      auto forwarded = defer_single_wave_output(plan);
      VESK_TRY(forwarded);
      produced = std::move(*forwarded);
    } else {
      produced = plan.output;
    }
    if (previous) {
      auto transition = append_activation_transition(
          schedule, *previous, plan.left, static_cast<std::uint16_t>(layer - 1), config.data_type);
      VESK_TRY(transition);
    }
    VESK_TRY(append_schedule(schedule, plan.schedule));
    previous = std::move(produced);
  }
  for (const BlockPlacement& block : output) {
    // The end was checked when the block was placed.
    const std::uint32_t size = *block_end(block, element_bytes) - block.address;
    schedule.allocations.push_back(
        {block.tensor, block.tile, block.address, size, 0, OPEN_END, AllocationKind::home()});
  }
  auto transition = append_activation_transition(
      schedule, *previous, output, static_cast<std::uint16_t>(config.layers - 1), config.data_type);
  VESK_TRY(transition);
  return schedule;
}

}  // namespace

Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0) {
    return graph_error("blocked MLP requires at least one layer");
  }
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  auto layers = plan_layers(config, element_bytes);
  VESK_TRY(layers);
  auto output = place_output_blocks(config, *layers, element_bytes);
  VESK_TRY(output);
  BlockedMlpPlan plan;
  plan.input = layers->plans.front().left;
  plan.weights.reserve(layers->plans.size());
  for (const BlockedGemmPlan& layer : layers->plans) {
    plan.weights.push_back(layer.right);
  }
  auto schedule = chain_layers(config, layers->plans, *output, element_bytes);
  VESK_TRY(schedule);
  plan.schedule = std::move(*schedule);
  plan.output = std::move(*output);
  return plan;
}

}  // namespace vesk::compiler::mlp
