#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "exchange_streams.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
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

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  // The programs take the streams alone, so the group records are not built.
  auto lowered = lower_exchange_streams(*this, topology, index, GroupRecords::Dropped);
  if (!lowered) return std::unexpected(lowered.error());

  // Every idle tile of every epoch shares this one list.
  const SharedWords inactive{
      std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_ROW.begin(), INACTIVE_ROW.end())};

  const std::vector<std::size_t> counts = step_counts(*this, *lowered);
  std::vector<LoweredTileProgram> programs(tile_count);
  for (TileId tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(counts[tile]);
  }
  // Lowered entries come in phase order, one per exchange phase.
  auto next_lowered = lowered->begin();
  std::vector<bool> active(tile_count);
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (std::holds_alternative<ExchangePhase>(phases[p])) {
      LoweredPhaseStreams& phase = *next_lowered++;
      if (phase.has_epoch) {
        // Streams and programs both ascend by tile; each stream moves into its tile's own list.
        std::size_t stream = 0;
        for (LoweredTileProgram& program : programs) {
          while (stream < phase.tiles.size() && phase.tiles[stream] < program.tile) {
            ++stream;
          }
          SharedWords row = inactive;
          if (stream < phase.tiles.size() && phase.tiles[stream] == program.tile) {
            row = SharedWords{std::make_shared<const std::vector<std::uint32_t>>(
                std::move(phase.streams[stream]))};
          }
          program.steps.emplace_back(ExchangeStep{p, 0, std::move(row)});
        }
      }
      // Its streams now live in the programs; the rest is released here, so that the storage
      // serves the programs still to come.
      phase = LoweredPhaseStreams{};
      continue;
    }
    const auto& compute = std::get<ComputePhase>(phases[p]);
    std::fill(active.begin(), active.end(), false);
    for (const KernelCommand& command : compute.commands) {
      if (command.tile >= tile_count) {
        return std::unexpected(CompileError::graph(fmt::format(
            "compute command tile {} exceeds tile count {}", command.tile, tile_count)));
      }
      active[command.tile] = true;
      auto output_address = index.home_address(command.output, command.tile);
      if (!output_address) return std::unexpected(output_address.error());
      std::vector<std::uint32_t> input_addresses;
      input_addresses.reserve(command.inputs.size());
      for (TensorId input : command.inputs) {
        auto address = index.compute_input_address(input, command.tile, p);
        if (!address) return std::unexpected(address.error());
        input_addresses.push_back(*address);
      }
      programs[command.tile].steps.emplace_back(ComputeStep{
          LoweredComputeCommand{compute.op, p, command.output, command.inputs, *output_address,
                                std::move(input_addresses), command.arguments,
                                command.specialization, command.metadata}});
    }
    for (LoweredTileProgram& program : programs) {
      if (!active[program.tile]) {
        program.steps.emplace_back(IdleComputeStep{compute.op, p});
      }
    }
  }
  emit_event(EventLevel::Info, COMPILER_TARGET, "lowered per-tile programs",
             {{"tiles", std::uint64_t{programs.size()}}});
  return programs;
}

}  // namespace vesk::compiler
