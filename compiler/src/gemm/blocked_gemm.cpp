#include "vesk/compiler/gemm/blocked_gemm.hpp"

namespace vesk::compiler {

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& /*config*/) {
  return std::unexpected(CompileError::graph("blocked GEMM planning is not built yet"));
}

Result<void> remap_gemm_tensors(BlockedGemmPlan& /*plan*/, std::uint64_t /*base*/) {
  return std::unexpected(CompileError::graph("GEMM tensor remapping is not built yet"));
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& /*plan*/, std::uint16_t /*rotation*/) {
  return std::unexpected(CompileError::graph("GEMM tile rotation is not built yet"));
}

}  // namespace vesk::compiler
