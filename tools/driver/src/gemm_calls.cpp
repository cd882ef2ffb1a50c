/*
 * Makes the blocked-GEMM compiler functions callable from the driver by name: GemmDataType
 * property queries, the row-block choosers and candidate lists, block planning, and in-place edits
 * of plans and schedules. Each lambda decodes its named arguments, calls one compiler function and
 * wraps the return value. The row-block entries use RowBlockShape to read the five shape arguments
 * they share. They then add their own extra arguments at the positions each call takes them.
 * Entries that edit a plan or schedule decode it into a local, let the function change it, and
 * answer with both the result and the updated object.
 */
#include <cstdint>
#include <vector>

#include "answers.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/gemm/f8_weight_scales.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/json/gemm.hpp"

namespace vesk::driver {
namespace {

using compiler::BlockedGemmPlan;
using compiler::BlockPlacement;
using compiler::GemmDataType;
using compiler::Schedule;
using json::to_json;
using u16 = std::uint16_t;

// The shape arguments that every row-block choice shares.
struct RowBlockShape {
  // The zero defaults never reach a call, because read sets all five fields before returning.
  u16 rows = 0;
  u16 inner_block = 0;
  u16 columns = 0;
  u16 block = 0;
  u16 tiles = 0;

  // Maps argument names onto shorter fields: inner_block_dimension becomes inner_block,
  // block_dimension becomes block and tile_count becomes tiles. The names in each entry's argument
  // string therefore differ from the fields used in its call.
  static RowBlockShape read(Arguments& a) {
    RowBlockShape shape;
    shape.rows = a.get<u16>("rows");
    shape.inner_block = a.get<u16>("inner_block_dimension");
    shape.columns = a.get<u16>("columns");
    shape.block = a.get<u16>("block_dimension");
    shape.tiles = a.get<u16>("tile_count");
    return shape;
  }
};

const auto CALLS = std::to_array<Call>({
    {"GemmDataType::element_bytes", "data_type",
     [](Arguments& a) { return answer_of(a.get<GemmDataType>("data_type").element_bytes()); }},
    {"GemmDataType::expands_weights", "data_type",
     [](Arguments& a) { return answer_of(a.get<GemmDataType>("data_type").expands_weights()); }},
    {"GemmDataType::input_element_bytes", "data_type",
     [](Arguments& a) {
       return answer_of(a.get<GemmDataType>("data_type").input_element_bytes());
     }},
    {"GemmDataType::input_scale", "data_type",
     [](Arguments& a) { return answer_of(a.get<GemmDataType>("data_type").input_scale()); }},
    {"GemmDataType::kernel_operation", "data_type, initialize, small_rows",
     [](Arguments& a) {
       const auto data_type = a.get<GemmDataType>("data_type");
       const auto initialize = a.get<bool>("initialize");
       // The value kernel_operation returns is copied into a std::string, so the answer owns its
       // text.
       return answer_of(
           std::string(data_type.kernel_operation(initialize, a.get<bool>("small_rows"))));
     }},
    {"GemmDataType::output_element_bytes", "data_type",
     [](Arguments& a) {
       return answer_of(a.get<GemmDataType>("data_type").output_element_bytes());
     }},
    {"GemmDataType::product_scale", "data_type",
     [](Arguments& a) { return answer_of(a.get<GemmDataType>("data_type").product_scale()); }},
    {"GemmDataType::weight_element_bytes", "data_type",
     [](Arguments& a) {
       return answer_of(a.get<GemmDataType>("data_type").weight_element_bytes());
     }},
    {"GemmDataType::weight_scale", "data_type",
     [](Arguments& a) { return answer_of(a.get<GemmDataType>("data_type").weight_scale()); }},
    {"choose_gemm_row_block", "rows, inner_block_dimension, columns, block_dimension, tile_count",
     [](Arguments& a) {
       // Fields are passed by position, in the order rows, inner_block, columns, block, tiles.
       // Swapping two u16 arguments would still compile, so this order must match the called
       // function's parameters.
       const auto s = RowBlockShape::read(a);
       return answer_of(
           compiler::choose_gemm_row_block(s.rows, s.inner_block, s.columns, s.block, s.tiles));
     }},
    {"choose_gemm_row_block_for",
     "rows, inner_block_dimension, columns, block_dimension, tile_count, data_type",
     [](Arguments& a) {
       const auto s = RowBlockShape::read(a);
       return answer_of(compiler::choose_gemm_row_block_for(
           s.rows, s.inner_block, s.columns, s.block, s.tiles, a.get<GemmDataType>("data_type")));
     }},
    {"choose_gemm_row_block_for_max_rows",
     "rows, inner_block_dimension, columns, block_dimension, tile_count, data_type, maximum_rows",
     [](Arguments& a) {
       const auto s = RowBlockShape::read(a);
       const auto data_type = a.get<GemmDataType>("data_type");
       // maximum_rows is read last and passed after data_type.
       return answer_of(compiler::choose_gemm_row_block_for_max_rows(
           s.rows, s.inner_block, s.columns, s.block, s.tiles, data_type,
           a.get<u16>("maximum_rows")));
     }},
    {"choose_gemm_row_block_for_shape",
     "rows, inner_dimension, inner_block_dimension, columns, block_dimension, tile_count, "
     "data_type",
     [](Arguments& a) {
       const auto s = RowBlockShape::read(a);
       // inner_dimension sits outside RowBlockShape and is passed second, between rows and
       // inner_block.
       const auto inner = a.get<u16>("inner_dimension");
       return answer_of(compiler::choose_gemm_row_block_for_shape(
           s.rows, inner, s.inner_block, s.columns, s.block, s.tiles,
           a.get<GemmDataType>("data_type")));
     }},
    {"choose_gemm_row_block_for_shape_max_rows",
     "rows, inner_dimension, inner_block_dimension, columns, block_dimension, tile_count, "
     "data_type, maximum_rows",
     [](Arguments& a) {
       const auto s = RowBlockShape::read(a);
       const auto inner = a.get<u16>("inner_dimension");
       const auto data_type = a.get<GemmDataType>("data_type");
       return answer_of(compiler::choose_gemm_row_block_for_shape_max_rows(
           s.rows, inner, s.inner_block, s.columns, s.block, s.tiles, data_type,
           a.get<u16>("maximum_rows")));
     }},
    {"choose_gemm_row_block_with_inner_jobs",
     "rows, inner_block_dimension, columns, block_dimension, tile_count, data_type, "
     "inner_work_units, maximum_rows",
     [](Arguments& a) {
       const auto s = RowBlockShape::read(a);
       const auto data_type = a.get<GemmDataType>("data_type");
       // inner_work_units is passed between data_type and maximum_rows.
       const auto inner_work_units = a.get<u16>("inner_work_units");
       return answer_of(compiler::choose_gemm_row_block_with_inner_jobs(
           s.rows, s.inner_block, s.columns, s.block, s.tiles, data_type, inner_work_units,
           a.get<u16>("maximum_rows")));
     }},
    {"gemm_row_block_candidates",
     "rows, inner_block_dimension, columns, block_dimension, tile_count",
     [](Arguments& a) {
       const auto s = RowBlockShape::read(a);
       return answer_of(
           compiler::gemm_row_block_candidates(s.rows, s.inner_block, s.columns, s.block, s.tiles));
     }},
    {"gemm_row_block_candidates_for",
     "rows, inner_block_dimension, columns, block_dimension, tile_count, data_type",
     [](Arguments& a) {
       const auto s = RowBlockShape::read(a);
       return answer_of(compiler::gemm_row_block_candidates_for(
           s.rows, s.inner_block, s.columns, s.block, s.tiles, a.get<GemmDataType>("data_type")));
     }},
    {"gemm_row_block_cost_components",
     "rows, target_rows, inner_work_units, columns, block_dimension, tile_count",
     [](Arguments& a) {
       // This entry does not use RowBlockShape: it takes target_rows and inner_work_units in place
       // of inner_block_dimension, so each argument is read by hand.
       const auto rows = a.get<u16>("rows");
       const auto target = a.get<u16>("target_rows");
       const auto inner_work_units = a.get<u16>("inner_work_units");
       const auto columns = a.get<u16>("columns");
       const auto block = a.get<u16>("block_dimension");
       return answer_of(compiler::gemm_row_block_cost_components(
           rows, target, inner_work_units, columns, block, a.get<u16>("tile_count")));
     }},
    {"plan_blocked_gemm", "config",
     [](Arguments& a) {
       // The whole config arrives as one argument, decoded into a BlockedGemmConfig.
       return answer_of(compiler::plan_blocked_gemm(a.get<compiler::BlockedGemmConfig>("config")));
     }},
    {"remap_gemm_tensors", "plan, base",
     [](Arguments& a) {
       // The plan is a mutable local because remap_gemm_tensors edits it in place. The answer
       // carries the function's return value together with the plan as it stands after the edit.
       auto plan = a.get<BlockedGemmPlan>("plan");
       const auto done = compiler::remap_gemm_tensors(plan, a.get<std::uint64_t>("base"));
       return changed(answer_of(done), {{"plan", to_json(plan)}});
     }},
    {"rotate_gemm_plan_tiles", "plan, rotation",
     [](Arguments& a) {
       auto plan = a.get<BlockedGemmPlan>("plan");
       // Follows the same pattern as the remap entry: the rotation is applied to the local plan,
       // which is sent back under the name plan.
       const auto done = compiler::rotate_gemm_plan_tiles(plan, a.get<u16>("rotation"));
       return changed(answer_of(done), {{"plan", to_json(plan)}});
     }},
    {"set_f8_weight_block_scales", "schedule, blocks, scales",
     [](Arguments& a) {
       // Scales are decoded as signed 8-bit values. The blocks and scales are handed over
       // unchanged, and any pairing between them is left to the compiler function.
       auto schedule = a.get<Schedule>("schedule");
       const auto blocks = a.get<std::vector<BlockPlacement>>("blocks");
       const auto scales = a.get<std::vector<std::int8_t>>("scales");
       const auto done = compiler::set_f8_weight_block_scales(schedule, blocks, scales);
       return changed(answer_of(done), {{"schedule", to_json(schedule)}});
     }},
    {"set_f8_weight_block_scales_in_phases", "schedule, phases, blocks, scales",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto phases = a.get<compiler::PhaseRange>("phases");
       const auto blocks = a.get<std::vector<BlockPlacement>>("blocks");
       const auto scales = a.get<std::vector<std::int8_t>>("scales");
       // This call differs from set_f8_weight_block_scales only in the phases argument, which is
       // passed between the schedule and the blocks.
       const auto done =
           compiler::set_f8_weight_block_scales_in_phases(schedule, phases, blocks, scales);
       return changed(answer_of(done), {{"schedule", to_json(schedule)}});
     }},
});

}  // namespace

// CALLS is a namespace-scope constant, so the returned span never dangles.
std::span<const Call> gemm_calls() {
  return CALLS;
}

}  // namespace vesk::driver
