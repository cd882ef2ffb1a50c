// The row-wise planners on random parents: the stand-alone affine layer norm, its append forms
// on row shards of a parent with blocks of its own, the in-place residual add, the fused
// residual layer norm, and the C16 GeLU and reblocking on the output blocks of a planned GEMM.
// Appending twice to equal parents gives equal results and schedules; when the parent was valid
// and the append succeeds, the schedule validates.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/row_shard_input.hpp"
#include "vesk/fuzz/soundness.hpp"

namespace {

using namespace vesk::compiler;
using namespace vesk::compiler::rowwise;
using vesk::fuzz::require;

void validate(const Schedule& schedule, const std::string& what) {
  vesk::fuzz::require_sound(schedule, what);
}

// Runs `append` on two copies of `parent`; both answers and schedules must be equal, and a
// success on a valid parent must validate.
template <class Append>
void append_twice(const Schedule& parent, Append append, const std::string& what) {
  Schedule first = parent;
  Schedule second = parent;
  const auto answer = append(first);
  require(answer == append(second) && first == second,
          what + ": appending twice gives equal results");
  if (answer && vesk::fuzz::is_sound(parent)) {
    validate(first, what);
  }
}

std::uint16_t columns(vesk::fuzz::Input& input, bool full) {
  return input.pick<std::uint16_t>({64, 256, 768, 1024}, 0, full ? 4096 : 1024);
}

AppendAffineLayerNormConfig append_config(vesk::fuzz::Input& input) {
  const MemoryArena range = input.flag() ? MemoryArena{0xa0000, 0xe8000} : input.data_range();
  return {.data_base = range.base,
          .data_limit = range.limit,
          .epsilon_bits = input.pick<std::uint32_t>({0x358637bd}, 0, 0xffffffff)};
}

void plan_layer_norm(vesk::fuzz::Input& input) {
  // Small layers but for one fresh input in 64, which may span the board.
  const bool full = input.full_size();
  const MemoryArena range = input.flag() ? MemoryArena{0xa0000, 0xe8000} : input.data_range();
  const AffineLayerNormConfig config{
      .rows = full ? input.pick<std::uint16_t>({24, 97, 128, 1458}, 0, 4096)
                   : input.pick<std::uint16_t>({24, 97, 128}, 0, 256),
      .columns = columns(input, full),
      .row_block_dimension = input.pick<std::uint16_t>({1, 12, 24, 64}, 0, full ? 4096 : 256),
      .tile_count = full ? input.pick<std::uint16_t>({16, 64, 1472}, 0, 1472)
                         : input.pick<std::uint16_t>({4, 16, 64}, 0, 64),
      .data_base = range.base,
      .data_limit = range.limit,
      .epsilon_bits = input.pick<std::uint32_t>({0x358637bd}, 0, 0xffffffff)};
  const auto planned = plan_affine_layer_norm_f16(config);
  require(planned == plan_affine_layer_norm_f16(config), "planning twice gives equal results");
  if (planned) {
    validate(planned->schedule, "a layer-norm plan");
  }
}

// A parent holding row shards of `rows` × `width`, and a few live blocks of its own.
Schedule parent_with_blocks(vesk::fuzz::Input& input, std::uint16_t tile_count,
                            TensorId& next_tensor) {
  Schedule parent;
  parent.tile_count = tile_count;
  const std::size_t phases = input.in<std::size_t>(0, 3);
  for (std::size_t phase = 0; phase < phases; ++phase) {
    parent.phases.emplace_back(ComputePhase{.op = phase, .commands = {}});
  }
  const std::size_t blocks = input.in<std::size_t>(0, 4);
  for (std::size_t block = 0; block < blocks; ++block) {
    const MemoryArena range = input.data_range();
    const std::uint64_t live_from = input.in<std::uint64_t>(0, phases);
    const TileId tile = input.in<TileId>(0, tile_count - 1);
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
  return parent;
}

void append_on_shards(vesk::fuzz::Input& input, int mode) {
  // Small parents but for one fresh input in 64, which may span the board.
  const bool full = input.full_size();
  const std::uint16_t tile_count = input.pick<std::uint16_t>({4, 16, 64}, 1, full ? 1472 : 64);
  const std::uint32_t rows = input.pick<std::uint32_t>({24, 97, 128}, 0, full ? 2048 : 256);
  const std::uint16_t width = columns(input, full);
  TensorId next_tensor = 0;
  Schedule parent = parent_with_blocks(input, tile_count, next_tensor);
  const auto left = vesk::fuzz::shards(input, rows, width, tile_count, next_tensor);
  vesk::fuzz::add_input_allocations(parent, left);
  const AppendAffineLayerNormConfig config = append_config(input);
  const MemoryPolicy policy = MemoryPolicy::contiguous(config.data_base, config.data_limit);
  switch (mode) {
    case 1:
      append_twice(
          parent,
          [&](Schedule& schedule) { return append_affine_layer_norm_f16(schedule, left, config); },
          "an appended layer norm");
      break;
    case 2: {
      const std::vector<MemoryArena> arenas{input.data_range()};
      append_twice(
          parent,
          [&](Schedule& schedule) {
            return append_affine_layer_norm_f16_in_arenas(schedule, left, config, arenas);
          },
          "a layer norm appended in arenas");
      break;
    }
    default: {
      // A second set of shards over the same rows, on other tiles or the same ones.
      const auto right = vesk::fuzz::shards(input, rows, width, tile_count, next_tensor);
      vesk::fuzz::add_input_allocations(parent, right);
      if (mode == 3) {
        append_twice(
            parent,
            [&](Schedule& schedule) {
              return append_add_f16_row_shards_in_place(schedule, left, right);
            },
            "a residual add");
      } else {
        append_twice(
            parent,
            [&](Schedule& schedule) {
              return append_add_affine_layer_norm_f16_with_memory_policy(schedule, left, right,
                                                                         config, policy);
            },
            "a fused residual layer norm");
      }
      break;
    }
  }
}

void append_on_gemm(vesk::fuzz::Input& input) {
  BlockedGemmConfig config{.rows = input.pick<std::uint16_t>({24, 64, 96}, 1, 512),
                           .inner_dimension = 64,
                           .columns = static_cast<std::uint16_t>(64 * input.in<int>(1, 4)),
                           .block_dimension = input.pick<std::uint16_t>({32, 64}, 16, 64),
                           .inner_block_dimension = 64,
                           .row_block_dimension = input.pick<std::uint16_t>({12, 24, 32}, 1, 512),
                           .tile_count = input.pick<std::uint16_t>({16, 64}, 2, 256),
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = GemmDataType::f16(),
                           .retain_profile_metadata = false};
  const auto gemm = plan_blocked_gemm(config);
  if (!gemm) {
    return;
  }
  if (input.flag()) {
    const MemoryArena range = input.data_range();
    append_twice(
        gemm->schedule,
        [&](Schedule& schedule) {
          return append_c16_to_a16_blocks_gelu_f16(schedule, gemm->output, range.base, range.limit);
        },
        "a C16 GeLU");
  } else {
    const std::vector<MemoryArena> arenas{input.data_range()};
    const std::uint16_t row_block = input.pick<std::uint16_t>({12, 24, 48}, 0, 1024);
    append_twice(
        gemm->schedule,
        [&](Schedule& schedule) {
          return append_c16_to_a16_row_shards_reblocked_in_arenas(
              schedule, gemm->output, config.columns, row_block, arenas);
        },
        "a C16 reblocking");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  const int mode = input.in<int>(0, 5);
  if (mode == 0) {
    plan_layer_norm(input);
  } else if (mode == 5) {
    append_on_gemm(input);
  } else {
    append_on_shards(input, mode);
  }
  return 0;
}
