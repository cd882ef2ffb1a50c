#include "vesk/checks/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::checks {
namespace {

TEST(Registry, NamesAreUniqueAscendingAndRunnable) {
  const auto entries = registry();
  ASSERT_FALSE(entries.empty());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(seen.insert(entries[i].name).second) << "duplicate " << entries[i].name;
    if (i > 0) {
      EXPECT_LT(entries[i - 1].name, entries[i].name) << "out of order";
    }
    EXPECT_FALSE(entries[i].ignored);
    EXPECT_FALSE(entries[i].should_fail);
    EXPECT_NE(entries[i].run, nullptr);
  }
}

// The suite is fixed: exactly these checks, in this order, none missing and none added.
TEST(Registry, HoldsExactlyTheSuiteInOrder) {
  const std::vector<std::string_view> expected = {
      "attention::tests::attention_output_gather_splits_shards_across_exchange_passes",
      "attention::tests::attention_plan_shards_queries_and_bounds_exchange_blocks",
      "attention::tests::attention_relocation_respects_live_allocations_in_every_arena",
      "attention::tests::automatic_query_blocking_never_oversubscribes_tiles",
      "attention::tests::composed_attention_preserves_flattened_batch_row_order",
      "attention::tests::long_sequence_splits_large_key_value_transfers",
      "attention::tests::row_sharded_qkv_composes_into_static_attention_programs",
      "attention::tests::short_queries_attend_to_a_long_key_value_sequence",
      "attention::tests::uneven_partitions_select_specializations_from_planned_shapes",
      "mlp::tests::composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries",
      "placement::tests::oversized_indivisible_operation_is_rejected",
      "placement::tests::window_partitioning_is_per_tile_and_preserves_every_operation",
      "rowwise::tests::affine_layer_norm_balances_non_divisible_rows",
      "rowwise::tests::appended_norm_reuses_storage_after_tensor_lifetime_ends",
      "rowwise::tests::blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime",
      "rowwise::tests::c16_outputs_reblock_to_complete_balanced_row_shards",
      "rowwise::tests::colocated_residual_layer_norm_uses_one_fused_compute_phase",
      "rowwise::tests::resident_tensors_cover_the_full_execution_lifetime",
      "rowwise::tests::row_sharded_add_stages_only_remote_sources",
      "tests::a16_reblock_count_encodes_full_column_span",
      "tests::appended_gemm_rotation_avoids_resident_tile_pressure",
      "tests::blocked_f16_gemm_supports_rectangular_output_blocks",
      "tests::blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels",
      "tests::blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment",
      "tests::blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies",
      "tests::c16_bias_is_stored_once_per_column_block_and_shared_across_rows",
      "tests::composing_a_schedule_offsets_every_finite_lifetime",
      "tests::constrained_allocator_obeys_bounds_and_reuses_dead_storage",
      "tests::constrained_allocator_reports_exhaustion",
      "tests::distributed_a16_blocks_feed_gemm_without_a_full_row_shard",
      "tests::distributed_a16_gemm_partitions_input_placement_across_exchange_windows",
      "tests::distributed_a16_gemm_reblocks_mismatched_row_shards",
      "tests::distributed_a16_prelude_assigns_disjoint_staging_ranges",
      "tests::distributed_native_fp8_input_reblocks_mismatched_row_fragments",
      "tests::encoder_graph_compiles_deterministically",
      "tests::encoder_reference_is_finite_and_repeatable",
      "tests::fp8_weight_expansion_batches_independent_inner_blocks",
      "tests::fp8_weight_storage_expands_transiently_before_fp16_gemm",
      "tests::gemm_row_block_choice_respects_materialized_row_limit",
      "tests::gemm_tuning_candidates_are_feasible_and_layout_distinct",
      "tests::live_allocations_do_not_overlap",
      "tests::lowering_assigns_distinct_times_to_tile_role_conflicts",
      "tests::lowering_coalesces_fanout_and_packs_disjoint_groups",
      "tests::lowering_encodes_an_all_tile_matching_in_one_epoch",
      "tests::lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch",
      "tests::lowering_places_dependent_relay_rows_on_one_timeline",
      "tests::lowering_selects_live_staging_as_a_later_phase_source",
      "tests::lowering_uses_point_schedule_for_an_independent_single_destination",
      "tests::native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs",
      "tests::occupied_allocator_spills_without_crossing_arena_boundaries",
      "tests::randomized_exchange_encoding_preserves_static_invariants",
      "tests::resident_allocation_does_not_reuse_expired_transient_storage",
      "tests::scheduler_is_deterministic_for_varied_transfer_graphs",
      "tests::segmented_allocator_never_spans_holes_and_reuses_lifetimes",
      "tests::shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions",
      "tests::torv_policy_maps_named_regions_without_overlap",
  };
  std::vector<std::string_view> names;
  for (const CheckEntry& entry : registry()) {
    names.push_back(entry.name);
  }
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace vesk::checks
