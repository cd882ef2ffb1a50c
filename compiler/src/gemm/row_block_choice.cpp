/*
 * Chooses how many rows each output block of a tiled GEMM covers. Candidate heights run upward
 * from the minimum shard height to the largest height whose left block fits one exchange transfer
 * and whose accumulator fits its region. Only the first height for each distinct number of row
 * shards is kept. Each kept height is scored by wave count times the tallest shard plus a weighted
 * share of inner work, and the lowest-ordered cost wins, subject to a maximum height. The
 * remaining entry points only fill defaults: f32 element sizes, no inner work, or no height cap.
 */
#include "vesk/compiler/gemm/row_block_choice.hpp"

#include <algorithm>
#include <cassert>

#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler {
namespace {

// One exchange transfer moves at most this many bytes; a left block must fit one transfer.
constexpr std::uint32_t TRANSFER_BYTES = 16592;
// One output block's accumulator fits the 32 KiB interleaved region (and the exchange window
// through which it later moves).
constexpr std::uint32_t ACCUMULATOR_BYTES = 0x8000;
// Inner elements per inner work unit.
constexpr std::uint64_t INNER_ELEMENTS_PER_UNIT = 64;

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  // Stays empty when any dimension is zero or the columns do not split into whole blocks;
  // tile_count is not used beyond that check.
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || inner_block_dimension == 0 || columns == 0 || block_dimension == 0 ||
      tile_count == 0 || columns % block_dimension != 0) {
    return candidates;
  }
  // Products of a 16-bit dimension and an element size of at most 4 bytes fit 32 bits.
  const std::uint32_t left_limit =
      TRANSFER_BYTES / (std::uint32_t{inner_block_dimension} * data_type.input_element_bytes());
  // A block of 64 columns with 4-byte outputs allows 32768 / 256 = 128 rows, so the cap is
  // min(129, 128) = 128; a cap below the minimum shard height leaves no candidates.
  const std::uint32_t output_limit =
      ACCUMULATOR_BYTES / (std::uint32_t{block_dimension} * data_type.output_element_bytes());
  const auto maximum_rows = static_cast<std::uint16_t>(std::min(left_limit, output_limit));
  // Shard counts only fall as the target grows, so a shard count already seen is the last one
  // kept: comparing with it is the set of shard counts seen so far.
  std::uint64_t last_row_shards = 0;
  for (std::uint32_t target = GEMM_MINIMUM_SHARD_ROWS; target <= maximum_rows; ++target) {
    // For 100 rows, targets 25 through 33 all need 4 shards, so only 25 is kept; 34 then needs 3
    // shards and is kept too.
    const std::uint64_t row_shards = ceil_div(rows, target);
    // The floor of the average shard height must still reach the minimum, which rejects shard
    // counts that would leave shards too short.
    if (rows / row_shards >= GEMM_MINIMUM_SHARD_ROWS && row_shards != last_row_shards) {
      candidates.push_back(static_cast<std::uint16_t>(target));
      last_row_shards = row_shards;
    }
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension,
                                       tile_count, GemmDataType::f32());
}

// For 100 rows at target 34 there are 3 shards of at most 34 rows. 256 columns in blocks of 64
// give 4 column blocks and 12 output blocks, and 8 tiles need 2 waves with 4 tiles idle. With no
// inner work, the first component is 2 * 34 = 68.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(
    std::uint16_t rows, std::uint16_t target_rows, std::uint16_t inner_work_units,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count) {
  if (rows == 0 || target_rows == 0 || block_dimension == 0 || tile_count == 0) {
    return std::nullopt;
  }
  const std::uint64_t row_shards = ceil_div(rows, target_rows);
  const std::uint64_t maximum_rows = ceil_div(rows, row_shards);
  const std::uint64_t column_blocks = columns / block_dimension;
  // Every factor is below 2^16, so no product below leaves 64 bits (the largest, the weighted
  // inner work, stays below 2^50).
  const std::uint64_t output_blocks = row_shards * column_blocks;
  const std::uint64_t waves = ceil_div(output_blocks, tile_count);
  const std::uint64_t unused_tiles = waves * tile_count - output_blocks;
  // Each inner job weighs 4/5 of a row per tile: with 2 inner units in the case above, 12 * 2 * 4
  // = 96 over 8 * 5 = 40 rounds up to 3, raising the first component to 71.
  const std::uint64_t weighted_inner_jobs = output_blocks * inner_work_units * 4;
  const std::uint64_t average_inner_work =
      ceil_div(weighted_inner_jobs, std::uint64_t{tile_count} * 5);
  return GemmRowBlockCost{waves * maximum_rows + average_inner_work, waves, unused_tiles};
}

std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows) {
  std::optional<std::uint16_t> best;
  // Default-constructed and read only once best holds a candidate.
  GemmRowBlockCost best_cost;
  for (const std::uint16_t candidate : gemm_row_block_candidates_for(
           rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    if (candidate > maximum_rows) {
      break;  // candidates ascend
    }
    const auto cost = gemm_row_block_cost_components(rows, candidate, inner_work_units, columns,
                                                     block_dimension, tile_count);
    // The assert is only active in debug builds; the check in the condition below keeps release
    // builds from reading an empty cost.
    assert(cost && "GEMM row-block candidates have valid dimensions");
    // Strictly smaller only: among equal costs the first, smallest target stays.
    if (cost && (!best || *cost < best_cost)) {
      best = candidate;
      best_cost = *cost;
    }
  }
  return best;
}

std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t maximum_rows) {
  // With no inner work, the first cost component is just waves times the tallest shard.
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns,
                                               block_dimension, tile_count, data_type,
                                               /*inner_work_units=*/0, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  return choose_gemm_row_block_for_max_rows(rows, inner_block_dimension, columns, block_dimension,
                                            tile_count, data_type, GEMM_UNLIMITED_ROWS);
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                   tile_count, GemmDataType::f32());
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type, std::uint16_t maximum_rows) {
  // A zero inner block passes only with a zero inner dimension, and the candidate list then comes
  // back empty.
  const bool divides = inner_block_dimension == 0 ? inner_dimension == 0
                                                  : inner_dimension % inner_block_dimension == 0;
  if (!divides) {
    return std::nullopt;
  }
  // An inner dimension of 200 gives ceil(200 / 64) = 4 units; at most 1024 units come from a
  // 16-bit dimension, so the cast fits.
  const auto inner_work_units =
      static_cast<std::uint16_t>(ceil_div(inner_dimension, INNER_ELEMENTS_PER_UNIT));
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns,
                                               block_dimension, tile_count, data_type,
                                               inner_work_units, maximum_rows);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type) {
  return choose_gemm_row_block_for_shape_max_rows(rows, inner_dimension, inner_block_dimension,
                                                  columns, block_dimension, tile_count, data_type,
                                                  GEMM_UNLIMITED_ROWS);
}

}  // namespace vesk::compiler
