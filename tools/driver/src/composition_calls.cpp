/*
 * Driver calls for building A16 GEMMs, biases and appended GEMM plans onto schedules. Three
 * templates serve the six A16 forms, differing only in their last argument: none, arenas, or an
 * optional memory policy that falls back to `default_memory_policy`. Each reads the schedule into
 * a mutable local, runs the function and sends the schedule back through `changed`. The remaining
 * entries are written inline; the two that return nothing answer with `result(nullptr)` and send
 * back only the argument they pass for writing.
 */
#include <optional>
#include <unordered_set>
#include <vector>

#include "answers.hpp"
#include "vesk/compiler/gemm/a16_gemm.hpp"
#include "vesk/compiler/gemm/appended_gemm.hpp"
#include "vesk/compiler/gemm/bias.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/json/composition.hpp"
#include "vesk/json/gemm.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/row_shard_placement.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;
using json::to_json;
using Arenas = std::vector<MemoryArena>;
using Blocks = std::vector<BlockPlacement>;
using Shards = std::vector<rowwise::RowShardPlacement>;

// The six A16 forms share their argument lists: the receiver schedule, the input, the
// configuration, and the arenas or policy of the longer forms.
template <class Input, auto Function>
Json plain(Arguments& a) {
  // `Input` picks whether the "input" array is read as block placements or row-shard placements;
  // the function is fixed at compile time by the template argument.
  auto schedule = a.get<Schedule>("schedule");
  const auto input = a.get<std::vector<Input>>("input");
  // `config` is read inline; only the schedule is sent back beside the result.
  const auto result = Function(schedule, input, a.get<BlockedGemmConfig>("config"));
  return changed(answer_of(result), {{"schedule", to_json(schedule)}});
}

// Same as `plain` with an "arenas" array read after the configuration and passed last.
template <class Input, auto Function>
Json in_arenas(Arguments& a) {
  auto schedule = a.get<Schedule>("schedule");
  const auto input = a.get<std::vector<Input>>("input");
  const auto config = a.get<BlockedGemmConfig>("config");
  const auto arenas = a.get<Arenas>("arenas");
  const auto result = Function(schedule, input, config, arenas);
  return changed(answer_of(result), {{"schedule", to_json(schedule)}});
}

template <class Input, auto Function>
Json with_policy(Arguments& a) {
  auto schedule = a.get<Schedule>("schedule");
  const auto input = a.get<std::vector<Input>>("input");
  const auto config = a.get<BlockedGemmConfig>("config");
  // A request may leave "memory" out, as the " (optional)" mark in the parameter strings allows;
  // `default_memory_policy()` is evaluated as the argument here even when "memory" is given.
  const auto result =
      Function(schedule, input, config, a.get_or("memory", default_memory_policy()));
  return changed(answer_of(result), {{"schedule", to_json(schedule)}});
}

// Entries are listed alphabetically here, but calls.cpp sorts the merged table by name itself.
const auto CALLS = std::to_array<Call>({
    {"append_bias_f16_c16", "schedule, output, data_base, data_limit",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto output = a.get<Blocks>("output");
       // The data bounds are read inline as 32-bit values; only the schedule returns beside the
       // biases.
       const auto biases = append_bias_f16_c16(schedule, output, a.get<std::uint32_t>("data_base"),
                                               a.get<std::uint32_t>("data_limit"));
       return changed(answer_of(biases), {{"schedule", to_json(schedule)}});
     }},
    {"append_bias_f16_c16_in_arenas", "schedule, output, arenas",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto output = a.get<Blocks>("output");
       const auto arenas = a.get<Arenas>("arenas");
       const auto biases = append_bias_f16_c16_in_arenas(schedule, output, arenas);
       return changed(answer_of(biases), {{"schedule", to_json(schedule)}});
     }},
    {"append_blocked_gemm_f16_with_a16_blocks", "schedule, input, config",
     plain<BlockPlacement, append_blocked_gemm_f16_with_a16_blocks>},
    {"append_blocked_gemm_f16_with_a16_blocks_in_arenas", "schedule, input, config, arenas",
     in_arenas<BlockPlacement, append_blocked_gemm_f16_with_a16_blocks_in_arenas>},
    {"append_blocked_gemm_f16_with_a16_blocks_with_memory_policy",
     "schedule, input, config, memory (optional)",
     with_policy<BlockPlacement, append_blocked_gemm_f16_with_a16_blocks_with_memory_policy>},
    {"append_blocked_gemm_f16_with_a16_input", "schedule, input, config",
     plain<rowwise::RowShardPlacement, append_blocked_gemm_f16_with_a16_input>},
    {"append_blocked_gemm_f16_with_a16_input_in_arenas", "schedule, input, config, arenas",
     in_arenas<rowwise::RowShardPlacement, append_blocked_gemm_f16_with_a16_input_in_arenas>},
    {"append_blocked_gemm_f16_with_a16_input_with_memory_policy",
     "schedule, input, config, memory (optional)",
     with_policy<rowwise::RowShardPlacement,
                 append_blocked_gemm_f16_with_a16_input_with_memory_policy>},
    {"choose_resident_tile_rotation_in_arenas",
     "parent, child_resident, element_bytes, memory (optional)",
     [](Arguments& a) {
       // Nothing is sent back: the parent schedule and child placements are only inputs, so the
       // answer is just `answer_of` of the chosen rotation.
       const auto parent = a.get<Schedule>("parent");
       const auto child = a.get<Blocks>("child_resident");
       const auto element_bytes = a.get<std::uint32_t>("element_bytes");
       return answer_of(choose_resident_tile_rotation_in_arenas(
           parent, child, element_bytes, a.get_or("memory", default_memory_policy())));
     }},
    {"pack_a16_reblock_count", "copy_rows, columns, input_scale",
     [](Arguments& a) {
       const auto copy_rows = a.get<std::uint16_t>("copy_rows");
       const auto columns = a.get<std::uint16_t>("columns");
       // `input_scale` is read as an optional signed 8-bit value and passed to
       // `pack_a16_reblock_count` as it is.
       return answer_of(pack_a16_reblock_count(copy_rows, columns,
                                               a.get<std::optional<std::int8_t>>("input_scale")));
     }},
    {"plan_appended_blocked_gemm_with_memory_policy", "parent, config, memory (optional)",
     [](Arguments& a) {
       const auto parent = a.get<Schedule>("parent");
       const auto config = a.get<BlockedGemmConfig>("config");
       return answer_of(plan_appended_blocked_gemm_with_memory_policy(
           parent, config, a.get_or("memory", default_memory_policy())));
     }},
    {"prepare_appended_gemm_lifetimes", "plan",
     [](Arguments& a) {
       // The function returns nothing, so the answer is {"return": null, "plan": ...} with the
       // plan as `prepare_appended_gemm_lifetimes` left it.
       auto plan = a.get<BlockedGemmPlan>("plan");
       prepare_appended_gemm_lifetimes(plan);
       return changed(result(nullptr), {{"plan", to_json(plan)}});
     }},
    // The set of left tensors is written as a list; repeats count once.
    {"set_appended_gemm_left_start", "allocations, left_tensors, live_from",
     [](Arguments& a) {
       auto allocations = a.get<std::vector<Allocation>>("allocations");
       const auto listed = a.get<std::vector<TensorId>>("left_tensors");
       // The list becomes a set, so [3, 3, 5] passes the tensors {3, 5}; the order of the list
       // does not matter.
       const std::unordered_set<TensorId> left(listed.begin(), listed.end());
       set_appended_gemm_left_start(allocations, left, a.get<std::uint64_t>("live_from"));
       // Sends back every allocation, as `set_appended_gemm_left_start` left them, under
       // "allocations".
       return changed(result(nullptr), {{"allocations", to_json(allocations)}});
     }},
});

}  // namespace

// The span views a namespace-scope array that lives for the whole program.
std::span<const Call> composition_calls() {
  return CALLS;
}

}  // namespace vesk::driver
