// Flash attention inside a transformer layer: Q, K and V arrive as row-sharded FP16 matrices in
// the A16 layout (columns in 16-wide panels of `rows` × 32 bytes), and the output leaves as row
// shards with all heads side by side. The composition moves a stand-alone plan into free SRAM of
// an existing schedule, packs every head's slice of the shards into it, and gathers the outputs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::attention {

// Which plan tensors a pack phase fills, and with which kernel: every task's `query`
// ("attention_pack_query_f16"), every block's `key_tensor` ("attention_pack_key_f16") or
// `value_tensor` ("attention_pack_value_f16").
enum class AttentionPackKind : std::uint8_t { Query, Key, Value };

// As `append_flash_attention_from_a16_qkv_in_arenas` with the one arena
// [config.data_base, config.data_limit).
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key,
    std::span<const rowwise::RowShardPlacement> value, const FlashAttentionConfig& config);

// Plans the attention, relocates its SRAM into what `schedule` leaves free in `arenas` from its
// current phase count on, renumbers its tensors above the schedule's, appends three pack phase
// pairs (Q, then K, then V) and then the plan's own phases. Rows of Q and the output are the
// flattened batch rows b × query length + r, rows of K and V b × sequence length + r.
// Returns the plan with its final tensor ids and addresses; its `schedule` is the plan's own
// before composition, with `peak_sram` empty.
// Requires nothing of the arenas beyond validity: arenas that meet the exchange window
// [0x50000, 0x58000), where packing stages its copies, are rejected.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> query,
    std::span<const rowwise::RowShardPlacement> key,
    std::span<const rowwise::RowShardPlacement> value, const FlashAttentionConfig& config,
    std::span<const MemoryArena> arenas);

// As `append_flash_attention_to_a16_row_shards_in_arenas` with the one arena
// [data_base, data_limit).
Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit);

// Gathers the per-task outputs of a composed plan into one row shard per (batch, query block) on
// tiles 0, 1, 2, …, all heads side by side, in as few exchange passes as the window allows.
// Returns the shards in ascending (batch, query_row_start, query_rows) order. The task outputs
// are kept live until the gather's last phase, so no shard is placed over an output that a
// later pass still sends.
Result<std::vector<rowwise::RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas);

// Moves every task's and block's SRAM into the parent's free space, live from the parent's phase
// count on: scores preferably in the interleaved region [0x80000, 0x88000), the rest in `arenas`,
// largest first (equal sizes in task order, then block order). Rewrites the plan's addresses and
// its `Home` allocations and clears its `peak_sram`.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas);

// Adds `base` to every tensor id of the plan: records, allocations (and alias sources),
// transfers and commands. Fails with "attention tensor ID overflow", leaving the plan partly
// renumbered.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, TensorId base);

// Appends one exchange and one compute phase that copy, for every destination of `kind`, its
// head's columns of the source shards that overlap its rows into it: a remote shard's slice is
// staged in the destination's exchange window, a local one read in place. New alias tensors are
// numbered from `next_tensor`, which is advanced.
Result<void> append_attention_pack_phase(Schedule& schedule, TensorId& next_tensor,
                                         std::span<const rowwise::RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind);

}  // namespace vesk::compiler::attention
