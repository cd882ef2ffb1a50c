// Choosing the row-shard height of a blocked GEMM: the feasible, layout-distinct row-block
// targets of a GEMM shape (the tuning candidates) and the cheapest of them under a small cost
// model of waves, row-shard height and inner-dimension work. Pure arithmetic: an impossible
// shape yields an empty list or no choice.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "vesk/compiler/gemm/gemm_data_type.hpp"

namespace vesk::compiler {

// Every balanced row shard has at least this many rows.
inline constexpr std::uint16_t GEMM_MINIMUM_SHARD_ROWS = 12;
// A `maximum_rows` of this value sets no limit.
inline constexpr std::uint16_t GEMM_UNLIMITED_ROWS = 65535;

// (critical-path cost, waves, unused tiles), compared lexicographically in that order.
using GemmRowBlockCost = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// For every feasible row-shard count, the smallest target height that yields it, ascending.
// Empty when a dimension or `tile_count` is zero or `block_dimension` does not divide `columns`.
std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);
// `gemm_row_block_candidates_for` with F32.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);

// The cost of splitting `rows` into shards of at most `target_rows`; none when `rows`,
// `target_rows`, `block_dimension` or `tile_count` is zero.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(
    std::uint16_t rows, std::uint16_t target_rows, std::uint16_t inner_work_units,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count);

// The cheapest candidate at most `maximum_rows`; ties go to the smallest target.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows);
// `choose_gemm_row_block_with_inner_jobs` with no inner work.
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t maximum_rows);
// `choose_gemm_row_block_for_max_rows` with no row limit.
std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);
// `choose_gemm_row_block_for` with F32.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);
// None unless `inner_block_dimension` divides `inner_dimension` (zero divides only zero);
// otherwise the choice with ⌈inner_dimension / 64⌉ inner work units.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type, std::uint16_t maximum_rows);
// `choose_gemm_row_block_for_shape_max_rows` with no row limit.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type);

}  // namespace vesk::compiler
