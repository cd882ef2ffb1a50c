#include "vesk/compiler/gemm/f8_weight_scales.hpp"

namespace vesk::compiler {

Result<void> set_f8_weight_block_scales(Schedule& schedule,
                                        const std::vector<BlockPlacement>& blocks,
                                        const std::vector<std::int8_t>& scales) {
  return set_f8_weight_block_scales_in_phases(schedule, {0, schedule.phases.size()}, blocks,
                                              scales);
}

Result<void> set_f8_weight_block_scales_in_phases(Schedule& /*schedule*/, PhaseRange /*phases*/,
                                                  const std::vector<BlockPlacement>& /*blocks*/,
                                                  const std::vector<std::int8_t>& /*scales*/) {
  return std::unexpected(CompileError::graph("FP8 scale patching is not built yet"));
}

}  // namespace vesk::compiler
