#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <span>
#include <variant>
#include <vector>

#include "exchange_streams.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/support/error_propagation.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::compiler {

namespace {

// The number of steps each tile's program will hold, so that every program is sized once: one
// per epoch of every exchange phase, and in each compute phase one per command on the tile, or
// one idle step. Commands on tiles beyond the schedule are left to the lowering to reject.
std::vector<std::size_t> step_counts(const Schedule& schedule,
                                     std::span<const LoweredPhaseStreams> lowered) {
  const auto epochs =
      static_cast<std::size_t>(std::ranges::count_if(lowered, &LoweredPhaseStreams::has_epoch));
  std::vector<std::size_t> counts(schedule.tile_count, epochs);
  std::vector<std::size_t> commands(schedule.tile_count, 0);
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<ComputePhase>(&phase);
    if (compute == nullptr) {
      continue;
    }
    for (const KernelCommand& command : compute->commands) {
      if (command.tile < schedule.tile_count) {
        ++commands[command.tile];
      }
    }
    for (TileId tile = 0; tile < schedule.tile_count; ++tile) {
      counts[tile] += std::max<std::size_t>(commands[tile], 1);
      commands[tile] = 0;
    }
  }
  return counts;
}

// The operand addresses of one compute phase's commands, and the order in which the programs
// take the commands: by tile and, on one tile, in command order.
struct ResolvedPhase {
  std::vector<std::size_t> by_tile;                         // command indices
  std::vector<std::uint32_t> output_addresses;              // per command
  std::vector<std::vector<std::uint32_t>> input_addresses;  // per command
};

// Resolves the operand addresses of every compute command, phase by phase and in command order,
// so that the failure reported is the first one in that order. Entry p is empty for an exchange
// phase p.
Result<std::vector<ResolvedPhase>> resolve_compute_phases(const Schedule& schedule,
                                                          const AllocationIndex& index) {
  std::vector<ResolvedPhase> resolved(schedule.phases.size());
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
    if (compute == nullptr) {
      continue;
    }
    const std::vector<KernelCommand>& commands = compute->commands;
    ResolvedPhase& phase = resolved[p];
    phase.output_addresses.reserve(commands.size());
    phase.input_addresses.reserve(commands.size());
    for (const KernelCommand& command : commands) {
      if (command.tile >= schedule.tile_count) {
        return std::unexpected(CompileError::graph(fmt::format(
            "compute command tile {} exceeds tile count {}", command.tile, schedule.tile_count)));
      }
      auto output_address = index.home_address(command.output, command.tile);
      VESK_TRY(output_address);
      std::vector<std::uint32_t> input_addresses;
      input_addresses.reserve(command.inputs.size());
      for (TensorId input : command.inputs) {
        auto address = index.compute_input_address(input, command.tile, p);
        VESK_TRY(address);
        input_addresses.push_back(*address);
      }
      phase.output_addresses.push_back(*output_address);
      phase.input_addresses.push_back(std::move(input_addresses));
    }
    phase.by_tile.resize(commands.size());
    std::iota(phase.by_tile.begin(), phase.by_tile.end(), std::size_t{0});
    auto tile_of = [&](std::size_t c) { return commands[c].tile; };
    if (!std::ranges::is_sorted(phase.by_tile, {}, tile_of)) {
      std::ranges::stable_sort(phase.by_tile, {}, tile_of);
    }
  }
  return resolved;
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  return lower_tile_programs(topology, LoweringOptions{});
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology, const LoweringOptions& options) const {
  const AllocationIndex index(allocations);
  // The programs take the streams alone, so the group records are not built.
  auto lowered = lower_exchange_streams(*this, topology, index, GroupRecords::Dropped, options);
  VESK_TRY(lowered);

  auto resolved = resolve_compute_phases(*this, index);
  VESK_TRY(resolved);

  // Every idle tile of every epoch shares this one list.
  const SharedWords inactive{
      std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_ROW.begin(), INACTIVE_ROW.end())};

  // Each program is written from its first step to its last, so that a large schedule's
  // programs are filled one after another rather than all a step at a time. Only the phases that
  // give every tile a step are visited: compute phases, and exchange phases with an epoch. Their
  // streams and commands ascend by tile; each phase keeps a cursor at its next entry, and each
  // stream is copied, and each command moved, into its tile's program.
  const std::vector<std::size_t> counts = step_counts(*this, *lowered);
  std::vector<LoweredPhaseStreams*> streams_of(phases.size(), nullptr);
  for (LoweredPhaseStreams& phase : *lowered) {
    streams_of[phase.phase] = &phase;
  }
  std::vector<std::uint64_t> stepping;
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (std::holds_alternative<ComputePhase>(phases[p]) || streams_of[p]->has_epoch) {
      stepping.push_back(p);
    }
  }
  std::vector<std::size_t> cursor(phases.size(), 0);
  std::vector<LoweredTileProgram> programs(tile_count);
  for (TileId tile = 0; tile < tile_count; ++tile) {
    LoweredTileProgram& program = programs[tile];
    program.tile = tile;
    program.steps.reserve(counts[tile]);
    for (std::uint64_t p : stepping) {
      std::size_t& next = cursor[p];
      if (const auto* compute = std::get_if<ComputePhase>(&phases[p])) {
        ResolvedPhase& resolved_phase = (*resolved)[p];
        const std::vector<std::size_t>& by_tile = resolved_phase.by_tile;
        auto on_tile = [&](std::size_t at) {
          return at < by_tile.size() && compute->commands[by_tile[at]].tile == tile;
        };
        if (!on_tile(next)) {
          program.steps.emplace_back(IdleComputeStep{compute->op, p});
        }
        for (; on_tile(next); ++next) {
          const std::size_t c = by_tile[next];
          const KernelCommand& command = compute->commands[c];
          program.steps.emplace_back(ComputeStep{LoweredComputeCommand{
              compute->op, p, command.output, command.inputs, resolved_phase.output_addresses[c],
              std::move(resolved_phase.input_addresses[c]), command.arguments,
              command.specialization, command.metadata}});
        }
        continue;
      }
      LoweredPhaseStreams& phase = *streams_of[p];
      // Streams of tiles beyond the schedule have no program and are passed over.
      while (next < phase.tiles.size() && phase.tiles[next] < tile) {
        ++next;
      }
      SharedWords row = inactive;
      if (next < phase.tiles.size() && phase.tiles[next] == tile) {
        // Copied here, so that a program's blocks lie in memory in the order of its steps.
        const std::span<const std::uint32_t> stream = phase.stream(next);
        row = SharedWords{
            std::make_shared<const std::vector<std::uint32_t>>(stream.begin(), stream.end())};
      }
      program.steps.emplace_back(ExchangeStep{p, 0, std::move(row)});
    }
  }
  emit_event(EventLevel::Info, COMPILER_TARGET, "lowered per-tile programs",
             {{"tiles", std::uint64_t{programs.size()}}});
  return programs;
}

}  // namespace vesk::compiler
