// Blocked GEMMs composed into parent schedules: fed from row shards or A16 blocks that cover the
// rows (now and then with a gap or the wrong width), planned behind a parent under every kind of
// memory policy, followed by the C16 bias add, plus the resident tile rotation and the packed
// reblock words on raw values. Parents hold a few phases and live blocks of their own, outside
// the exchange window where the appends stage. Composing twice gives equal results; when the
// parent was valid and the composition succeeds, the composed schedule validates.
// A full-size input repeats its run and lowers only one time in eight
// (`Input::repeats`).
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "vesk/compiler/gemm/a16_gemm.hpp"
#include "vesk/compiler/gemm/appended_gemm.hpp"
#include "vesk/compiler/gemm/bias.hpp"
#include "vesk/compiler/planning/kernel_arguments.hpp"
#include "vesk/compiler/schedule/composition.hpp"
#include "vesk/fuzz/gemm_input.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/lowering_check.hpp"
#include "vesk/fuzz/row_shard_input.hpp"
#include "vesk/fuzz/soundness.hpp"

namespace {

using namespace vesk::compiler;
using rowwise::RowShardPlacement;
using vesk::fuzz::Input;
using vesk::fuzz::outside_exchange_window;
using vesk::fuzz::require;

// A multiple of `block` (1 to 4 blocks) most of the time, now and then anything up to `limit`.
std::uint16_t dimension(Input& input, std::uint16_t block, std::uint16_t limit) {
  if (block == 0 || input.in<int>(0, 7) == 7) {
    return input.in<std::uint16_t>(0, limit);
  }
  return static_cast<std::uint16_t>(block * input.in<std::uint16_t>(1, 4));
}

// Small GEMMs on a few tiles most of the time; in one input of 64, the full ranges.
BlockedGemmConfig gemm_config(Input& input) {
  const bool full = input.full_size();
  const std::uint16_t most = full ? 2048 : 256;
  BlockedGemmConfig config;
  config.block_dimension = input.pick<std::uint16_t>({64, 32, 128}, 0, full ? 512 : 128);
  config.inner_block_dimension = input.pick<std::uint16_t>({64, 32}, 0, full ? 512 : 128);
  config.row_block_dimension = input.pick<std::uint16_t>({12, 16, 24, 64}, 0, most);
  config.rows = input.pick<std::uint16_t>({24, 12, 30, 48, 64, 128}, 0, most);
  config.inner_dimension = dimension(input, config.inner_block_dimension, 2 * most);
  config.columns = dimension(input, config.block_dimension, 2 * most);
  config.tile_count = input.pick<std::uint16_t>({2, 4, 8, 16, 64}, 0, full ? 1472 : 64);
  const MemoryArena range = input.flag() ? input.data_range() : MemoryArena{0xb0000, 0xe8000};
  config.data_base = range.base;
  config.data_limit = range.limit;
  config.data_type = vesk::fuzz::gemm_data_type(input);
  config.retain_profile_metadata = input.flag();
  return config;
}

// Arenas that keep out of the exchange window (the appends' staging area, which callers must
// leave to them), or anything now and then.
std::vector<MemoryArena> arenas(Input& input) {
  switch (input.in<int>(0, 3)) {
    case 0:
      return {{0xb0000, 0xe8000}};
    case 1:
      return {{0x88000, 0xe8000}, {0x58000, 0x80000}};
    case 2:
      return {{0x6c000, 0x80000}, {0x80000, 0x88000}};
    default: {
      std::vector<MemoryArena> list(input.in<std::size_t>(0, 3));
      for (MemoryArena& arena : list) {
        arena = input.data_range();
        if (arena.base < 0x58000 && arena.limit > 0x50000) {
          arena = {0x58000, std::max<std::uint32_t>(arena.limit, 0x58000)};
        }
      }
      return list;
    }
  }
}

MemoryPolicy memory_policy(Input& input) {
  MemoryPolicy policy;
  switch (input.in<int>(0, 2)) {
    case 0:
      policy = MemoryPolicy::contiguous(0xb0000, 0xe8000);
      break;
    case 1: {
      static constexpr TorvMemoryRegion orders[][3] = {
          {TorvMemoryRegion::OrdinaryHigh, TorvMemoryRegion::OrdinaryLow,
           TorvMemoryRegion::Interleaved},
          {TorvMemoryRegion::OrdinaryLow, TorvMemoryRegion::Interleaved,
           TorvMemoryRegion::OrdinaryHigh},
      };
      const std::uint32_t low_base = input.pick<std::uint32_t>({0x58000, 0x6c000}, 0, 0x80000);
      const std::uint32_t limit = input.pick<std::uint32_t>({0xe8000, 0xc0000}, 0, 0xe8000);
      const auto resident = std::span(orders[input.in<int>(0, 1)]).first(input.in<int>(1, 3));
      const auto transient = std::span(orders[input.in<int>(0, 1)]).first(input.in<int>(1, 3));
      auto torv = MemoryPolicy::torv(low_base, limit, resident, transient);
      policy = torv ? *torv : MemoryPolicy::contiguous(0xb0000, 0xe8000);
      break;
    }
    default:
      policy.resident = arenas(input);
      policy.transient = arenas(input);
      break;
  }
  if (input.in<int>(0, 3) == 3) {
    policy.resident_tile_assignment = ResidentTileAssignment::Fixed;
  }
  return policy;
}

// A parent of `tile_count` tiles with a few compute phases of its own.
Schedule parent_schedule(Input& input, std::uint16_t tile_count) {
  Schedule parent;
  parent.tile_count = input.in<int>(0, 15) == 15 ? input.in<std::uint16_t>(1, 1472) : tile_count;
  if (parent.tile_count == 0) {
    parent.tile_count = 1;
  }
  const std::size_t phases = input.in<std::size_t>(0, 3);
  for (std::size_t phase = 0; phase < phases; ++phase) {
    parent.phases.emplace_back(ComputePhase{.op = phase, .commands = {}});
  }
  return parent;
}

// Blocks of the parent's own that the relocation must step around.
void add_parent_blocks(Input& input, Schedule& parent, TensorId& next_tensor) {
  const std::size_t blocks = input.in<std::size_t>(0, 4);
  for (std::size_t block = 0; block < blocks; ++block) {
    const MemoryArena range = input.data_range();
    const std::uint64_t live_from = input.in<std::uint64_t>(0, parent.phases.size());
    const TileId tile = input.in<TileId>(0, parent.tile_count - 1);
    const std::uint32_t size = input.in<std::uint32_t>(0, range.limit - range.base);
    parent.allocations.push_back(Allocation{
        .tensor = next_tensor++,
        .tile = tile,
        .address = outside_exchange_window(range.base, size),
        .size = size,
        .live_from = live_from,
        .live_until = input.flag() ? live_from + input.in<std::uint64_t>(1, 4) : OPEN_END,
        .kind = AllocationKind::home()});
  }
}

// A16 blocks of `height` rows and `width` columns (all `columns` for row shards) tiling rows ×
// columns, spread over the tiles from `first` on and stacked per tile from one address; now and
// then one is off.
std::vector<BlockPlacement> a16_blocks(Input& input, std::uint16_t rows, std::uint16_t columns,
                                       std::uint16_t tile_count, bool whole_rows,
                                       TensorId& next_tensor) {
  std::vector<BlockPlacement> list;
  const std::uint16_t height = input.pick<std::uint16_t>({16, 12, 24, 64}, 1, 1024);
  const std::uint16_t width =
      whole_rows ? columns : input.pick<std::uint16_t>({64, 32, 16}, 1, 1024);
  if (height == 0 || width == 0 ||
      std::uint64_t{(rows + height - 1u) / height} * ((columns + width - 1u) / width) > 4096) {
    return list;
  }
  const std::uint32_t base =
      input.pick<std::uint32_t>({0x90000, 0x6c000, 0x58000}, 0, 0xe7fff) & ~std::uint32_t{31};
  const TileId first = input.in<TileId>(0, tile_count - 1);
  std::map<TileId, std::uint32_t> cursor;
  for (std::uint32_t row = 0, r = 0; row < rows; row += height, ++r) {
    for (std::uint32_t column = 0, c = 0; column < columns; column += width, ++c) {
      BlockPlacement block{
          .tensor = next_tensor++,
          .tile = static_cast<TileId>((first + list.size()) % tile_count),
          .address = 0,
          .block_row = static_cast<std::uint16_t>(r),
          .block_column = static_cast<std::uint16_t>(c),
          .row_start = static_cast<std::uint16_t>(row),
          .rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, rows - row)),
          .column_start = static_cast<std::uint16_t>(column),
          .columns = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, columns - column))};
      if (input.in<int>(0, 31) == 31) {
        vesk::fuzz::break_layout(input, block);
      }
      const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * 2;
      std::uint32_t& offset = cursor.try_emplace(block.tile, base).first->second;
      block.address = outside_exchange_window(offset, bytes);
      offset = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(block.address + ((bytes + 31) & ~std::uint64_t{31}), 0xffffffe0));
      list.push_back(block);
    }
  }
  return list;
}

void require_valid(const Schedule& parent, const Schedule& composed, const char* what) {
  vesk::fuzz::require_sound_over(parent, composed, what);
}

struct Composition {
  Result<AppendedBlockedGemm> gemm = std::unexpected(CompileError::graph("not composed"));
  Result<std::vector<BlockPlacement>> bias = std::vector<BlockPlacement>{};
  Schedule schedule;

  bool operator==(const Composition&) const = default;
};

// A GEMM fed from row shards (`blocks` false) or A16 blocks, by the plain, arena or policy
// entry point, and now and then its output given a bias.
void a16_composition(Input& input, bool blocks) {
  const BlockedGemmConfig config = gemm_config(input);
  if (vesk::fuzz::too_many_kernels(config)) {
    return;
  }
  Schedule parent = parent_schedule(input, config.tile_count);
  TensorId next_tensor = 0;
  const std::vector<BlockPlacement> block_input = a16_blocks(
      input, config.rows, config.inner_dimension, parent.tile_count, !blocks, next_tensor);
  vesk::fuzz::add_input_allocations(parent, block_input);
  // Row shards are blocks that span every column.
  std::vector<RowShardPlacement> shards;
  for (const BlockPlacement& block : block_input) {
    shards.push_back({.tile = block.tile,
                      .row_start = block.row_start,
                      .rows = block.rows,
                      .columns = block.columns,
                      .tensor = block.tensor,
                      .address = block.address});
  }
  add_parent_blocks(input, parent, next_tensor);
  const int entry = input.in<int>(0, 2);
  const std::vector<MemoryArena> gemm_arenas =
      entry == 1 ? arenas(input) : std::vector<MemoryArena>{};
  // The policy is decoded once; each composition gets its own occupancy cache, since the
  // cache knows a schedule by its address and the two compositions' schedules may share one.
  const MemoryPolicy policy = entry == 2 ? memory_policy(input) : MemoryPolicy{};
  const bool add_bias = input.in<int>(0, 3) == 3;
  const std::vector<MemoryArena> bias_arenas =
      add_bias ? arenas(input) : std::vector<MemoryArena>{};

  const auto compose = [&] {
    Composition result{.schedule = parent};
    MemoryPolicy fresh = policy;
    fresh.allocation_occupancy = {};
    if (blocks) {
      result.gemm =
          entry == 0 ? append_blocked_gemm_f16_with_a16_blocks(result.schedule, block_input, config)
          : entry == 1 ? append_blocked_gemm_f16_with_a16_blocks_in_arenas(
                             result.schedule, block_input, config, gemm_arenas)
                       : append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                             result.schedule, block_input, config, fresh);
    } else {
      result.gemm = entry == 0
                        ? append_blocked_gemm_f16_with_a16_input(result.schedule, shards, config)
                    : entry == 1 ? append_blocked_gemm_f16_with_a16_input_in_arenas(
                                       result.schedule, shards, config, gemm_arenas)
                                 : append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                                       result.schedule, shards, config, fresh);
    }
    if (result.gemm && add_bias) {
      result.bias =
          append_bias_f16_c16_in_arenas(result.schedule, result.gemm->output, bias_arenas);
    }
    return result;
  };
  const Composition composed = compose();
  require(!input.repeats() || composed == compose(), "composing twice gives equal results");
  if (!composed.gemm || !composed.bias) {
    return;
  }
  require_valid(parent, composed.schedule, "a composed GEMM fails validation");
  vesk::fuzz::require_equal_lowering(input, composed.schedule,
                                     "lowering a composed schedule twice gives equal results");
}

// The relocated plan behind a parent, composed as the appends compose it: lifetimes prepared,
// tensors numbered above the parent's, appended, left blocks live from the GEMM's start.
void appended_plan(Input& input) {
  const BlockedGemmConfig config = gemm_config(input);
  if (vesk::fuzz::too_many_kernels(config)) {
    return;
  }
  Schedule parent = parent_schedule(input, config.tile_count);
  TensorId next_tensor = 0;
  add_parent_blocks(input, parent, next_tensor);
  const MemoryPolicy policy = memory_policy(input);

  const auto plan = [&] {
    MemoryPolicy fresh = policy;
    fresh.allocation_occupancy = {};
    return plan_appended_blocked_gemm_with_memory_policy(parent, config, fresh);
  };
  const Result<BlockedGemmPlan> planned = plan();
  require(!input.repeats() || planned == plan(),
          "planning behind a parent twice gives equal results");
  if (!planned) {
    return;
  }
  BlockedGemmPlan child = *planned;
  if (!remap_gemm_tensors(child, next_tensor)) {
    return;
  }
  prepare_appended_gemm_lifetimes(child);
  std::unordered_set<TensorId> left;
  for (const BlockPlacement& block : child.left) {
    left.insert(block.tensor);
  }
  Schedule composed = parent;
  const std::size_t first = composed.allocations.size();
  if (!append_child_schedule(composed, child.schedule)) {
    return;
  }
  set_appended_gemm_left_start(std::span(composed.allocations).subspan(first), left,
                               parent.phases.size());
  // The left blocks are the caller's to fill (the A16 compositions stage them), and nothing in
  // this parent does, so the dataflow is held to the plan alone, where they are given.
  vesk::fuzz::require_sound(planned->schedule, "a GEMM planned behind its parent");
  if (parent.validate_allocations()) {
    if (const auto valid = composed.validate_allocations(); !valid) {
      vesk::fuzz::violated("a GEMM planned behind its parent fails validation: " +
                           valid.error().display());
    }
  }
  vesk::fuzz::require_equal_lowering(input, composed,
                                     "lowering a composed schedule twice gives equal results");
}

// The bias add on the output of a fresh GEMM plan, now and then with one block off.
void bias_on_plan(Input& input) {
  const BlockedGemmConfig config = gemm_config(input);
  if (vesk::fuzz::too_many_kernels(config)) {
    return;
  }
  const Result<BlockedGemmPlan> planned = plan_blocked_gemm(config);
  if (!planned) {
    return;
  }
  std::vector<BlockPlacement> output = planned->output;
  const bool block_off = !output.empty() && input.in<int>(0, 7) == 7;
  if (block_off) {
    BlockPlacement& block = output[input.in<std::size_t>(0, output.size() - 1)];
    switch (input.in<int>(0, 2)) {
      case 0:
        block.tile = input.any<TileId>();
        break;
      case 1:
        block.columns = input.any<std::uint16_t>();
        break;
      default:
        block.block_column = input.any<std::uint16_t>();
        break;
    }
  }
  const bool plain = input.flag();
  const std::vector<MemoryArena> list = arenas(input);
  const auto add = [&] {
    Schedule schedule = planned->schedule;
    auto biases =
        plain ? append_bias_f16_c16(schedule, output, list.empty() ? 0xb0000 : list.front().base,
                                    list.empty() ? 0xe8000 : list.front().limit)
              : append_bias_f16_c16_in_arenas(schedule, output, list);
    return std::pair(std::move(biases), std::move(schedule));
  };
  const auto added = add();
  require(!input.repeats() || added == add(), "adding a bias twice gives equal results");
  if (added.first && !block_off) {
    require_valid(planned->schedule, added.second, "a bias add fails validation");
  } else if (added.first && planned->schedule.validate_allocations()) {
    // A block moved off its tile names a tensor that is not there, which the bias add does not
    // look for: its reads find nothing, so only the allocations are held to account.
    if (const auto valid = added.second.validate_allocations(); !valid) {
      vesk::fuzz::violated("a bias add fails validation: " + valid.error().display());
    }
  }
}

// The rotation on a parent of random resident data and a child of random blocks.
void rotation(Input& input) {
  Schedule parent = parent_schedule(input, input.pick<std::uint16_t>({4, 16}, 0, 1472));
  TensorId next_tensor = 0;
  add_parent_blocks(input, parent, next_tensor);
  std::vector<BlockPlacement> child(input.in<std::size_t>(0, 16));
  for (BlockPlacement& block : child) {
    block.tile = input.in<TileId>(0, parent.tile_count + 2);
    block.rows = input.pick<std::uint16_t>({1, 12, 64}, 0, 0xffff);
    block.columns = input.pick<std::uint16_t>({32, 64}, 0, 0xffff);
  }
  const std::uint32_t element_bytes = input.pick<std::uint32_t>({1, 2, 4}, 0, 0xffffffff);
  const MemoryPolicy policy = memory_policy(input);
  const std::uint16_t chosen =
      choose_resident_tile_rotation_in_arenas(parent, child, element_bytes, policy);
  MemoryPolicy fresh = policy;
  fresh.allocation_occupancy = {};
  require(chosen == choose_resident_tile_rotation_in_arenas(parent, child, element_bytes, fresh),
          "choosing a rotation twice gives equal results");
  require(parent.tile_count == 0 ? chosen == 0 : chosen < parent.tile_count,
          "a rotation stays below the tile count");
}

void packing(Input& input) {
  const auto first = input.any<std::uint16_t>();
  const auto second = input.any<std::uint16_t>();
  const auto pair = pack_reblock_row_pair(first, second);
  require(pair.has_value() == (first < REBLOCK_ROW_LIMIT && second < REBLOCK_ROW_LIMIT),
          "a row pair packs exactly when both values are below the limit");
  require(!pair || *pair == (first | std::uint32_t{second} << 10), "a packed row pair");
  const std::optional<std::int8_t> scale =
      input.flag() ? std::optional(input.any<std::int8_t>()) : std::nullopt;
  const auto columns = input.any<std::uint16_t>();
  const std::uint32_t group = scale ? 32 : 16;
  const auto count = pack_a16_reblock_count(first, columns, scale);
  require(count.has_value() == (first < REBLOCK_ROW_LIMIT && columns != 0 && columns % group == 0),
          "a reblock count packs exactly when its rows and columns are supported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  switch (input.in<int>(0, 7)) {
    case 0:
    case 1:
      a16_composition(input, false);
      break;
    case 2:
    case 3:
      a16_composition(input, true);
      break;
    case 4:
      appended_plan(input);
      break;
    case 5:
      bias_on_plan(input);
      break;
    case 6:
      rotation(input);
      break;
    default:
      packing(input);
      break;
  }
  return 0;
}
