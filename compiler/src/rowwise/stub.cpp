/*
 * Defines each row-wise planner entry point, including the affine LayerNorm, C16 reblocking,
 * residual add and tensor lifetime functions, so that every call fails with the same Graph error.
 * The two `tensors_of` overloads are the exceptions: they return an empty list. No function here
 * reads its arguments or changes the schedule passed in.
 */
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"

namespace vesk::compiler::rowwise {
namespace {
// The single error that every failing function below returns.
CompileError todo() {
  return CompileError::graph("not implemented yet");
}
}  // namespace

// Returns no plan for any configuration.
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig&) {
  return std::unexpected(todo());
}
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule&,
                                                             std::span<const RowShardPlacement>,
                                                             const AppendAffineLayerNormConfig&) {
  return std::unexpected(todo());
}
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule&, std::span<const RowShardPlacement>, const AppendAffineLayerNormConfig&,
    std::span<const MemoryArena>) {
  return std::unexpected(todo());
}
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule&, std::span<const RowShardPlacement>, const AppendAffineLayerNormConfig&,
    const MemoryPolicy&) {
  return std::unexpected(todo());
}
// Adds no phase or allocation; the schedule is left exactly as passed in.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule&, std::span<const RowShardPlacement>, std::span<const RowShardPlacement>) {
  return std::unexpected(todo());
}
Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule&, std::span<const RowShardPlacement>, std::span<const RowShardPlacement>,
    const AppendAffineLayerNormConfig&, const MemoryPolicy&) {
  return std::unexpected(todo());
}
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule&, std::span<const BlockPlacement>, std::uint32_t, std::uint32_t) {
  return std::unexpected(todo());
}
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule&, std::span<const BlockPlacement>, std::span<const MemoryArena>) {
  return std::unexpected(todo());
}
Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule&, std::span<const BlockPlacement>, std::uint16_t, std::uint16_t,
    std::span<const MemoryArena>) {
  return std::unexpected(todo());
}
// Returns an empty list for any input, whatever its length.
std::vector<TensorId> tensors_of(std::span<const RowShardPlacement>) {
  return {};
}
std::vector<TensorId> tensors_of(std::span<const BlockPlacement>) {
  return {};
}
// Ends no lifetime and reports the same error, even for an empty list of tensors.
Result<void> end_tensor_lifetimes(Schedule&, std::span<const TensorId>) {
  return std::unexpected(todo());
}
Result<void> end_tensor_lifetimes(Schedule&, TensorId) {
  return std::unexpected(todo());
}
Result<void> make_tensors_resident(Schedule&, std::span<const TensorId>) {
  return std::unexpected(todo());
}
// The allocation start is not compared with the schedule's allocations; the call fails for every
// value.
Result<void> make_tensors_resident_since(Schedule&, std::uint64_t, std::span<const TensorId>) {
  return std::unexpected(todo());
}

}  // namespace vesk::compiler::rowwise
