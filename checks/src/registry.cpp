#include "vesk/checks/registry.hpp"

#include <array>

#define VESK_DECLARE_CHECK(name)                \
  extern const std::source_location name##_site; \
  void name();

// Declarations of every check, by module.
namespace vesk::compiler::placement::tests {
VESK_DECLARE_CHECK(oversized_indivisible_operation_is_rejected)
VESK_DECLARE_CHECK(window_partitioning_is_per_tile_and_preserves_every_operation)
}  // namespace vesk::compiler::placement::tests

namespace vesk::compiler::tests {
VESK_DECLARE_CHECK(composing_a_schedule_offsets_every_finite_lifetime)
VESK_DECLARE_CHECK(constrained_allocator_obeys_bounds_and_reuses_dead_storage)
VESK_DECLARE_CHECK(constrained_allocator_reports_exhaustion)
VESK_DECLARE_CHECK(encoder_reference_is_finite_and_repeatable)
VESK_DECLARE_CHECK(occupied_allocator_spills_without_crossing_arena_boundaries)
VESK_DECLARE_CHECK(resident_allocation_does_not_reuse_expired_transient_storage)
VESK_DECLARE_CHECK(segmented_allocator_never_spans_holes_and_reuses_lifetimes)
VESK_DECLARE_CHECK(torv_policy_maps_named_regions_without_overlap)
}  // namespace vesk::compiler::tests

#define VESK_ENTRY(path, module, name) \
  CheckEntry { path #name, &module::name, module::name##_site }

namespace vesk::checks {
namespace {

namespace c = vesk::compiler;

// In ascending order of name; a unit test holds the list to that.
const std::array ENTRIES = {
    VESK_ENTRY("placement::tests::", c::placement::tests,
               oversized_indivisible_operation_is_rejected),
    VESK_ENTRY("placement::tests::", c::placement::tests,
               window_partitioning_is_per_tile_and_preserves_every_operation),
    VESK_ENTRY("tests::", c::tests, composing_a_schedule_offsets_every_finite_lifetime),
    VESK_ENTRY("tests::", c::tests, constrained_allocator_obeys_bounds_and_reuses_dead_storage),
    VESK_ENTRY("tests::", c::tests, constrained_allocator_reports_exhaustion),
    VESK_ENTRY("tests::", c::tests, encoder_reference_is_finite_and_repeatable),
    VESK_ENTRY("tests::", c::tests, occupied_allocator_spills_without_crossing_arena_boundaries),
    VESK_ENTRY("tests::", c::tests, resident_allocation_does_not_reuse_expired_transient_storage),
    VESK_ENTRY("tests::", c::tests, segmented_allocator_never_spans_holes_and_reuses_lifetimes),
    VESK_ENTRY("tests::", c::tests, torv_policy_maps_named_regions_without_overlap),
};

}  // namespace

std::span<const CheckEntry> registry() { return ENTRIES; }

}  // namespace vesk::checks
