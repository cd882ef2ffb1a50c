// Flash attention planned on a fresh schedule: configurations drawn from the sizes transformer
// layers use (widths of 64 to 1152 over 1 to 16 heads, sequences up to a thousand rows, the data
// ranges the planners are given), now and then anything. A plan validates and, when it is small,
// lowers; planning twice gives equal results. The block-size helpers are driven with raw values.
// A full-size input repeats its run and lowers only one time in eight
// (`Input::repeats`).
#include <cstdint>
#include <limits>

#include "vesk/compiler/attention/flash_attention.hpp"
#include "vesk/fuzz/attention_input.hpp"
#include "vesk/fuzz/input.hpp"
#include "vesk/fuzz/lowering_check.hpp"
#include "vesk/fuzz/soundness.hpp"

namespace {

using namespace vesk::compiler;
using namespace vesk::compiler::attention;
using vesk::fuzz::require;

void plan(vesk::fuzz::Input& input) {
  const bool full = input.full_size();
  const FlashAttentionConfig config = vesk::fuzz::attention_config(input, full);
  if (!vesk::fuzz::within_work_bound(config, full)) {
    return;
  }
  const Result<FlashAttentionPlan> planned = plan_flash_attention(config);
  require(!input.repeats() || planned == plan_flash_attention(config),
          "planning twice gives equal results");
  if (!planned) {
    return;
  }
  vesk::fuzz::require_sound(planned->schedule, "a flash attention plan");
  vesk::fuzz::require_equal_lowering(input, planned->schedule,
                                     "lowering a plan twice gives equal results");
}

void helpers(vesk::fuzz::Input& input) {
  switch (input.in<int>(0, 4)) {
    case 0: {
      const auto total = input.any<std::uint32_t>();
      const auto parts = input.any<std::uint32_t>();
      const auto index = input.any<std::uint32_t>();
      const auto part = balanced_partition(total, parts, index);
      require(!part || std::uint64_t{(*part)[0]} + (*part)[1] <= total,
              "a balanced part lies inside the items");
      break;
    }
    case 1: {
      const auto sequence = input.any<std::uint16_t>();
      const auto rows = input.any<std::uint16_t>();
      const auto padded = input.any<std::uint32_t>();
      (void)key_block_schedule_cost(sequence, rows, padded);
      (void)select_key_block_rows(sequence, input.in<std::uint16_t>(0, 1024), padded);
      break;
    }
    case 2: {
      const auto sequence = input.in<std::uint16_t>(0, 2048);
      const auto heads = input.any<std::uint64_t>();
      const auto tiles = input.any<std::uint16_t>();
      const auto workers = input.any<std::uint16_t>();
      const auto rows = select_query_block_rows(sequence, heads, tiles, workers);
      require(!rows || (*rows >= 1 && *rows <= sequence), "query block rows within the sequence");
      break;
    }
    case 3: {
      std::uint32_t cursor = input.any<std::uint32_t>();
      const std::uint32_t before = cursor;
      const auto address = allocate(cursor, input.any<std::uint32_t>(), input.any<std::uint32_t>());
      require(address || cursor == before, "a failed allocation leaves the cursor unchanged");
      break;
    }
    default: {
      TensorId next = input.flag() ? std::numeric_limits<TensorId>::max() : input.any<TensorId>();
      const TensorId before = next;
      const auto fresh = fresh_tensor(next);
      require(fresh ? (*fresh == before && next == before + 1) : next == before,
              "a fresh tensor id is the next one");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  if (input.in<int>(0, 7) == 0) {
    helpers(input);
  } else {
    plan(input);
  }
  return 0;
}
