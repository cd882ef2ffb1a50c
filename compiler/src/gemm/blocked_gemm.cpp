#include "vesk/compiler/gemm/blocked_gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/planning/kernel_command.hpp"
#include "vesk/compiler/torv_memory_map.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler {
namespace {

using vesk_package::TORV_INTERLEAVED_MEMORY_BASE;
using vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT;

constexpr std::uint32_t MINIMUM_SHARD_ROWS = 12;
constexpr std::uint32_t TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Operand slots and output chunks are packed from the start of the exchange window.
constexpr std::uint32_t LEFT_EXCHANGE_ADDRESS = exchange::EXCHANGE_WINDOW_BASE;
// Every compute tile accumulates its current output block at the start of the interleaved region.
constexpr std::uint32_t OUTPUT_ADDRESS = TORV_INTERLEAVED_MEMORY_BASE;
using planning::KERNEL_WORKERS;

CompileError graph_error(std::string message) {
  return CompileError::graph(std::move(message));
}
CompileError memory_error(std::string message) {
  return CompileError::memory(std::move(message));
}

// A checked value, or the error naming what overflowed.
template <class T>
Result<T> or_error(std::optional<T> value, CompileError error) {
  if (!value) {
    return std::unexpected(std::move(error));
  }
  return *value;
}

// Everything the steps derive from the configuration once.
struct GemmGeometry {
  std::uint32_t column_grid = 0;
  std::uint32_t inner_grid = 0;
  std::uint32_t row_grid = 0;
  std::uint32_t base_rows = 0;
  std::uint32_t larger_row_shards = 0;
  std::uint32_t maximum_rows = 0;
  std::uint64_t output_block_count = 0;
  std::uint32_t input_element_bytes = 0;
  std::uint32_t output_element_bytes = 0;
  std::uint32_t right_block_bytes = 0;
  std::uint32_t expanded_right_block_bytes = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t exchange_slot_bytes = 0;
  std::uint32_t inner_batch_size = 0;
  std::uint32_t inner_batches = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t tile_data_end = 0;
  std::uint32_t right_exchange_address = 0;

  // Row shard r: h(r) rows starting at s(r); the taller shards come first.
  std::uint32_t shard_rows(std::uint32_t r) const {
    return base_rows + (r < larger_row_shards ? 1 : 0);
  }
  std::uint32_t shard_start(std::uint32_t r) const {
    return r * base_rows + std::min(r, larger_row_shards);
  }
};

// The consecutive tensor-id ranges of a fresh plan: left blocks, right blocks, output blocks,
// accumulators, widened weights (reserved even when unused) and two move chunks per output.
// Each range holds fewer than 2^33 identifiers, so every base stays far inside 64 bits.
struct TensorNumbering {
  std::uint64_t column_grid = 0;
  std::uint64_t inner_grid = 0;
  std::uint64_t right_base = 0;        // L
  std::uint64_t output_base = 0;       // O
  std::uint64_t accumulator_base = 0;  // S
  std::uint64_t widened_base = 0;      // X
  std::uint64_t chunk_base = 0;        // V

  explicit TensorNumbering(const GemmGeometry& g)
      : column_grid(g.column_grid),
        inner_grid(g.inner_grid),
        right_base(std::uint64_t{g.row_grid} * g.inner_grid),
        output_base(right_base + std::uint64_t{g.inner_grid} * g.column_grid),
        accumulator_base(output_base + g.output_block_count),
        widened_base(accumulator_base + g.output_block_count),
        chunk_base(widened_base + g.output_block_count) {}

  TensorId left(std::uint64_t r, std::uint64_t k) const { return r * inner_grid + k; }
  TensorId right(std::uint64_t k, std::uint64_t c) const {
    return right_base + k * column_grid + c;
  }
  TensorId output(std::uint64_t i) const { return output_base + i; }
  TensorId accumulator(std::uint64_t i) const { return accumulator_base + i; }
  TensorId widened(std::uint64_t i) const { return widened_base + i; }
  TensorId chunk(std::uint64_t i, std::uint64_t j) const { return chunk_base + 2 * i + j; }
};

Allocation resident_allocation(TensorId tensor, TileId tile, std::uint32_t address,
                               std::uint32_t size) {
  return {tensor, tile, address, size, 0, OPEN_END, AllocationKind::home()};
}

// ---- configuration checks and derived geometry

bool supports_block_dimension(const GemmDataType& data_type, std::uint16_t block_dimension) {
  if (data_type.kind() == GemmDataType::Kind::F32) {
    return block_dimension == 64;
  }
  return block_dimension == 32 || block_dimension == 64 || block_dimension == 128;
}

std::uint32_t inner_micro_dimension(const GemmDataType& data_type) {
  switch (data_type.kind()) {
    case GemmDataType::Kind::F16:
    case GemmDataType::Kind::F16F8Weights:
      return 16;
    case GemmDataType::Kind::F8F143:
      return 32;
    case GemmDataType::Kind::F32:
      return 8;
  }
  return 0;
}

Result<void> check_configuration(const BlockedGemmConfig& config) {
  const std::uint32_t micro = inner_micro_dimension(config.data_type);
  const bool unsupported = config.rows == 0 || config.inner_dimension == 0 || config.columns == 0 ||
                           !supports_block_dimension(config.data_type, config.block_dimension) ||
                           config.inner_block_dimension % micro != 0 ||
                           config.columns % config.block_dimension != 0 ||
                           config.inner_block_dimension == 0 ||
                           config.inner_dimension % config.inner_block_dimension != 0 ||
                           config.data_base >= config.data_limit;
  if (unsupported) {
    return std::unexpected(graph_error(fmt::format(
        "blocked GEMM requires a supported column block and inner blocks divisible by {}", micro)));
  }
  // A single tile would have to move each output block onto itself; the plan needs a sender and
  // a distinct home for every block.
  if (config.tile_count < 2) {
    return std::unexpected(graph_error("blocked GEMM requires at least two tiles"));
  }
  return {};
}

Result<void> check_product_scale(const GemmDataType& data_type) {
  if (const auto scale = data_type.product_scale(); scale && (*scale < -32 || *scale > 31)) {
    return std::unexpected(graph_error(
        "native FP8 GEMM product scale is outside the hardware's signed six-bit range"));
  }
  return {};
}

Result<void> compute_grid(const BlockedGemmConfig& config, GemmGeometry& g) {
  g.column_grid = config.columns / config.block_dimension;
  g.inner_grid = config.inner_dimension / config.inner_block_dimension;
  if (config.row_block_dimension == 0) {
    return std::unexpected(graph_error("blocked GEMM requires a nonzero row block dimension"));
  }
  g.row_grid = static_cast<std::uint32_t>(ceil_div(config.rows, config.row_block_dimension));
  g.base_rows = config.rows / g.row_grid;
  g.larger_row_shards = config.rows % g.row_grid;
  if (g.base_rows < MINIMUM_SHARD_ROWS) {
    return std::unexpected(graph_error(fmt::format(
        "blocked GEMM requires at least {} rows in every balanced row shard", MINIMUM_SHARD_ROWS)));
  }
  g.maximum_rows = g.larger_row_shards > 0 ? g.base_rows + 1 : g.base_rows;
  g.output_block_count = std::uint64_t{g.row_grid} * g.column_grid;
  return {};
}

Result<void> compute_sizes(const BlockedGemmConfig& config, GemmGeometry& g) {
  const std::uint32_t inner_block = config.inner_block_dimension;
  const std::uint32_t block = config.block_dimension;
  g.input_element_bytes = config.data_type.input_element_bytes();
  g.output_element_bytes = config.data_type.output_element_bytes();
  const auto block_elements = checked_mul(inner_block, block);
  auto right_bytes = or_error(
      block_elements ? checked_mul(*block_elements, config.data_type.weight_element_bytes())
                     : std::nullopt,
      memory_error("GEMM block size overflow"));
  VESK_TRY(right_bytes);
  g.right_block_bytes = *right_bytes;
  auto expanded_bytes =
      or_error(block_elements ? checked_mul(*block_elements, g.output_element_bytes) : std::nullopt,
               memory_error("expanded GEMM block size overflow"));
  VESK_TRY(expanded_bytes);
  g.expanded_right_block_bytes = *expanded_bytes;
  if (g.right_block_bytes > TRANSFER_BYTES) {
    return std::unexpected(graph_error(
        fmt::format("{}-byte GEMM blocks exceed one exchange transfer", g.right_block_bytes)));
  }
  const auto left_row_bytes = checked_mul(inner_block, g.input_element_bytes);
  const auto left_bytes = left_row_bytes ? checked_mul(g.maximum_rows, *left_row_bytes)
                                         : std::optional<std::uint32_t>{};
  if (!left_bytes) {
    return std::unexpected(memory_error("GEMM left block size overflow"));
  }
  g.max_left_bytes = *left_bytes;
  const auto output_row_bytes = checked_mul(block, g.output_element_bytes);
  const auto output_bytes = output_row_bytes ? checked_mul(g.maximum_rows, *output_row_bytes)
                                             : std::optional<std::uint32_t>{};
  if (!output_bytes) {
    return std::unexpected(memory_error("GEMM output block size overflow"));
  }
  g.max_output_bytes = *output_bytes;
  const auto pair_bytes = checked_add(g.max_left_bytes, g.right_block_bytes);
  if (!pair_bytes) {
    return std::unexpected(memory_error("GEMM exchange slot overflow"));
  }
  auto slot_bytes = align_u32(*pair_bytes, 32, "GEMM exchange slot overflow");
  VESK_TRY(slot_bytes);
  g.exchange_slot_bytes = *slot_bytes;
  // A zero slot cannot occur (every operand has at least one byte); it would fit any number.
  const std::uint64_t slots_in_window =
      g.exchange_slot_bytes == 0 ? g.inner_grid
                                 : exchange::EXCHANGE_WINDOW_BYTES / g.exchange_slot_bytes;
  const std::uint64_t batch_size = std::min<std::uint64_t>(slots_in_window, g.inner_grid);
  if (batch_size > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(graph_error("GEMM inner batch size overflow"));
  }
  g.inner_batch_size = static_cast<std::uint32_t>(batch_size);
  const auto data_end = checked_add(config.data_base, *pair_bytes);
  if (!data_end) {
    return std::unexpected(memory_error("GEMM per-tile data address overflow"));
  }
  g.tile_data_end = *data_end;
  const auto output_end = checked_add(OUTPUT_ADDRESS, g.max_output_bytes);
  if (!output_end) {
    return std::unexpected(memory_error("GEMM output address overflow"));
  }
  g.output_end = *output_end;
  auto expanded_address = align_u32(g.output_end, 32, "GEMM output address overflow");
  VESK_TRY(expanded_address);
  g.expanded_right_address = *expanded_address;
  g.right_exchange_address = LEFT_EXCHANGE_ADDRESS + g.max_left_bytes;
  return {};
}

Result<void> check_batch(GemmGeometry& g) {
  if (g.inner_batch_size == 0) {
    return std::unexpected(
        memory_error("one GEMM operand pair and its scratch do not fit on a tile"));
  }
  g.inner_batches = static_cast<std::uint32_t>(ceil_div(g.inner_grid, g.inner_batch_size));
  return {};
}

bool ranges_meet(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                 std::uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

CompileError torv_error() {
  return memory_error("GEMM operands do not fit their required TORV memory elements");
}

Result<void> check_memory_regions(const BlockedGemmConfig& config, GemmGeometry& g) {
  if (config.data_type.expands_weights()) {
    const auto end = checked_add(g.expanded_right_address, g.expanded_right_block_bytes);
    if (!end) {
      return std::unexpected(memory_error("expanded GEMM scratch overflow"));
    }
    g.interleaved_scratch_end = *end;
  } else {
    g.interleaved_scratch_end = g.output_end;
  }
  if (config.data_base % 32 != 0 || g.tile_data_end > config.data_limit ||
      g.interleaved_scratch_end > TORV_INTERLEAVED_MEMORY_LIMIT ||
      ranges_meet(config.data_base, g.tile_data_end, OUTPUT_ADDRESS, g.output_end)) {
    return std::unexpected(torv_error());
  }
  return {};
}

// The grid, block sizes, inner batches and fixed-region bounds, checked in this order.
Result<GemmGeometry> derive_geometry(const BlockedGemmConfig& config) {
  GemmGeometry geometry;
  VESK_TRY(compute_grid(config, geometry));
  VESK_TRY(compute_sizes(config, geometry));
  VESK_TRY(check_batch(geometry));
  VESK_TRY(check_memory_regions(config, geometry));
  return geometry;
}

// ---- block homes

// The per-tile data cursors of the resident range, and the choice of the tile that stores an
// operand block: the least-filled tile that does not consume it, searched from its preferred
// position.
class ResidentData {
 public:
  ResidentData(std::uint16_t tile_count, std::uint32_t data_base)
      : cursors_(tile_count, data_base), consumer_mark_(tile_count, 0) {
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      by_fill_.emplace_hint(by_fill_.end(), data_base, tile);
    }
  }

  std::size_t tile_count() const { return cursors_.size(); }
  std::uint32_t cursor(std::size_t tile) const { return cursors_[tile]; }

  // Starts a new consumer set; `mark_consumer` then adds tiles to it.
  void clear_consumers() { ++generation_; }
  void mark_consumer(std::uint64_t tile) { consumer_mark_[tile] = generation_; }

  // The storage tile for preferred position `preferred` and the current consumer set. Visiting
  // the tiles in rotation order from preferred mod tile_count, ties go to the tile reached
  // first; when every tile consumes the block, the lowest cursor over all tiles, ties to the
  // lowest tile number.
  //
  // Tiles are kept ordered by (cursor, tile), so the least cursor m of a non-consumer is found
  // after skipping consumers only, and the first tile in rotation order with cursor m is the
  // least non-consumer at or after the start with that cursor, else the least one before it.
  // O(consumers × log tile_count) rather than a scan of every tile.
  Result<TileId> storage_tile(std::uint64_t preferred) const {
    const std::size_t count = cursors_.size();
    if (count == 0) {
      return std::unexpected(graph_error("GEMM has no operand storage tile"));
    }
    const std::size_t start = preferred % count;
    auto least = by_fill_.begin();
    while (least != by_fill_.end() && consumes(least->second)) {
      ++least;
    }
    if (least == by_fill_.end()) {
      return static_cast<TileId>(by_fill_.begin()->second);
    }
    const std::uint32_t fill = least->first;
    const auto first_free = [&](FillSet::const_iterator it) -> std::optional<std::size_t> {
      for (; it != by_fill_.end() && it->first == fill; ++it) {
        if (!consumes(it->second)) {
          return it->second;
        }
      }
      return std::nullopt;
    };
    if (const auto tile = first_free(by_fill_.lower_bound({fill, start}))) {
      return static_cast<TileId>(*tile);
    }
    return static_cast<TileId>(least->second);
  }

  // Takes `size` bytes at the tile's cursor; no alignment between blocks.
  Result<std::uint32_t> place(TileId tile, std::uint32_t size) {
    const std::uint32_t address = cursors_[tile];
    const auto end = checked_add(address, size);
    if (!end) {
      return std::unexpected(memory_error("GEMM data address overflow"));
    }
    cursors_[tile] = *end;
    auto node = by_fill_.extract({address, tile});
    node.value().first = *end;
    by_fill_.insert(std::move(node));
    return address;
  }

 private:
  using FillSet = std::set<std::pair<std::uint32_t, std::size_t>>;

  bool consumes(std::size_t tile) const { return consumer_mark_[tile] == generation_; }

  std::vector<std::uint32_t> cursors_;
  // Every tile as (cursor, tile), in that order.
  FillSet by_fill_;
  // A tile consumes the current block when its mark equals the current generation.
  std::vector<std::uint64_t> consumer_mark_;
  std::uint64_t generation_ = 1;
};

struct BlockHomes {
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;
  std::vector<Allocation> allocations;
};

Result<void> place_operand(ResidentData& data, BlockHomes& homes,
                           std::vector<BlockPlacement>& placements, BlockPlacement placement,
                           std::uint32_t size) {
  auto tile = data.storage_tile(placement.tensor);
  VESK_TRY(tile);
  auto address = data.place(*tile, size);
  VESK_TRY(address);
  placement.tile = *tile;
  placement.address = *address;
  placements.push_back(placement);
  homes.allocations.push_back(resident_allocation(placement.tensor, *tile, *address, size));
  return {};
}

// Left blocks row-major by (row shard, inner block); each avoids the tiles that compute its row
// shard's output blocks.
Result<void> place_left_blocks(const BlockedGemmConfig& config, const GemmGeometry& g,
                               const TensorNumbering& ids, ResidentData& data, BlockHomes& homes) {
  const std::uint64_t tiles = config.tile_count;
  for (std::uint32_t r = 0; r < g.row_grid; ++r) {
    data.clear_consumers();
    for (std::uint64_t c = 0; c < std::min<std::uint64_t>(g.column_grid, tiles); ++c) {
      data.mark_consumer((std::uint64_t{r} * g.column_grid + c) % tiles);
    }
    const std::uint32_t rows = g.shard_rows(r);
    for (std::uint32_t k = 0; k < g.inner_grid; ++k) {
      const BlockPlacement placement{
          .tensor = ids.left(r, k),
          .block_row = static_cast<std::uint16_t>(r),
          .block_column = static_cast<std::uint16_t>(k),
          .row_start = static_cast<std::uint16_t>(g.shard_start(r)),
          .rows = static_cast<std::uint16_t>(rows),
          .column_start = static_cast<std::uint16_t>(k * config.inner_block_dimension),
          .columns = config.inner_block_dimension,
      };
      // h(r) ≤ maximum_rows, so this product is bounded by the checked `max_left_bytes`.
      const std::uint32_t size = rows * config.inner_block_dimension * g.input_element_bytes;
      if (auto placed = place_operand(data, homes, homes.left, placement, size); !placed) {
        return placed;
      }
    }
  }
  return {};
}

// Right blocks row-major by (inner block, column block); each avoids the tiles that compute its
// column's output blocks.
Result<void> place_right_blocks(const BlockedGemmConfig& config, const GemmGeometry& g,
                                const TensorNumbering& ids, ResidentData& data, BlockHomes& homes) {
  const std::uint64_t tiles = config.tile_count;
  for (std::uint32_t k = 0; k < g.inner_grid; ++k) {
    for (std::uint32_t c = 0; c < g.column_grid; ++c) {
      data.clear_consumers();
      // Output indices r × column_grid + c repeat their tile after at most tile_count shards.
      for (std::uint64_t r = 0; r < std::min<std::uint64_t>(g.row_grid, tiles); ++r) {
        data.mark_consumer((r * g.column_grid + c) % tiles);
      }
      const BlockPlacement placement{
          .tensor = ids.right(k, c),
          .block_row = static_cast<std::uint16_t>(k),
          .block_column = static_cast<std::uint16_t>(c),
          .row_start = static_cast<std::uint16_t>(k * config.inner_block_dimension),
          .rows = config.inner_block_dimension,
          .column_start = static_cast<std::uint16_t>(c * config.block_dimension),
          .columns = config.block_dimension,
      };
      if (auto placed = place_operand(data, homes, homes.right, placement, g.right_block_bytes);
          !placed) {
        return placed;
      }
    }
  }
  return {};
}

// Output blocks row-major; each lives on the tile after the one that computes it.
Result<void> place_output_blocks(const BlockedGemmConfig& config, const GemmGeometry& g,
                                 const TensorNumbering& ids, ResidentData& data,
                                 BlockHomes& homes) {
  for (std::uint32_t r = 0; r < g.row_grid; ++r) {
    const std::uint32_t rows = g.shard_rows(r);
    for (std::uint32_t c = 0; c < g.column_grid; ++c) {
      const std::uint64_t i = std::uint64_t{r} * g.column_grid + c;
      const auto tile = checked_cast<TileId>((i + 1) % config.tile_count);
      if (!tile) {
        return std::unexpected(graph_error("GEMM tile index overflow"));
      }
      // h(r) ≤ maximum_rows, so this product is bounded by the checked `max_output_bytes`.
      const std::uint32_t size = rows * config.block_dimension * g.output_element_bytes;
      auto address = data.place(*tile, size);
      VESK_TRY(address);
      homes.output.push_back({
          .tensor = ids.output(i),
          .tile = *tile,
          .address = *address,
          .block_row = static_cast<std::uint16_t>(r),
          .block_column = static_cast<std::uint16_t>(c),
          .row_start = static_cast<std::uint16_t>(g.shard_start(r)),
          .rows = static_cast<std::uint16_t>(rows),
          .column_start = static_cast<std::uint16_t>(c * config.block_dimension),
          .columns = config.block_dimension,
      });
      homes.allocations.push_back(resident_allocation(ids.output(i), *tile, *address, size));
    }
  }
  return {};
}

// The resident data of every tile must stay clear of the exchange window and the interleaved
// scratch, and end within the data range. The region check before placement saw only one
// operand pair; this sees what the tiles actually hold.
Result<void> check_resident_data(const BlockedGemmConfig& config, const GemmGeometry& g,
                                 const ResidentData& data) {
  for (std::size_t tile = 0; tile < data.tile_count(); ++tile) {
    const std::uint32_t end = data.cursor(tile);
    if (ranges_meet(config.data_base, end, exchange::EXCHANGE_WINDOW_BASE,
                    exchange::EXCHANGE_WINDOW_LIMIT) ||
        ranges_meet(config.data_base, end, TORV_INTERLEAVED_MEMORY_BASE,
                    g.interleaved_scratch_end)) {
      return std::unexpected(torv_error());
    }
  }
  for (std::size_t tile = 0; tile < data.tile_count(); ++tile) {
    if (data.cursor(tile) > config.data_limit) {
      return std::unexpected(
          memory_error(fmt::format("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}",
                                   tile, data.cursor(tile), config.data_limit)));
    }
  }
  return {};
}

Result<BlockHomes> place_block_homes(const BlockedGemmConfig& config, const GemmGeometry& g,
                                     const TensorNumbering& ids) {
  ResidentData data(config.tile_count, config.data_base);
  BlockHomes homes;
  homes.left.reserve(std::uint64_t{g.row_grid} * g.inner_grid);
  homes.right.reserve(std::uint64_t{g.inner_grid} * g.column_grid);
  homes.output.reserve(g.output_block_count);
  homes.allocations.reserve(homes.left.capacity() + homes.right.capacity() +
                            homes.output.capacity());
  VESK_TRY(place_left_blocks(config, g, ids, data, homes));
  VESK_TRY(place_right_blocks(config, g, ids, data, homes));
  VESK_TRY(place_output_blocks(config, g, ids, data, homes));
  VESK_TRY(check_resident_data(config, g, data));
  return homes;
}

// ---- waves and phases

// One wave: output indices [first, first + size), output index first + t computed on tile t.
struct Wave {
  std::uint64_t index = 0;
  std::uint64_t first = 0;
  std::uint64_t size = 0;
};

// Appends phases and allocations to the schedule under construction.
struct WaveEmitter {
  const BlockedGemmConfig& config;
  const GemmGeometry& g;
  const TensorNumbering& ids;
  const BlockHomes& homes;
  Schedule& schedule;

  const BlockPlacement& output(const Wave& wave, std::uint64_t t) const {
    return homes.output[wave.first + t];
  }
  const BlockPlacement& left(std::uint64_t r, std::uint64_t k) const {
    return homes.left[r * g.inner_grid + k];
  }
  const BlockPlacement& right(std::uint64_t k, std::uint64_t c) const {
    return homes.right[k * g.column_grid + c];
  }
  std::uint64_t phase_count() const { return schedule.phases.size(); }
  std::uint32_t output_bytes(const BlockPlacement& o) const {
    return std::uint32_t{o.rows} * config.block_dimension * g.output_element_bytes;
  }

  Result<TileId> wave_tile(std::uint64_t t) const {
    // The error is built only on failure: this runs once per operand pair and tile.
    const auto tile = checked_cast<TileId>(t);
    if (!tile) {
      return std::unexpected(graph_error("GEMM wave tile overflow"));
    }
    return *tile;
  }

  // Each accumulator lives from the wave's first staging phase through the exchange phase that
  // moves the result out.
  Result<void> allocate_accumulators(const Wave& wave) {
    const std::uint64_t wave_start = phase_count();
    const std::uint64_t wave_end = wave_start + 2 * std::uint64_t{g.inner_batches} + 1;
    for (std::uint64_t t = 0; t < wave.size; ++t) {
      auto tile = wave_tile(t);
      VESK_TRY(tile);
      const BlockPlacement& o = output(wave, t);
      schedule.allocations.push_back({ids.accumulator(wave.first + t), *tile, OUTPUT_ADDRESS,
                                      output_bytes(o), wave_start, wave_end,
                                      AllocationKind::home()});
    }
    return {};
  }

  // Streams the operand pair of every inner block of [start, end) into each compute tile that
  // does not hold it already; pair k - start takes the k - start-th slot of the window.
  Result<void> append_staging_phase(const Wave& wave, std::uint32_t start, std::uint32_t end) {
    const std::uint64_t phase = phase_count();
    ExchangePhase exchange;
    // At most a left and a right operand per (inner block, wave tile).
    exchange.transfers.reserve(2 * std::uint64_t{end - start} * wave.size);
    for (std::uint32_t k = start; k < end; ++k) {
      const std::uint32_t slot_offset = (k - start) * g.exchange_slot_bytes;
      for (std::uint64_t t = 0; t < wave.size; ++t) {
        auto tile = wave_tile(t);
        VESK_TRY(tile);
        const BlockPlacement& o = output(wave, t);
        const BlockPlacement& l = left(o.block_row, k);
        if (l.tile != *tile) {
          const std::uint32_t bytes =
              std::uint32_t{l.rows} * config.inner_block_dimension * g.input_element_bytes;
          exchange.transfers.push_back({l.tile, *tile, l.tensor, bytes});
          schedule.allocations.push_back({l.tensor, *tile, LEFT_EXCHANGE_ADDRESS + slot_offset,
                                          bytes, phase, phase + 1,
                                          AllocationKind::exchange_staging(phase)});
        }
        const BlockPlacement& r = right(k, o.block_column);
        if (r.tile != *tile) {
          exchange.transfers.push_back({r.tile, *tile, r.tensor, g.right_block_bytes});
          schedule.allocations.push_back({r.tensor, *tile, g.right_exchange_address + slot_offset,
                                          g.right_block_bytes, phase, phase + 1,
                                          AllocationKind::exchange_staging(phase)});
        }
      }
    }
    schedule.phases.emplace_back(std::move(exchange));
    return {};
  }

  // Filled in ascending key order, so every entry goes to the end of the map without a search
  // and without the temporary copies of an initializer list.
  void fill_gemm_metadata(std::map<std::string, std::string>& metadata, const Wave& wave,
                          const BlockPlacement& o, std::uint32_t k) const {
    const auto add = [&metadata](std::string_view name, std::string value) {
      metadata.emplace_hint(metadata.end(), name, std::move(value));
    };
    add("block_dimension", std::to_string(config.block_dimension));
    add("inner_block", std::to_string(k));
    add("inner_block_dimension", std::to_string(config.inner_block_dimension));
    add("label", fmt::format("GEMM block ({}, {}) inner block {}", o.block_row, o.block_column, k));
    add("output_block_column", std::to_string(o.block_column));
    add("output_block_row", std::to_string(o.block_row));
    add("output_bytes", std::to_string(output_bytes(o)));
    add("row_start", std::to_string(o.row_start));
    add("rows", std::to_string(o.rows));
    add("wave", std::to_string(wave.index));
  }

  // Widens stored FP8 weight block (k, o.block_column) into the tile's scratch in the
  // interleaved region, directly before the GEMM that reads it. Built in place at the end of
  // `commands`.
  void append_expansion_command(std::vector<KernelCommand>& commands, const Wave& wave, TileId tile,
                                std::uint64_t i, const BlockPlacement& o, std::uint32_t k) const {
    const TensorId weights = right(k, o.block_column).tensor;
    KernelCommand& command = commands.emplace_back();
    command.tile = tile;
    command.output = ids.widened(i);
    command.inputs = {weights, weights};
    command.arguments = {std::uint32_t{config.inner_block_dimension} * config.block_dimension,
                         static_cast<std::uint8_t>(config.data_type.weight_scale())};
    command.specialization.operation = "expand_f8_f143_to_f16";
    command.specialization.shape = {config.inner_block_dimension, config.block_dimension};
    command.specialization.worker_count = KERNEL_WORKERS;
    command.specialization.role = "weight-expansion";
    command.specialization.alignment = 4;
    if (config.retain_profile_metadata) {
      command.metadata = {
          {"label", "expand FP8 weights to FP16"},
          {"wave", std::to_string(wave.index)},
          {"inner_block", std::to_string(k)},
          {"bytes", std::to_string(g.expanded_right_block_bytes)},
      };
    }
  }

  // What every GEMM command of a plan shares, worked out once rather than per command.
  struct GemmKernels {
    // Kernel names by [first inner block][shard of base_rows rows].
    std::string_view operation[2][2];
    // The hardware scale field, the low six bits of the two's-complement product scale.
    std::optional<std::uint32_t> scale_argument;
    bool expands_weights = false;
  };

  GemmKernels gemm_kernels() const {
    const GemmDataType& type = config.data_type;
    GemmKernels kernels{
        .operation = {{type.kernel_operation(false, false), type.kernel_operation(false, true)},
                      {type.kernel_operation(true, false), type.kernel_operation(true, true)}},
        .scale_argument = std::nullopt,
        .expands_weights = type.expands_weights(),
    };
    if (const auto scale = type.product_scale()) {
      kernels.scale_argument = static_cast<std::uint16_t>(*scale) & 0x3FU;
    }
    return kernels;
  }

  // Built in place at the end of `commands`.
  void append_gemm_command(std::vector<KernelCommand>& commands, const GemmKernels& kernels,
                           const Wave& wave, TileId tile, std::uint64_t i, const BlockPlacement& o,
                           std::uint32_t k) const {
    const TensorId right_operand =
        kernels.expands_weights ? ids.widened(i) : right(k, o.block_column).tensor;
    KernelCommand& command = commands.emplace_back();
    command.tile = tile;
    command.output = ids.accumulator(i);
    command.inputs = {left(o.block_row, k).tensor, right_operand};
    if (kernels.scale_argument) {
      command.arguments = {*kernels.scale_argument};
    }
    command.specialization.operation = kernels.operation[k == 0 ? 1 : 0][o.rows == g.base_rows];
    command.specialization.shape = {o.rows, config.inner_block_dimension, config.block_dimension};
    command.specialization.worker_count = KERNEL_WORKERS;
    command.specialization.role = "blocked-gemm";
    command.specialization.alignment = 32;
    if (config.retain_profile_metadata) {
      fill_gemm_metadata(command.metadata, wave, o, k);
    }
  }

  // One GEMM command per (inner block, wave tile), inner blocks outermost; for FP8 weights each
  // is preceded by the expansion of its weight block into the tile's scratch.
  Result<void> append_gemm_phase(const Wave& wave, std::uint32_t start, std::uint32_t end) {
    const std::uint64_t phase = phase_count();
    const GemmKernels kernels = gemm_kernels();
    if (kernels.expands_weights) {
      // The widened area belongs to this compute phase alone: an empty lifetime at the fixed
      // scratch address reserved for it.
      for (std::uint64_t t = 0; t < wave.size; ++t) {
        auto tile = wave_tile(t);
        VESK_TRY(tile);
        schedule.allocations.push_back({ids.widened(wave.first + t), *tile,
                                        g.expanded_right_address, g.expanded_right_block_bytes,
                                        phase, phase, AllocationKind::home()});
      }
    }
    ComputePhase compute{.op = phase, .commands = {}};
    compute.commands.reserve((kernels.expands_weights ? 2 : 1) * (end - start) * wave.size);
    for (std::uint32_t k = start; k < end; ++k) {
      for (std::uint64_t t = 0; t < wave.size; ++t) {
        const auto tile = static_cast<TileId>(t);  // checked above or by the staging phase
        const std::uint64_t i = wave.first + t;
        const BlockPlacement& o = output(wave, t);
        if (kernels.expands_weights) {
          append_expansion_command(compute.commands, wave, tile, i, o, k);
        }
        append_gemm_command(compute.commands, kernels, wave, tile, i, o, k);
      }
    }
    schedule.phases.emplace_back(std::move(compute));
    return {};
  }

  // One piece of a finished output block small enough for one transfer.
  struct OutputChunk {
    TileId compute_tile = 0;
    const BlockPlacement* output = nullptr;
    TensorId tensor = 0;
    std::uint32_t row_offset = 0;
    std::uint32_t rows = 0;
    std::uint32_t byte_offset = 0;
    std::uint32_t bytes = 0;
  };

  Result<std::vector<OutputChunk>> output_chunks(const Wave& wave) const {
    const std::uint32_t row_bytes = std::uint32_t{config.block_dimension} * g.output_element_bytes;
    const std::uint32_t max_transfer_rows = TRANSFER_BYTES / row_bytes;
    if (max_transfer_rows > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(graph_error("GEMM evacuation row limit overflow"));
    }
    // The supported block widths keep a row far below one transfer; at most two chunks follow
    // from the accumulator's 32 KiB bound.
    assert(max_transfer_rows > 0);
    std::vector<OutputChunk> chunks;
    for (std::uint64_t t = 0; t < wave.size; ++t) {
      auto tile = wave_tile(t);
      VESK_TRY(tile);
      const BlockPlacement& o = output(wave, t);
      std::uint32_t j = 0;
      for (std::uint32_t row_offset = 0; row_offset < o.rows; ++j) {
        const std::uint32_t rows = std::min<std::uint32_t>(o.rows - row_offset, max_transfer_rows);
        chunks.push_back({*tile, &o, ids.chunk(wave.first + t, j), row_offset, rows,
                          row_offset * row_bytes, rows * row_bytes});
        row_offset += rows;
      }
    }
    return chunks;
  }

  // Sends every chunk from the accumulator into the home tile's exchange window; the copy phase
  // after it writes the chunk into the home block through an alias.
  void append_output_move(const std::vector<OutputChunk>& chunks) {
    const std::uint64_t phase = phase_count();
    ExchangePhase exchange;
    exchange.transfers.reserve(chunks.size());
    for (const OutputChunk& chunk : chunks) {
      const BlockPlacement& o = *chunk.output;
      schedule.allocations.push_back({chunk.tensor, chunk.compute_tile,
                                      OUTPUT_ADDRESS + chunk.byte_offset, chunk.bytes, phase, phase,
                                      AllocationKind::home()});
      schedule.allocations.push_back(
          {chunk.tensor, o.tile, exchange::EXCHANGE_WINDOW_BASE + chunk.byte_offset, chunk.bytes,
           phase, phase + 1, AllocationKind::exchange_staging(phase)});
      schedule.allocations.push_back({chunk.tensor, o.tile, o.address + chunk.byte_offset,
                                      chunk.bytes, phase + 1, phase + 2,
                                      AllocationKind::home_alias(o.tensor)});
      exchange.transfers.push_back({chunk.compute_tile, o.tile, chunk.tensor, chunk.bytes});
    }
    schedule.phases.emplace_back(std::move(exchange));
  }

  Result<void> append_output_copies(const Wave& wave, const std::vector<OutputChunk>& chunks) {
    const std::uint64_t phase = phase_count();
    ComputePhase compute{.op = phase, .commands = {}};
    compute.commands.reserve(chunks.size());
    for (const OutputChunk& chunk : chunks) {
      const BlockPlacement& o = *chunk.output;
      // 64-bit words split over the six workers.
      const std::uint32_t units = chunk.bytes / 8;
      const auto shape_units = checked_cast<std::uint64_t>(units);
      if (!shape_units) {
        return std::unexpected(graph_error("GEMM output copy size overflow"));
      }
      const std::uint32_t row_end = chunk.row_offset + chunk.rows;
      KernelCommand command{
          .tile = o.tile,
          .output = chunk.tensor,
          .inputs = {chunk.tensor, chunk.tensor},
          .arguments = planning::worker_split(units),
          .specialization = {.operation = "copy_u64",
                             .shape = {},
                             .worker_count = KERNEL_WORKERS,
                             .role = "gemm-output",
                             .alignment = 8},
          .metadata = {},
      };
      if (config.retain_profile_metadata) {
        command.specialization.shape = {*shape_units};
        command.specialization.role =
            fmt::format("output-wave-{}-rows-{}..{}", wave.index, chunk.row_offset, row_end);
        command.metadata = {
            {"label", fmt::format("store GEMM block ({}, {}) rows {}..{}", o.block_row,
                                  o.block_column, chunk.row_offset, row_end)},
            {"wave", std::to_string(wave.index)},
            {"output_block_row", std::to_string(o.block_row)},
            {"output_block_column", std::to_string(o.block_column)},
            {"row_start", std::to_string(o.row_start + chunk.row_offset)},
            {"rows", std::to_string(chunk.rows)},
            {"bytes", std::to_string(chunk.bytes)},
        };
      }
      compute.commands.push_back(std::move(command));
    }
    schedule.phases.emplace_back(std::move(compute));
    return {};
  }

  // 2 × inner_batches + 2 phases: (staging, GEMM) per inner batch, then (move, copy).
  Result<void> append_wave(const Wave& wave) {
    if (auto done = allocate_accumulators(wave); !done) {
      return done;
    }
    for (std::uint32_t start = 0; start < g.inner_grid; start += g.inner_batch_size) {
      const std::uint32_t end = std::min(start + g.inner_batch_size, g.inner_grid);
      if (auto done = append_staging_phase(wave, start, end); !done) {
        return done;
      }
      if (auto done = append_gemm_phase(wave, start, end); !done) {
        return done;
      }
    }
    auto chunks = output_chunks(wave);
    VESK_TRY(chunks);
    append_output_move(*chunks);
    return append_output_copies(wave, *chunks);
  }
};

// Output indices are cut into waves of tile_count; the last wave may be partial.
Result<void> append_waves(const BlockedGemmConfig& config, const GemmGeometry& g,
                          const TensorNumbering& ids, const BlockHomes& homes, Schedule& schedule) {
  WaveEmitter emitter{config, g, ids, homes, schedule};
  const std::uint64_t tiles = config.tile_count;
  const std::uint64_t waves = ceil_div(g.output_block_count, tiles);
  schedule.phases.reserve(waves * (2 * std::uint64_t{g.inner_batches} + 2));
  // Per output block: its accumulator, a widened weight block per inner batch, at most a left
  // and a right staging block per inner block, and three blocks for each of at most two moved
  // chunks. Only a capacity hint; every factor is far below 2^32, so the sum stays in range.
  const std::uint64_t widened_per_output = config.data_type.expands_weights() ? g.inner_batches : 0;
  schedule.allocations.reserve(schedule.allocations.size() +
                               g.output_block_count *
                                   (1 + widened_per_output + 2 * std::uint64_t{g.inner_grid} + 6));
  for (std::uint64_t w = 0; w < waves; ++w) {
    const std::uint64_t first = w * tiles;
    const Wave wave{w, first, std::min(tiles, g.output_block_count - first)};
    if (auto done = emitter.append_wave(wave); !done) {
      return done;
    }
  }
  return {};
}

}  // namespace

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  VESK_TRY(check_configuration(config));
  VESK_TRY(check_within_tile_sram(config.data_limit));
  VESK_TRY(check_product_scale(config.data_type));
  auto geometry = derive_geometry(config);
  VESK_TRY(geometry);
  const TensorNumbering ids(*geometry);
  auto homes = place_block_homes(config, *geometry, ids);
  VESK_TRY(homes);
  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.schedule.allocations = std::move(homes->allocations);
  VESK_TRY(append_waves(config, *geometry, ids, *homes, plan.schedule));
  plan.left = std::move(homes->left);
  plan.right = std::move(homes->right);
  plan.output = std::move(homes->output);
  return plan;
}

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  // False, leaving `tensor` as it was, when the shifted identifier would not fit.
  const auto shift = [base](TensorId& tensor) {
    const auto shifted = checked_add(tensor, base);
    if (!shifted) {
      return false;
    }
    tensor = *shifted;
    return true;
  };
  const auto overflow = [] {
    return Result<void>(std::unexpected(graph_error("GEMM tensor ID overflow")));
  };
  for (auto* placements : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& placement : *placements) {
      if (!shift(placement.tensor)) {
        return overflow();
      }
    }
  }
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!shift(allocation.tensor) ||
        (allocation.kind.is_alias() && !shift(allocation.kind.payload))) {
      return overflow();
    }
  }
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (Transfer& transfer : exchange->transfers) {
        if (!shift(transfer.tensor)) {
          return overflow();
        }
      }
      continue;
    }
    for (KernelCommand& command : std::get<ComputePhase>(phase).commands) {
      if (!shift(command.output)) {
        return overflow();
      }
      for (TensorId& input : command.inputs) {
        if (!shift(input)) {
          return overflow();
        }
      }
    }
  }
  return {};
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  if (rotation == 0) {
    return {};
  }
  const std::uint32_t tile_count = plan.schedule.tile_count;
  if (tile_count == 0) {
    return std::unexpected(graph_error("GEMM tile rotation requires tiles"));
  }
  // Formed in 32 bits: a 16-bit sum would wrap at 65536, which is no rotation modulo a tile
  // count that does not divide it.
  const auto rotate = [&](TileId& tile) {
    tile = static_cast<TileId>((std::uint32_t{tile} + rotation) % tile_count);
  };
  for (auto* placements : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& placement : *placements) {
      rotate(placement.tile);
    }
  }
  for (Allocation& allocation : plan.schedule.allocations) {
    rotate(allocation.tile);
  }
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      for (Transfer& transfer : exchange->transfers) {
        rotate(transfer.source_tile);
        rotate(transfer.destination_tile);
      }
      continue;
    }
    for (KernelCommand& command : std::get<ComputePhase>(phase).commands) {
      rotate(command.tile);
    }
  }
  std::map<TileId, std::uint32_t> peak_sram;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) {
    TileId rotated = tile;
    rotate(rotated);
    if (!peak_sram.emplace(rotated, bytes).second) {
      return std::unexpected(
          graph_error("GEMM tile rotation produced duplicate peak SRAM entries"));
    }
  }
  plan.schedule.peak_sram = std::move(peak_sram);
  return {};
}

}  // namespace vesk::compiler
