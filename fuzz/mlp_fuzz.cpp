// Blocked MLP plans of configurations drawn like the checks draw them: square layers whose width
// is a multiple of the block width, a block width equal to the inner one most of the time so that
// layers chain, the row block the row-block choice picks or one given outright, every data type.
// A plan validates and, when it is small, lowers; planning twice gives equal results.
// A full-size input repeats its run and lowers only one time in eight
// (`Input::repeats`).
#include <cstdint>
#include <string>

#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/compiler/mlp/blocked_mlp.hpp"
#include "vesk/fuzz/gemm_input.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/lowering_check.hpp"
#include "vesk/fuzz/soundness.hpp"

namespace {

using namespace vesk::compiler;
using vesk::fuzz::gemm_data_type;
using vesk::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  // One fresh configuration in 64 is drawn from the full ranges; the rest are small (a few blocks
  // and layers on up to 64 tiles), so that they plan thousands of times per second.
  const bool full = input.full_size();
  mlp::BlockedMlpConfig config;
  config.block_dimension = full ? input.pick<std::uint16_t>({32, 64, 128}, 0, 512)
                                : input.pick<std::uint16_t>({32, 64, 16}, 0, 128);
  config.inner_block_dimension = input.in<int>(0, 7) == 0
                                     ? input.pick<std::uint16_t>({32, 64}, 0, full ? 512 : 128)
                                     : config.block_dimension;
  config.batch = full ? input.pick<std::uint16_t>({27, 64, 128, 512}, 0, 2048)
                      : input.pick<std::uint16_t>({12, 27, 64}, 0, 128);
  config.width = input.in<int>(0, 7) == 0 || config.block_dimension == 0
                     ? input.in<std::uint16_t>(0, full ? 4096 : 256)
                     : static_cast<std::uint16_t>(config.block_dimension *
                                                  input.in<std::uint16_t>(1, full ? 8 : 2));
  config.layers = full ? input.pick<std::uint16_t>({1, 2, 3, 8}, 0, 16)
                       : input.pick<std::uint16_t>({1, 2, 3}, 0, 4);
  config.tile_count = full ? input.pick<std::uint16_t>({4, 16, 64, 1472}, 0, 1472)
                           : input.pick<std::uint16_t>({1, 2, 4, 16}, 0, 64);
  const MemoryArena range = input.flag() ? MemoryArena{0xa0000, 0xe8000} : input.data_range();
  config.data_base = range.base;
  config.data_limit = range.limit;
  config.data_type = gemm_data_type(input);
  const bool use_choice = input.flag();
  const std::uint16_t given = input.pick<std::uint16_t>({12, 14, 24, 64}, 0, full ? 2048 : 128);
  const auto chosen = choose_gemm_row_block_for_shape(
      config.batch, config.width, config.inner_block_dimension, config.width,
      config.block_dimension, config.tile_count, config.data_type);
  config.row_block_dimension = use_choice && chosen ? *chosen : given;

  // The plan grows with its GEMM kernels, one per (row block, column block, inner block) and
  // layer; beyond 2048 of them the configuration is skipped, not planned, to keep the exec rate
  // useful: a grown corpus's plans of 2048 to 8192 kernels took two fifths of its time (a
  // 2016-row, 8-layer MLP on the board takes seconds under the sanitizers).
  if (vesk::fuzz::gemm_kernels(config.batch, config.row_block_dimension, config.width,
                               config.block_dimension, config.width, config.inner_block_dimension) *
          config.layers >
      2048) {
    return 0;
  }
  const Result<mlp::BlockedMlpPlan> planned = mlp::plan_blocked_mlp(config);
  require(!input.repeats() || planned == mlp::plan_blocked_mlp(config),
          "planning twice gives equal results");
  if (!planned) {
    return 0;
  }
  vesk::fuzz::require_sound(planned->schedule, "an MLP plan");
  vesk::fuzz::require_equal_lowering(input, planned->schedule,
                                     "lowering a plan twice gives equal results");
  return 0;
}
