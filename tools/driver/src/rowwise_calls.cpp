/*
 * Registers the row-wise planner entry points as named driver calls, each with a text list of its
 * arguments and a handler that reads typed arguments from `Arguments`. Most handlers copy the
 * "schedule" argument into a local, let the planner append to it, and return the planner's answer
 * together with the updated schedule through `appended`. A few planning helpers take no schedule
 * and return only `answer_of` their result. `rowwise_calls` exposes the whole table.
 */
#include <vector>

#include "answers.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"
#include "vesk/json/gemm.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/rowwise.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;
using namespace compiler::rowwise;
using json::to_json;
using Arenas = std::vector<MemoryArena>;
using Blocks = std::vector<BlockPlacement>;
using Shards = std::vector<RowShardPlacement>;
using Tensors = std::vector<TensorId>;

// The answer of a planner that appended to `schedule`.
template <class T>
Json appended(const T& value, const Schedule& schedule) {
  // Reports the schedule after the planner has appended to it, because `value` alone does not show
  // what the planner added. The JSON goes under the key "schedule", the same name the caller used
  // to pass it in.
  return changed(answer_of(value), {{"schedule", to_json(schedule)}});
}

// Each entry holds the call name, the argument list shown to users (optional arguments are marked
// in brackets), and the handler. The table lives at namespace scope, so the span returned below
// stays valid for the whole program.
const auto CALLS = std::to_array<Call>({
    {"append_add_affine_layer_norm_f16_with_memory_policy",
     "schedule, residual, right, config, memory (optional)",
     [](Arguments& a) {
       // The schedule is a mutable copy. The planner appends to this copy, and `appended` reports
       // the copy, not the caller's input.
       auto schedule = a.get<Schedule>("schedule");
       const auto residual = a.get<Shards>("residual");
       const auto right = a.get<Shards>("right");
       const auto done = append_add_affine_layer_norm_f16_with_memory_policy(
           schedule, residual, right, a.get<AppendAffineLayerNormConfig>("config"),
           a.get_or("memory", default_memory_policy()));
       // The answer carries both the planner's result and the schedule it extended.
       return appended(done, schedule);
     }},
    {"append_add_f16_row_shards_in_place", "schedule, destination, source",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto destination = a.get<Shards>("destination");
       const auto source = a.get<Shards>("source");
       // The planner adds source shards into the destination shards in place, so only the schedule
       // is reported back and not the shards.
       return appended(append_add_f16_row_shards_in_place(schedule, destination, source), schedule);
     }},
    {"append_affine_layer_norm_f16", "schedule, input, config",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto input = a.get<Shards>("input");
       const auto done = append_affine_layer_norm_f16(schedule, input,
                                                      a.get<AppendAffineLayerNormConfig>("config"));
       return appended(done, schedule);
     }},
    {"append_affine_layer_norm_f16_in_arenas", "schedule, input, config, affine_arenas",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto input = a.get<Shards>("input");
       // The arenas are read under the name "affine_arenas", not "arenas" as in the c16 calls
       // below.
       const auto arenas = a.get<Arenas>("affine_arenas");
       const auto done = append_affine_layer_norm_f16_in_arenas(
           schedule, input, a.get<AppendAffineLayerNormConfig>("config"), arenas);
       return appended(done, schedule);
     }},
    {"append_affine_layer_norm_f16_with_memory_policy",
     "schedule, input, config, memory (optional)",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto input = a.get<Shards>("input");
       const auto done = append_affine_layer_norm_f16_with_memory_policy(
           schedule, input, a.get<AppendAffineLayerNormConfig>("config"),
           a.get_or("memory", default_memory_policy()));
       return appended(done, schedule);
     }},
    {"append_c16_to_a16_blocks_gelu_f16", "schedule, source, data_base, data_limit",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto source = a.get<Blocks>("source");
       const auto done = append_c16_to_a16_blocks_gelu_f16(
           schedule, source, a.get<std::uint32_t>("data_base"), a.get<std::uint32_t>("data_limit"));
       return appended(done, schedule);
     }},
    {"append_c16_to_a16_blocks_gelu_f16_in_arenas", "schedule, source, arenas",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto source = a.get<Blocks>("source");
       const auto arenas = a.get<Arenas>("arenas");
       return appended(append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, arenas),
                       schedule);
     }},
    {"append_c16_to_a16_row_shards_reblocked_in_arenas",
     "schedule, source, columns, row_block_dimension, arenas",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto source = a.get<Blocks>("source");
       const auto arenas = a.get<Arenas>("arenas");
       // Columns and the row block dimension are read as 16-bit values, so JSON numbers must fit
       // in that range.
       const auto done = append_c16_to_a16_row_shards_reblocked_in_arenas(
           schedule, source, a.get<std::uint16_t>("columns"),
           a.get<std::uint16_t>("row_block_dimension"), arenas);
       return appended(done, schedule);
     }},
    {"end_tensor_lifetimes", "schedule, tensors",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto tensors = a.get<Tensors>("tensors");
       // Tensor lifetimes are closed by appending to the schedule, so the schedule is reported
       // back like the planners above.
       return appended(end_tensor_lifetimes(schedule, tensors), schedule);
     }},
    {"make_tensors_resident", "schedule, tensors",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto tensors = a.get<Tensors>("tensors");
       return appended(make_tensors_resident(schedule, tensors), schedule);
     }},
    {"make_tensors_resident_since", "schedule, allocation_start, tensors",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       // The allocation start is a 64-bit value, the same width the summary uses for phase
       // indices.
       const auto start = a.get<std::uint64_t>("allocation_start");
       const auto tensors = a.get<Tensors>("tensors");
       return appended(make_tensors_resident_since(schedule, start, tensors), schedule);
     }},
    {"pack_reblock_row_pair", "first, second",
     [](Arguments& a) {
       // This call takes no schedule and changes nothing, so it returns the plain answer and not
       // `appended`.
       return answer_of(
           pack_reblock_row_pair(a.get<std::uint16_t>("first"), a.get<std::uint16_t>("second")));
     }},
    {"pack_c16_reblock_count", "copy_rows, panels",
     [](Arguments& a) {
       // Only `compiler` and `compiler::rowwise` are imported, so `planning` helpers need their
       // namespace spelled out.
       return answer_of(planning::pack_c16_reblock_count(a.get<std::uint16_t>("copy_rows"),
                                                         a.get<std::uint32_t>("panels")));
     }},
    {"worker_split", "units",
     [](Arguments& a) { return answer_of(planning::worker_split(a.get<std::uint32_t>("units"))); }},
    {"worker_split_rows", "rows, groups",
     [](Arguments& a) {
       return answer_of(planning::worker_split_rows(a.get<std::uint16_t>("rows"),
                                                    a.get<std::uint32_t>("groups")));
     }},
    {"plan_affine_layer_norm_f16", "config",
     [](Arguments& a) {
       // This only plans the layer norm and appends nothing. Its config type is
       // `AffineLayerNormConfig`, not the `AppendAffineLayerNormConfig` used by the append calls.
       return answer_of(plan_affine_layer_norm_f16(a.get<AffineLayerNormConfig>("config")));
     }},
});

}  // namespace

// Returns a view over the static table; no copy is made.
std::span<const Call> rowwise_calls() {
  return CALLS;
}

}  // namespace vesk::driver
