/*
 * Exposes the attention compiler's functions as named driver calls, each entry pairing a name and
 * its comma-separated parameter list with a lambda that reads every argument from `Arguments` by
 * name and type, runs the function and forms the answer. Arguments that the function receives for
 * writing are read into non-const locals and sent back through `changed`, which on success puts
 * each one beside the return value as it stands after the call. Calls that report nothing back
 * pass their result straight to `answer_of`. `attention_calls` hands the table to calls.cpp, which
 * merges it with the other areas and sorts it by name.
 */
#include <string>
#include <vector>

#include "answers.hpp"
#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/json/attention.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using namespace compiler;
using namespace compiler::attention;
using json::to_json;
using Arenas = std::vector<MemoryArena>;
using Shards = std::vector<rowwise::RowShardPlacement>;

// The second string of each entry is split on ", " by `parameter_names`, and `describe` orders the
// noted arguments by it, so a name that the lambda reads but the string lacks is printed after the
// listed ones.
const auto CALLS = std::to_array<Call>({
    {"attention::allocate", "cursor, size, alignment",
     [](Arguments& a) {
       // `cursor` is a mutable local because it is sent back under "cursor" after `allocate` has
       // run, so the caller gets both the address and the cursor as it stands afterwards.
       auto cursor = a.get<std::uint32_t>("cursor");
       const auto address =
           allocate(cursor, a.get<std::uint32_t>("size"), a.get<std::uint32_t>("alignment"));
       // If `address` holds an error, `changed` returns that failure as it is and the cursor is
       // not sent back.
       return changed(answer_of(address), {{"cursor", to_json(cursor)}});
     }},
    {"attention::append_attention_pack_phase", "schedule, next_tensor, source, plan, kind",
     [](Arguments& a) {
       // Both the schedule and the tensor counter are mutable here and both are sent back, so a
       // client can pass the returned `next_tensor` to its next call.
       auto schedule = a.get<Schedule>("schedule");
       auto next_tensor = a.get<TensorId>("next_tensor");
       const auto source = a.get<Shards>("source");
       const auto plan = a.get<FlashAttentionPlan>("plan");
       // `kind` is read inside the call expression; the order in which arguments are read does not
       // change the description, because `in_parameter_order` re-sorts them by the parameter
       // string.
       const auto packed = append_attention_pack_phase(schedule, next_tensor, source, plan,
                                                       a.get<AttentionPackKind>("kind"));
       return changed(answer_of(packed),
                      {{"schedule", to_json(schedule)}, {"next_tensor", to_json(next_tensor)}});
     }},
    {"attention::append_flash_attention_from_a16_qkv", "schedule, query, key, value, config",
     [](Arguments& a) {
       // Query, key and value shards are only inputs and stay const; only the schedule is sent
       // back.
       auto schedule = a.get<Schedule>("schedule");
       const auto query = a.get<Shards>("query");
       const auto key = a.get<Shards>("key");
       const auto value = a.get<Shards>("value");
       const auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value,
                                                             a.get<FlashAttentionConfig>("config"));
       return changed(answer_of(plan), {{"schedule", to_json(schedule)}});
     }},
    {"attention::append_flash_attention_from_a16_qkv_in_arenas",
     "schedule, query, key, value, config, arenas",
     [](Arguments& a) {
       // The arenas form reads the same arguments as the plain one plus `arenas`, and sends back
       // only the schedule.
       auto schedule = a.get<Schedule>("schedule");
       const auto query = a.get<Shards>("query");
       const auto key = a.get<Shards>("key");
       const auto value = a.get<Shards>("value");
       const auto config = a.get<FlashAttentionConfig>("config");
       const auto arenas = a.get<Arenas>("arenas");
       const auto plan = append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value,
                                                                       config, arenas);
       return changed(answer_of(plan), {{"schedule", to_json(schedule)}});
     }},
    {"attention::append_flash_attention_to_a16_row_shards", "schedule, plan, data_base, data_limit",
     [](Arguments& a) {
       // The two data bounds are read as 32-bit values inline; only the schedule comes back beside
       // the shards.
       auto schedule = a.get<Schedule>("schedule");
       const auto plan = a.get<FlashAttentionPlan>("plan");
       const auto shards = append_flash_attention_to_a16_row_shards(
           schedule, plan, a.get<std::uint32_t>("data_base"), a.get<std::uint32_t>("data_limit"));
       return changed(answer_of(shards), {{"schedule", to_json(schedule)}});
     }},
    {"attention::append_flash_attention_to_a16_row_shards_in_arenas", "schedule, plan, arenas",
     [](Arguments& a) {
       auto schedule = a.get<Schedule>("schedule");
       const auto plan = a.get<FlashAttentionPlan>("plan");
       const auto arenas = a.get<Arenas>("arenas");
       const auto shards =
           append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, arenas);
       return changed(answer_of(shards), {{"schedule", to_json(schedule)}});
     }},
    {"attention::attention_scratch_bytes", "query_rows, key_block_columns, padded_head_dimension",
     [](Arguments& a) {
       // Each size helper from here on changes none of its arguments, so its answer is just
       // `answer_of` of the returned value.
       return answer_of(attention_scratch_bytes(a.get<std::uint64_t>("query_rows"),
                                                a.get<std::uint64_t>("key_block_columns"),
                                                a.get<std::uint64_t>("padded_head_dimension")));
     }},
    {"attention::balanced_partition", "total, parts, index",
     [](Arguments& a) {
       // Reads three 32-bit integers and answers with whatever `balanced_partition` returns for
       // them.
       return answer_of(balanced_partition(a.get<std::uint32_t>("total"),
                                           a.get<std::uint32_t>("parts"),
                                           a.get<std::uint32_t>("index")));
     }},
    {"attention::fresh_tensor", "next",
     [](Arguments& a) {
       // `next` is sent back as it stands after `fresh_tensor`, so tensor ids can be chained
       // through successive requests.
       auto next = a.get<TensorId>("next");
       const auto tensor = fresh_tensor(next);
       return changed(answer_of(tensor), {{"next", to_json(next)}});
     }},
    {"attention::home", "tensor, tile, address, size, live_from, live_until",
     [](Arguments& a) {
       // Builds its answer from six scalar arguments alone; no schedule is read or returned.
       return answer_of(home(a.get<TensorId>("tensor"), a.get<TileId>("tile"),
                             a.get<std::uint32_t>("address"), a.get<std::uint32_t>("size"),
                             a.get<std::uint64_t>("live_from"),
                             a.get<std::uint64_t>("live_until")));
     }},
    {"attention::key_block_schedule_cost", "sequence_length, rows, padded_dimension",
     [](Arguments& a) {
       // `sequence_length` and `rows` are read as 16-bit values and `padded_dimension` as a 32-bit
       // one, matching the parameter types the call passes them to.
       return answer_of(key_block_schedule_cost(a.get<std::uint16_t>("sequence_length"),
                                                a.get<std::uint16_t>("rows"),
                                                a.get<std::uint32_t>("padded_dimension")));
     }},
    {"attention::key_value_block_bytes", "rows, padded_dimension",
     [](Arguments& a) {
       return answer_of(key_value_block_bytes(a.get<std::uint64_t>("rows"),
                                              a.get<std::uint64_t>("padded_dimension")));
     }},
    {"attention::matrix_storage_bytes", "storage_rows, padded_dimension",
     [](Arguments& a) {
       return answer_of(matrix_storage_bytes(a.get<std::uint64_t>("storage_rows"),
                                             a.get<std::uint64_t>("padded_dimension")));
     }},
    {"attention::plan_flash_attention", "config",
     [](Arguments& a) {
       return answer_of(plan_flash_attention(a.get<FlashAttentionConfig>("config")));
     }},
    {"attention::relocate_appended_attention", "parent, plan, arenas",
     [](Arguments& a) {
       // `parent` is const and not sent back; only the plan that `relocate_appended_attention`
       // receives for writing returns beside the result.
       const auto parent = a.get<Schedule>("parent");
       auto plan = a.get<FlashAttentionPlan>("plan");
       const auto arenas = a.get<Arenas>("arenas");
       const auto relocated = relocate_appended_attention(parent, plan, arenas);
       return changed(answer_of(relocated), {{"plan", to_json(plan)}});
     }},
    {"attention::remap_attention_tensors", "plan, base",
     [](Arguments& a) {
       // The plan is mutable and sent back after `remap_attention_tensors` has run with the given
       // base tensor id.
       auto plan = a.get<FlashAttentionPlan>("plan");
       const auto remapped = remap_attention_tensors(plan, a.get<TensorId>("base"));
       return changed(answer_of(remapped), {{"plan", to_json(plan)}});
     }},
    {"attention::select_key_block_rows", "sequence_length, maximum_rows, padded_dimension",
     [](Arguments& a) {
       return answer_of(select_key_block_rows(a.get<std::uint16_t>("sequence_length"),
                                              a.get<std::uint16_t>("maximum_rows"),
                                              a.get<std::uint32_t>("padded_dimension")));
     }},
    {"attention::select_query_block_rows", "sequence_length, head_count, tile_count, worker_count",
     [](Arguments& a) {
       // `head_count` is read as a 64-bit value while the other three counts are 16-bit.
       return answer_of(select_query_block_rows(
           a.get<std::uint16_t>("sequence_length"), a.get<std::uint64_t>("head_count"),
           a.get<std::uint16_t>("tile_count"), a.get<std::uint16_t>("worker_count")));
     }},
    {"attention::task_metadata", "task, block, config, head_dimension, label",
     [](Arguments& a) {
       // The first four arguments are bound to locals and `label` is read inline as the fifth.
       const auto task = a.get<AttentionTaskPlacement>("task");
       const auto block = a.get<AttentionKeyValuePlacement>("block");
       const auto config = a.get<FlashAttentionConfig>("config");
       const auto head_dimension = a.get<std::uint16_t>("head_dimension");
       return answer_of(
           task_metadata(task, block, config, head_dimension, a.get<std::string>("label")));
     }},
    {"attention::validate", "config",
     [](Arguments& a) { return answer_of(validate(a.get<FlashAttentionConfig>("config"))); }},
});

}  // namespace

// The span views a namespace-scope array, so it stays valid for the whole run of the program.
std::span<const Call> attention_calls() {
  return CALLS;
}

}  // namespace vesk::driver
