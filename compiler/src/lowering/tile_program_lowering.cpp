#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/support/event_log.hpp"

namespace vesk::compiler {

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  auto lowered = lower_exchanges_with_index(topology, index);
  if (!lowered) return std::unexpected(lowered.error());

  // Every idle tile of every epoch shares this one list.
  const SharedWords inactive{std::make_shared<const std::vector<std::uint32_t>>(
      INACTIVE_ROW.begin(), INACTIVE_ROW.end())};

  std::vector<LoweredTileProgram> programs(tile_count);
  for (TileId tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
  }
  // Lowered entries come in phase order, one per exchange phase.
  auto next_lowered = lowered->begin();
  std::vector<bool> active(tile_count);
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (std::holds_alternative<ExchangePhase>(phases[p])) {
      const LoweredExchangePhase& phase = *next_lowered++;
      for (std::uint64_t e = 0; e < phase.epochs.size(); ++e) {
        const auto& tile_rows = phase.epochs[e].tile_rows;
        for (LoweredTileProgram& program : programs) {
          const auto stream = tile_rows.find(program.tile);
          SharedWords row = stream == tile_rows.end()
                                ? inactive
                                : SharedWords{std::make_shared<const std::vector<std::uint32_t>>(
                                      stream->second)};
          program.steps.emplace_back(ExchangeStep{p, e, std::move(row)});
        }
      }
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
      programs[command.tile].steps.emplace_back(ComputeStep{LoweredComputeCommand{
          compute.op, p, command.output, command.inputs, *output_address,
          std::move(input_addresses), command.arguments, command.specialization,
          command.metadata}});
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
