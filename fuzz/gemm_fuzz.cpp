// Blocked GEMM plans of configurations drawn like the checks draw them: dimensions that are
// multiples of their block widths most of the time, the row block that the row-block choice picks
// or one given outright, every data type, the data ranges the planners are given. A plan
// validates, still validates once its tensors are renumbered or its tiles rotated, and, when it
// is small, lowers; planning twice gives equal results. The row-block choice is driven with raw
// shapes.
// A full-size input repeats its run and lowers only one time in eight
// (`Input::repeats`).
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/fuzz/gemm_input.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/lowering_check.hpp"
#include "vesk/fuzz/soundness.hpp"

namespace {

using namespace vesk::compiler;
using vesk::fuzz::gemm_data_type;
using vesk::fuzz::require;

// A multiple of `block` (1 to `most` blocks) most of the time, now and then anything up to
// `limit`.
std::uint16_t dimension(vesk::fuzz::Input& input, std::uint16_t block, std::uint16_t most,
                        std::uint16_t limit) {
  if (block == 0 || input.in<int>(0, 7) == 0) {
    return input.in<std::uint16_t>(0, limit);
  }
  return static_cast<std::uint16_t>(block * input.in<std::uint16_t>(1, most));
}

void validate(const Schedule& schedule, const char* what) {
  vesk::fuzz::require_sound(schedule, what);
}

void plan(vesk::fuzz::Input& input) {
  // One fresh configuration in 64 is drawn from the full ranges (up to 1472 tiles and thousands
  // of rows); the rest are small (a few blocks on up to 64 tiles), so that they plan, validate
  // and lower thousands of times per second.
  const bool full = input.full_size();
  BlockedGemmConfig config;
  config.block_dimension = full ? input.pick<std::uint16_t>({32, 64, 128}, 0, 512)
                                : input.pick<std::uint16_t>({32, 64, 16}, 0, 128);
  config.inner_block_dimension = full ? input.pick<std::uint16_t>({32, 64}, 0, 512)
                                      : input.pick<std::uint16_t>({32, 64, 16}, 0, 128);
  config.rows = full ? input.pick<std::uint16_t>({64, 96, 128, 256, 320}, 0, 2048)
                     : input.pick<std::uint16_t>({12, 24, 64, 96}, 0, 256);
  config.inner_dimension =
      dimension(input, config.inner_block_dimension, full ? 8 : 3, full ? 4096 : 256);
  config.columns = dimension(input, config.block_dimension, full ? 8 : 3, full ? 4096 : 256);
  config.tile_count = full ? input.pick<std::uint16_t>({4, 16, 64, 1472}, 0, 1472)
                           : input.pick<std::uint16_t>({1, 2, 4, 16}, 0, 64);
  const MemoryArena range = input.flag() ? MemoryArena{0xa0000, 0xe8000} : input.data_range();
  config.data_base = range.base;
  config.data_limit = range.limit;
  config.data_type = gemm_data_type(input);
  config.retain_profile_metadata = input.flag();
  const bool use_choice = input.flag();
  const std::uint16_t given = input.pick<std::uint16_t>({12, 24, 64}, 0, full ? 2048 : 256);
  const auto chosen = choose_gemm_row_block_for_shape(
      config.rows, config.inner_dimension, config.inner_block_dimension, config.columns,
      config.block_dimension, config.tile_count, config.data_type);
  config.row_block_dimension = use_choice && chosen ? *chosen : given;
  if (vesk::fuzz::too_many_kernels(config)) {
    return;
  }

  Result<BlockedGemmPlan> planned = plan_blocked_gemm(config);
  require(!input.repeats() || planned == plan_blocked_gemm(config),
          "planning twice gives equal results");
  if (!planned) {
    return;
  }
  validate(planned->schedule, "a GEMM plan fails validation");
  vesk::fuzz::require_equal_lowering(input, planned->schedule,
                                     "lowering a plan twice gives equal results");
  // The plan itself is renumbered or rotated: a copy of a large plan cost a fifth of the run.
  BlockedGemmPlan changed = std::move(*planned);
  if (input.flag()) {
    const std::uint64_t base = input.pick<std::uint64_t>({100, 1u << 20}, 0, ~std::uint64_t{0});
    if (remap_gemm_tensors(changed, base)) {
      validate(changed.schedule, "a renumbered GEMM plan fails validation");
    }
  } else {
    const auto rotation = input.any<std::uint16_t>();
    if (rotate_gemm_plan_tiles(changed, rotation)) {
      validate(changed.schedule, "a rotated GEMM plan fails validation");
    }
  }
}

void row_block_choice(vesk::fuzz::Input& input) {
  const auto rows = input.any<std::uint16_t>();
  const auto inner_block = input.any<std::uint16_t>();
  const auto columns = input.any<std::uint16_t>();
  const auto block = input.any<std::uint16_t>();
  const auto tiles = input.in<std::uint16_t>(0, 2000);
  const GemmDataType type = gemm_data_type(input);
  if (input.flag()) {
    const auto candidates =
        gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, type);
    require(std::ranges::is_sorted(candidates), "row-block candidates ascend");
  } else if (input.flag()) {
    (void)gemm_row_block_cost_components(rows, input.any<std::uint16_t>(),
                                         input.any<std::uint16_t>(), columns, block, tiles);
  } else {
    const auto maximum = input.any<std::uint16_t>();
    const auto chosen = choose_gemm_row_block_for_shape_max_rows(
        rows, input.any<std::uint16_t>(), inner_block, columns, block, tiles, type, maximum);
    require(!chosen || *chosen <= maximum, "a chosen row block respects the row limit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  if (input.in<int>(0, 7) == 0) {
    row_block_choice(input);
  } else {
    plan(input);
  }
  return 0;
}
