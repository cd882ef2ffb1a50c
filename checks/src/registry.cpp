#include "vesk/checks/registry.hpp"

#include <array>

#define VESK_DECLARE_CHECK(name)                 \
  extern const std::source_location name##_site; \
  void name();

// Declarations of every check, by module.
namespace vesk::compiler::attention::tests {
VESK_DECLARE_CHECK(attention_output_gather_splits_shards_across_exchange_passes)
VESK_DECLARE_CHECK(attention_plan_shards_queries_and_bounds_exchange_blocks)
VESK_DECLARE_CHECK(attention_relocation_respects_live_allocations_in_every_arena)
VESK_DECLARE_CHECK(automatic_query_blocking_never_oversubscribes_tiles)
VESK_DECLARE_CHECK(composed_attention_preserves_flattened_batch_row_order)
VESK_DECLARE_CHECK(long_sequence_splits_large_key_value_transfers)
VESK_DECLARE_CHECK(row_sharded_qkv_composes_into_static_attention_programs)
VESK_DECLARE_CHECK(short_queries_attend_to_a_long_key_value_sequence)
VESK_DECLARE_CHECK(uneven_partitions_select_specializations_from_planned_shapes)
}  // namespace vesk::compiler::attention::tests

namespace vesk::compiler::mlp::tests {
VESK_DECLARE_CHECK(composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries)
}  // namespace vesk::compiler::mlp::tests

namespace vesk::compiler::placement::tests {
VESK_DECLARE_CHECK(oversized_indivisible_operation_is_rejected)
VESK_DECLARE_CHECK(window_partitioning_is_per_tile_and_preserves_every_operation)
}  // namespace vesk::compiler::placement::tests

namespace vesk::compiler::rowwise::tests {
VESK_DECLARE_CHECK(affine_layer_norm_balances_non_divisible_rows)
VESK_DECLARE_CHECK(appended_norm_reuses_storage_after_tensor_lifetime_ends)
VESK_DECLARE_CHECK(blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime)
VESK_DECLARE_CHECK(c16_outputs_reblock_to_complete_balanced_row_shards)
VESK_DECLARE_CHECK(colocated_residual_layer_norm_uses_one_fused_compute_phase)
VESK_DECLARE_CHECK(resident_tensors_cover_the_full_execution_lifetime)
VESK_DECLARE_CHECK(row_sharded_add_stages_only_remote_sources)
}  // namespace vesk::compiler::rowwise::tests

namespace vesk::compiler::tests {
VESK_DECLARE_CHECK(blocked_f16_gemm_supports_rectangular_output_blocks)
VESK_DECLARE_CHECK(blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels)
VESK_DECLARE_CHECK(blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment)
VESK_DECLARE_CHECK(blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies)
VESK_DECLARE_CHECK(composing_a_schedule_offsets_every_finite_lifetime)
VESK_DECLARE_CHECK(constrained_allocator_obeys_bounds_and_reuses_dead_storage)
VESK_DECLARE_CHECK(constrained_allocator_reports_exhaustion)
VESK_DECLARE_CHECK(encoder_graph_compiles_deterministically)
VESK_DECLARE_CHECK(encoder_reference_is_finite_and_repeatable)
VESK_DECLARE_CHECK(fp8_weight_expansion_batches_independent_inner_blocks)
VESK_DECLARE_CHECK(fp8_weight_storage_expands_transiently_before_fp16_gemm)
VESK_DECLARE_CHECK(gemm_row_block_choice_respects_materialized_row_limit)
VESK_DECLARE_CHECK(gemm_tuning_candidates_are_feasible_and_layout_distinct)
VESK_DECLARE_CHECK(live_allocations_do_not_overlap)
VESK_DECLARE_CHECK(lowering_assigns_distinct_times_to_tile_role_conflicts)
VESK_DECLARE_CHECK(lowering_coalesces_fanout_and_packs_disjoint_groups)
VESK_DECLARE_CHECK(lowering_encodes_an_all_tile_matching_in_one_epoch)
VESK_DECLARE_CHECK(lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch)
VESK_DECLARE_CHECK(lowering_places_dependent_relay_rows_on_one_timeline)
VESK_DECLARE_CHECK(lowering_selects_live_staging_as_a_later_phase_source)
VESK_DECLARE_CHECK(lowering_uses_point_schedule_for_an_independent_single_destination)
VESK_DECLARE_CHECK(native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs)
VESK_DECLARE_CHECK(occupied_allocator_spills_without_crossing_arena_boundaries)
VESK_DECLARE_CHECK(randomized_exchange_encoding_preserves_static_invariants)
VESK_DECLARE_CHECK(resident_allocation_does_not_reuse_expired_transient_storage)
VESK_DECLARE_CHECK(scheduler_is_deterministic_for_varied_transfer_graphs)
VESK_DECLARE_CHECK(segmented_allocator_never_spans_holes_and_reuses_lifetimes)
VESK_DECLARE_CHECK(shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions)
VESK_DECLARE_CHECK(torv_policy_maps_named_regions_without_overlap)
}  // namespace vesk::compiler::tests

#define VESK_ENTRY(path, module, name)             \
  CheckEntry {                                     \
    path #name, &module::name, module::name##_site \
  }

namespace vesk::checks {
namespace {

namespace c = vesk::compiler;

// In ascending order of name; a unit test holds the list to that.
const std::array ENTRIES = {
    VESK_ENTRY("attention::tests::", c::attention::tests,
               attention_output_gather_splits_shards_across_exchange_passes),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               attention_plan_shards_queries_and_bounds_exchange_blocks),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               attention_relocation_respects_live_allocations_in_every_arena),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               automatic_query_blocking_never_oversubscribes_tiles),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               composed_attention_preserves_flattened_batch_row_order),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               long_sequence_splits_large_key_value_transfers),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               row_sharded_qkv_composes_into_static_attention_programs),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               short_queries_attend_to_a_long_key_value_sequence),
    VESK_ENTRY("attention::tests::", c::attention::tests,
               uneven_partitions_select_specializations_from_planned_shapes),
    VESK_ENTRY("mlp::tests::", c::mlp::tests,
               composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries),
    VESK_ENTRY("placement::tests::", c::placement::tests,
               oversized_indivisible_operation_is_rejected),
    VESK_ENTRY("placement::tests::", c::placement::tests,
               window_partitioning_is_per_tile_and_preserves_every_operation),
    VESK_ENTRY("rowwise::tests::", c::rowwise::tests,
               affine_layer_norm_balances_non_divisible_rows),
    VESK_ENTRY("rowwise::tests::", c::rowwise::tests,
               appended_norm_reuses_storage_after_tensor_lifetime_ends),
    VESK_ENTRY("rowwise::tests::", c::rowwise::tests,
               blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime),
    VESK_ENTRY("rowwise::tests::", c::rowwise::tests,
               c16_outputs_reblock_to_complete_balanced_row_shards),
    VESK_ENTRY("rowwise::tests::", c::rowwise::tests,
               colocated_residual_layer_norm_uses_one_fused_compute_phase),
    VESK_ENTRY("rowwise::tests::", c::rowwise::tests,
               resident_tensors_cover_the_full_execution_lifetime),
    VESK_ENTRY("rowwise::tests::", c::rowwise::tests, row_sharded_add_stages_only_remote_sources),
    VESK_ENTRY("tests::", c::tests, blocked_f16_gemm_supports_rectangular_output_blocks),
    VESK_ENTRY("tests::", c::tests, blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels),
    VESK_ENTRY("tests::", c::tests, blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment),
    VESK_ENTRY("tests::", c::tests,
               blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies),
    VESK_ENTRY("tests::", c::tests, composing_a_schedule_offsets_every_finite_lifetime),
    VESK_ENTRY("tests::", c::tests, constrained_allocator_obeys_bounds_and_reuses_dead_storage),
    VESK_ENTRY("tests::", c::tests, constrained_allocator_reports_exhaustion),
    VESK_ENTRY("tests::", c::tests, encoder_graph_compiles_deterministically),
    VESK_ENTRY("tests::", c::tests, encoder_reference_is_finite_and_repeatable),
    VESK_ENTRY("tests::", c::tests, fp8_weight_expansion_batches_independent_inner_blocks),
    VESK_ENTRY("tests::", c::tests, fp8_weight_storage_expands_transiently_before_fp16_gemm),
    VESK_ENTRY("tests::", c::tests, gemm_row_block_choice_respects_materialized_row_limit),
    VESK_ENTRY("tests::", c::tests, gemm_tuning_candidates_are_feasible_and_layout_distinct),
    VESK_ENTRY("tests::", c::tests, live_allocations_do_not_overlap),
    VESK_ENTRY("tests::", c::tests, lowering_assigns_distinct_times_to_tile_role_conflicts),
    VESK_ENTRY("tests::", c::tests, lowering_coalesces_fanout_and_packs_disjoint_groups),
    VESK_ENTRY("tests::", c::tests, lowering_encodes_an_all_tile_matching_in_one_epoch),
    VESK_ENTRY("tests::", c::tests, lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch),
    VESK_ENTRY("tests::", c::tests, lowering_places_dependent_relay_rows_on_one_timeline),
    VESK_ENTRY("tests::", c::tests, lowering_selects_live_staging_as_a_later_phase_source),
    VESK_ENTRY("tests::", c::tests,
               lowering_uses_point_schedule_for_an_independent_single_destination),
    VESK_ENTRY("tests::", c::tests, native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs),
    VESK_ENTRY("tests::", c::tests, occupied_allocator_spills_without_crossing_arena_boundaries),
    VESK_ENTRY("tests::", c::tests, randomized_exchange_encoding_preserves_static_invariants),
    VESK_ENTRY("tests::", c::tests, resident_allocation_does_not_reuse_expired_transient_storage),
    VESK_ENTRY("tests::", c::tests, scheduler_is_deterministic_for_varied_transfer_graphs),
    VESK_ENTRY("tests::", c::tests, segmented_allocator_never_spans_holes_and_reuses_lifetimes),
    VESK_ENTRY("tests::", c::tests, shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions),
    VESK_ENTRY("tests::", c::tests, torv_policy_maps_named_regions_without_overlap),
};

}  // namespace

std::span<const CheckEntry> registry() {
  return ENTRIES;
}

}  // namespace vesk::checks
