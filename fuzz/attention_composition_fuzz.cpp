// Flash attention composed on row-sharded Q, K and V inside a random parent schedule, and its
// output gathered back into row shards: parents with a few phases and live blocks of their own,
// shards that cover the flattened rows (now and then with a gap or the wrong width), one arena
// or several. Composing twice gives equal plans, shards and schedules; when the parent was valid
// and both steps succeed, the composed schedule validates, except for head widths that are not a
// multiple of 16, whose slices are kept reaching past the shard.
// A full-size input repeats its run and lowers only one time in eight
// (`Input::repeats`).
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/fuzz/attention_input.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/lowering_check.hpp"
#include "vesk/fuzz/row_shard_input.hpp"
#include "vesk/fuzz/soundness.hpp"

namespace {

using namespace vesk::compiler;
using namespace vesk::compiler::attention;
using rowwise::RowShardPlacement;
using vesk::fuzz::add_input_allocations;
using vesk::fuzz::require;
using vesk::fuzz::shards;

std::vector<MemoryArena> arenas(vesk::fuzz::Input& input) {
  switch (input.in<int>(0, 3)) {
    case 0:
      return {{0x6c000, 0x80000}, {0x80000, 0x88000}};
    case 1:
      return {{0xa0000, 0xe8000}};
    case 2:
      return {{0x88000, 0xe8000}, {0x58000, 0x80000}};
    default: {
      std::vector<MemoryArena> list(input.in<std::size_t>(0, 3));
      for (MemoryArena& arena : list) {
        arena = input.data_range();
      }
      return list;
    }
  }
}

struct Composition {
  Result<FlashAttentionPlan> plan;
  Result<std::vector<RowShardPlacement>> output = std::vector<RowShardPlacement>{};
  Schedule schedule;

  bool operator==(const Composition&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  const bool full = input.full_size();
  const FlashAttentionConfig config = vesk::fuzz::attention_config(input, full);
  if (!vesk::fuzz::within_work_bound(config, full)) {
    return 0;
  }

  Schedule parent;
  parent.tile_count =
      input.in<int>(0, 15) == 15 ? input.in<std::uint16_t>(1, full ? 1472 : 64) : config.tile_count;
  if (parent.tile_count == 0) {
    parent.tile_count = 1;
  }
  const std::size_t phases = input.in<std::size_t>(0, 3);
  for (std::size_t phase = 0; phase < phases; ++phase) {
    parent.phases.emplace_back(ComputePhase{.op = phase, .commands = {}});
  }
  TensorId next_tensor = 0;
  const std::uint32_t query_rows =
      std::uint32_t{config.batch_size} *
      (config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length);
  const std::uint32_t key_rows = std::uint32_t{config.batch_size} * config.sequence_length;
  const std::vector<RowShardPlacement> query =
      shards(input, query_rows, config.hidden_size, parent.tile_count, next_tensor);
  const bool shared = input.flag();
  const std::vector<RowShardPlacement> key =
      shared && query_rows == key_rows
          ? query
          : shards(input, key_rows, config.hidden_size, parent.tile_count, next_tensor);
  const std::vector<RowShardPlacement> value =
      shared ? key : shards(input, key_rows, config.hidden_size, parent.tile_count, next_tensor);
  add_input_allocations(parent, query);
  if (key != query) {
    add_input_allocations(parent, key);
  }
  if (value != key && value != query) {
    add_input_allocations(parent, value);
  }
  // Blocks of the parent's own that the relocation must step around.
  const std::size_t blocks = input.in<std::size_t>(0, 6);
  for (std::size_t block = 0; block < blocks; ++block) {
    const MemoryArena range = input.data_range();
    const std::uint64_t live_from = input.in<std::uint64_t>(0, phases);
    const TileId tile = input.in<TileId>(0, parent.tile_count - 1);
    const std::uint32_t size = input.in<std::uint32_t>(0, range.limit - range.base);
    parent.allocations.push_back(Allocation{
        .tensor = next_tensor++,
        .tile = tile,
        .address = vesk::fuzz::outside_exchange_window(range.base, size),
        .size = size,
        .live_from = live_from,
        .live_until = input.flag() ? OPEN_END : live_from + input.in<std::uint64_t>(1, 4),
        .kind = AllocationKind::home()});
  }
  const bool in_arenas = input.flag();
  const std::vector<MemoryArena> plan_arenas =
      in_arenas ? arenas(input) : std::vector<MemoryArena>{};
  const bool gather_in_arenas = input.flag();
  const std::vector<MemoryArena> gather_arenas =
      gather_in_arenas ? arenas(input) : std::vector<MemoryArena>{{0xc0000, 0xe8000}};

  const auto compose = [&] {
    Composition result{.plan = std::unexpected(CompileError::graph("not composed")),
                       .schedule = parent};
    result.plan =
        in_arenas ? append_flash_attention_from_a16_qkv_in_arenas(result.schedule, query, key,
                                                                  value, config, plan_arenas)
                  : append_flash_attention_from_a16_qkv(result.schedule, query, key, value, config);
    if (result.plan) {
      result.output = gather_in_arenas ? append_flash_attention_to_a16_row_shards_in_arenas(
                                             result.schedule, *result.plan, gather_arenas)
                                       : append_flash_attention_to_a16_row_shards(
                                             result.schedule, *result.plan, gather_arenas[0].base,
                                             gather_arenas[0].limit);
    }
    return result;
  };
  const Composition composed = compose();
  require(!input.repeats() || composed == compose(), "composing twice gives equal results");
  if (!composed.plan || !composed.output || !vesk::fuzz::is_sound(parent)) {
    return 0;
  }
  if (composed.plan->head_dimension % 16 == 0) {
    vesk::fuzz::require_sound(composed.schedule, "a composed attention");
  }
  vesk::fuzz::require_equal_lowering(input, composed.schedule,
                                     "lowering a composed schedule twice gives equal results");
  return 0;
}
