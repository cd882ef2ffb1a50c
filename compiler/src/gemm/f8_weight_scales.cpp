/*
 * Writes per-tensor FP8 weight scales into the expansion kernel commands of a compiled schedule.
 * Blocks and scales are first paired by index into a map keyed by weight tensor. The patch then
 * walks the compute phases of a half-open phase range. For each expansion command whose first
 * input is a mapped tensor, it overwrites the second argument and, when present, the profile
 * metadata. The call fails unless every mapped tensor was patched at least once, and commands are
 * changed in place as they are found, so a failure reported after the walk leaves earlier patches
 * applied.
 */
#include "vesk/compiler/gemm/f8_weight_scales.hpp"

#include <map>
#include <set>
#include <string>

#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

constexpr std::string_view EXPANSION_OPERATION = "expand_f8_f143_to_f16";

// The kernels take the scale as its 8-bit two's-complement pattern widened to 32 bits.
std::uint32_t scale_argument(std::int8_t scale) {
  // Going through uint8 keeps the bit pattern without sign extension: a scale of -1 becomes 0xFF,
  // that is 255, not 0xFFFFFFFF.
  return static_cast<std::uint8_t>(scale);
}

Result<std::map<TensorId, std::int8_t>> scales_by_tensor(const std::vector<BlockPlacement>& blocks,
                                                         const std::vector<std::int8_t>& scales) {
  if (blocks.size() != scales.size()) {
    return std::unexpected(CompileError::graph("FP8 weight block and scale counts differ"));
  }
  std::map<TensorId, std::int8_t> by_tensor;
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    // emplace reports false when the tensor is already a key, so two blocks naming one tensor are
    // rejected rather than the later scale being dropped.
    if (!by_tensor.emplace(blocks[j].tensor, scales[j]).second) {
      return std::unexpected(CompileError::graph("FP8 weight block tensors are not unique"));
    }
  }
  return by_tensor;
}

}  // namespace

Result<void> set_f8_weight_block_scales(Schedule& schedule,
                                        const std::vector<BlockPlacement>& blocks,
                                        const std::vector<std::int8_t>& scales) {
  return set_f8_weight_block_scales_in_phases(schedule, {0, schedule.phases.size()}, blocks,
                                              scales);
}

Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  const std::vector<BlockPlacement>& blocks,
                                                  const std::vector<std::int8_t>& scales) {
  auto by_tensor = scales_by_tensor(blocks, scales);
  VESK_TRY(by_tensor);
  const auto [first, end] = phases;
  // A range with first equal to end is empty; if any blocks were given, the call then fails below
  // because nothing was applied.
  if (first > end || end > schedule.phases.size()) {
    return std::unexpected(
        CompileError::graph("FP8 scale patch phase range is outside the schedule"));
  }
  std::set<TensorId> applied;
  for (std::uint64_t index = first; index < end; ++index) {
    auto* compute = std::get_if<ComputePhase>(&schedule.phases[index]);
    if (compute == nullptr) {
      continue;
    }
    for (KernelCommand& command : compute->commands) {
      if (command.specialization.operation != EXPANSION_OPERATION || command.inputs.empty()) {
        continue;
      }
      const auto found = by_tensor->find(command.inputs.front());
      if (found == by_tensor->end()) {
        continue;
      }
      if (command.arguments.size() < 2) {
        return std::unexpected(CompileError::graph("FP8 expansion command has no scale argument"));
      }
      command.arguments[1] = scale_argument(found->second);
      // Only plans that kept profile metadata carry it; an empty map stays empty.
      if (!command.metadata.empty()) {
        command.metadata.insert_or_assign("f143_scale", std::to_string(found->second));
      }
      applied.insert(found->first);
    }
  }
  if (applied.size() < by_tensor->size()) {
    return std::unexpected(CompileError::graph("some FP8 weight blocks have no expansion command"));
  }
  return {};
}

}  // namespace vesk::compiler
