/*
 * Plans FP16 layer norm with two affine rows over row-sharded activations. The stand-alone plan
 * puts one shard per tile at data_base, then appends the norm to that schedule. Appending picks
 * the least-loaded shard's tile to hold the affine rows in its resident arenas. An exchange phase
 * copies both rows to the start of each other shard tile's exchange window. A compute phase then
 * runs one kernel per shard, writing a new output in the transient arenas. A colocated residual
 * shard turns the kernel into a fused add and norm, and new tensor ids are numbered above every id
 * already in the schedule.
 */
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include "affine_layer_norm_step.hpp"
#include "row_planning.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/planning/arena_space.hpp"
#include "vesk/compiler/planning/tile_checks.hpp"
#include "vesk/compiler/planning/window_staging.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::rowwise {
namespace {

// Epsilon travels to the kernel in units of 2^-30 and must stay below 2^-10.
constexpr double EPSILON_SCALE = 1073741824.0;
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;

// ---- stand-alone plan ----

CompileError invalid_standalone_config() {
  return CompileError::graph(
      "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and "
      "aligned SRAM");
}

Result<void> validate_standalone_config(const AffineLayerNormConfig& config) {
  // Columns must be a multiple of 16 and data_base a multiple of KERNEL_ALIGNMENT; data_limit has
  // no alignment rule here.
  if (config.rows == 0 || config.columns == 0 || config.row_block_dimension == 0 ||
      config.tile_count == 0 || config.columns % 16 != 0 || config.data_base >= config.data_limit ||
      config.data_base % KERNEL_ALIGNMENT != 0) {
    return std::unexpected(invalid_standalone_config());
  }
  return {};
}

// Consecutive blocks of `row_block_dimension` rows on tiles 0, 1, ..., each at `data_base`, held
// by tensor s from phase 0 on.
Result<std::vector<RowShardPlacement>> place_input_shards(const AffineLayerNormConfig& config,
                                                          Schedule& schedule) {
  // Ceiling division: 100 rows in blocks of 32 give 4 shards of 32, 32, 32 and 4 rows. The sum is
  // taken in 32 bits so it cannot wrap.
  const std::uint32_t shard_count =
      (std::uint32_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  // Each shard takes its own tile, shard s on tile s.
  if (config.tile_count < shard_count) {
    return std::unexpected(CompileError::graph(fmt::format(
        "FP16 affine layer norm needs {} tiles for its row shards but only {} are available",
        shard_count, config.tile_count)));
  }
  std::vector<RowShardPlacement> input;
  input.reserve(shard_count);
  // The inputs, then the append step's two affine rows, at most two staged copies and one output
  // per shard.
  schedule.allocations.reserve(std::size_t{4} * shard_count + 2);
  for (std::uint32_t s = 0; s < shard_count; ++s) {
    // Both fit 16 bits: s < tile_count and row_start < rows.
    const auto tile = *checked_cast<TileId>(s);
    const auto row_start = *checked_cast<std::uint16_t>(s * config.row_block_dimension);
    // Only the last shard can be short; in the example above its 4 rows are 100 minus its start of
    // 96.
    const auto rows = std::min<std::uint16_t>(config.row_block_dimension, config.rows - row_start);
    // Two bytes per FP16 element, held in 64 bits so the end check below cannot wrap; an end
    // exactly at data_limit is allowed.
    const std::uint64_t activation_bytes = std::uint64_t{config.columns} * rows * 2;
    if (config.data_base + activation_bytes > config.data_limit) {
      return std::unexpected(CompileError::memory(
          fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", s, config.data_limit)));
    }
    // Other tiles receive the affine rows at the start of the exchange window, so a shard there
    // would be overwritten before it is normalised.
    if (exchange::meets_exchange_window(config.data_base, config.data_base + activation_bytes)) {
      return std::unexpected(CompileError::memory(
          fmt::format("FP16 affine layer norm shard {} meets the exchange window [0x{:x}, 0x{:x})",
                      s, exchange::EXCHANGE_WINDOW_BASE, exchange::EXCHANGE_WINDOW_LIMIT)));
    }
    // Shard s is tensor s, so ids 0 to shard_count - 1 are taken before the append step numbers
    // above them.
    input.push_back({tile, row_start, rows, config.columns, TensorId{s}, config.data_base});
    schedule.allocations.push_back({.tensor = TensorId{s},
                                    .tile = tile,
                                    .address = config.data_base,
                                    // At most data_limit - data_base, checked above.
                                    .size = *checked_cast<std::uint32_t>(activation_bytes),
                                    .live_from = 0,
                                    .live_until = OPEN_END,
                                    .kind = AllocationKind::home()});
  }
  return input;
}

// ---- append step ----

// Round to nearest, halves away from zero, saturating to [0, 2^32 - 1]; NaN gives 0.
std::uint32_t epsilon_in_q30(float epsilon) {
  // With epsilon 1e-5 the product is 10737.41824, which rounds to 10737. The negated comparison
  // below also sends negatives and zero to 0.
  const double scaled = std::round(static_cast<double>(epsilon) * EPSILON_SCALE);
  if (!(scaled > 0.0)) {
    return 0;
  }
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

// What the shards and the configuration fix for the whole step.
struct NormShape {
  // Shared by every shard; validation rejects zero and values not divisible by 16.
  std::uint16_t columns = 0;
  // Epsilon in units of 2^-30, between 1 and EPSILON_Q30_LIMIT - 1 after validation.
  std::uint32_t epsilon_q30 = 0;
};

Result<NormShape> validate_append_input(const Schedule& schedule,
                                        std::span<const RowShardPlacement> input,
                                        const AppendAffineLayerNormConfig& config) {
  // The configuration carries epsilon as raw float bits.
  const float epsilon = std::bit_cast<float>(config.epsilon_bits);
  const std::uint32_t epsilon_q30 = epsilon_in_q30(epsilon);
  // Columns come from the first shard and every shard must match them; an empty input reads as 0
  // columns and is rejected below.
  const std::uint16_t columns = input.empty() ? 0 : input.front().columns;
  // Tiles outside the schedule are named, as by every row-wise planner.
  VESK_TRY(planning::check_input_tiles(input, schedule.tile_count, "layer norm input shard"));
  const bool shards_fit = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
    return shard.columns == columns && shard.address % KERNEL_ALIGNMENT == 0;
  });
  // Epsilon must be finite, round to at least one unit of 2^-30 and stay below EPSILON_Q30_LIMIT
  // units. Tile errors found above are reported before any of these.
  if (input.empty() || columns == 0 || columns % 16 != 0 || !shards_fit ||
      config.data_base % KERNEL_ALIGNMENT != 0 || config.data_base >= config.data_limit ||
      !std::isfinite(epsilon) || epsilon_q30 == 0 || epsilon_q30 >= EPSILON_Q30_LIMIT) {
    return std::unexpected(CompileError::graph(
        "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon"));
  }
  return NormShape{columns, epsilon_q30};
}

// Arenas are half-open, and only the start address is tested, not the whole allocation.
bool in_some_arena(std::uint32_t address, std::span<const MemoryArena> arenas) {
  return std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
    return arena.base <= address && address < arena.limit;
  });
}

// The shard whose tile holds the fewest resident bytes live before the compute phase; ties go to
// the lower tile, then to the earlier shard in input order.
const RowShardPlacement& least_loaded_shard(const Schedule& schedule,
                                            std::span<const RowShardPlacement> input,
                                            std::span<const MemoryArena> resident,
                                            std::uint64_t compute_phase) {
  // Pressure counts only resident bytes live at some phase before the compute phase, indexed by
  // tile; allocations on tiles past the vector's end are ignored.
  std::vector<std::uint64_t> pressure(tiles_spanned(input), 0);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile < pressure.size() && allocation.live_from < compute_phase &&
        allocation.live_until > 0 && in_some_arena(allocation.address, resident)) {
      pressure[allocation.tile] += allocation.size;
    }
  }
  // min_element returns the first smallest key, so equal pressure and tile go to the earlier
  // shard; the input is non-empty after validation. With 4096 resident bytes on tile 0 and 1024 on
  // tile 1, a shard on tile 1 is chosen.
  return *std::ranges::min_element(input, {}, [&](const RowShardPlacement& shard) {
    return std::tuple{pressure[shard.tile], shard.tile};
  });
}

// Places the two affine rows back to back at the highest free place of the owner tile's resident
// arenas, live for the whole execution.
Result<std::vector<RowShardPlacement>> place_affine_rows(Schedule& schedule,
                                                         const RowShardPlacement& owner,
                                                         std::uint16_t columns,
                                                         const MemoryPolicy& memory,
                                                         TensorNumbering& tensors) {
  // Columns are 16-bit, so two bytes per column stays well inside 32 bits; with 768 columns each
  // row is 1536 bytes and the pair is 3072.
  const std::uint32_t row_bytes = std::uint32_t{columns} * 2;
  // Both rows are found as one block of twice the row size, so row 1 sits directly after row 0.
  // The block is aligned to KERNEL_ALIGNMENT and taken from the high end of the resident arenas.
  const auto address =
      find_free_region_in_arenas(schedule.allocations, owner.tile, row_bytes * 2, 0, OPEN_END,
                                 memory.resident, KERNEL_ALIGNMENT, MemoryPlacement::High);
  VESK_TRY(address);
  std::vector<RowShardPlacement> affine;
  for (std::uint16_t row = 0; row < 2; ++row) {
    // Row tensors are taken in order, so row 1's id directly follows row 0's.
    const auto tensor = tensors.take();
    VESK_TRY(tensor);
    // The pair lies inside an arena, so the second row's address fits 32 bits.
    const std::uint32_t row_address = *address + row * row_bytes;
    // Each row is recorded as a one-row shard whose row_start is its row index, 0 or 1.
    affine.push_back({owner.tile, row, 1, columns, *tensor, row_address});
    schedule.allocations.push_back({.tensor = *tensor,
                                    .tile = owner.tile,
                                    .address = row_address,
                                    .size = row_bytes,
                                    .live_from = 0,
                                    .live_until = OPEN_END,
                                    .kind = AllocationKind::home()});
  }
  return affine;
}

// A right operand pairs with the input shard of the same tile, rows and columns.
struct ColocatedShard {
  // A right shard pairs only when all four values match an input shard's.
  auto operator()(const RowShardPlacement& shard) const {
    return std::tuple{shard.tile, shard.row_start, shard.rows, shard.columns};
  }
};
using RightShardIndex = FirstShardWithKey<ColocatedShard>;

KernelCommand norm_command(const RowShardPlacement& shard, const RowShardPlacement* right,
                           TensorId output, TensorId affine_row0, const NormShape& shape) {
  // Only row 0's tensor is passed, because on the owner and on every receiving tile row 1 lies
  // directly after it.
  KernelCommand command{
      .tile = shard.tile,
      .output = output,
      .inputs = {shard.tensor, affine_row0},
      .arguments = {shard.rows, shape.columns, shape.epsilon_q30},
      .specialization = {.operation = "layer_norm_affine_f16",
                         .shape = {shard.rows, shape.columns},
                         .worker_count = KERNEL_WORKERS,
                         .role = "normalize",
                         .alignment = KERNEL_ALIGNMENT},
      .metadata = kernel_metadata(
          "affine LayerNorm",
          {{"row_start", shard.row_start}, {"rows", shard.rows}, {"columns", shape.columns}}),
  };
  // With a colocated residual shard, its tensor goes between the input and row 0, and the
  // operation, role and label switch to the fused add.
  if (right != nullptr) {
    command.inputs = {shard.tensor, right->tensor, affine_row0};
    command.specialization.operation = "add_layer_norm_affine_f16";
    command.specialization.role = "add-and-normalize";
    command.metadata["label"] = "fused residual add and LayerNorm";
  }
  return command;
}

// The phase pair under construction: the affine rows' transfers and the per-shard kernels.
struct NormPhases {
  // Index of the phase that copies the affine rows; compute_phase is the one right after, matching
  // the order in which both are pushed.
  std::uint64_t exchange_phase = 0;
  std::uint64_t compute_phase = 0;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  // Tiles that already receive the affine rows: several shards on one tile share one copy.
  std::vector<bool> staged;
};

// Sends both affine rows to the shard's tile unless it owns them or already receives them; the
// copies sit at the start of the exchange window, row 1 directly after row 0.
void stage_affine_rows(Schedule& schedule, NormPhases& phases,
                       std::span<const RowShardPlacement> affine, TileId tile) {
  const RowShardPlacement& owner = affine.front();
  // The owner already holds the rows in its resident arenas, and a tile already staged shares the
  // first copy.
  if (tile == owner.tile || phases.staged[tile]) {
    return;
  }
  phases.staged[tile] = true;
  const std::uint32_t row_bytes = std::uint32_t{owner.columns} * 2;
  for (std::uint32_t row = 0; row < 2; ++row) {
    const TensorId tensor = affine[row].tensor;
    // One transfer per row from the owner tile. Each copy is allocated live from the exchange
    // phase until the compute phase and tagged as exchange staging.
    phases.transfers.push_back({owner.tile, tile, tensor, row_bytes});
    schedule.allocations.push_back(
        {.tensor = tensor,
         .tile = tile,
         .address = exchange::EXCHANGE_WINDOW_BASE + row * row_bytes,
         .size = row_bytes,
         .live_from = phases.exchange_phase,
         .live_until = phases.compute_phase,
         .kind = AllocationKind::exchange_staging(phases.exchange_phase)});
  }
}

Result<std::vector<RowShardPlacement>> normalize_shards(
    Schedule& schedule, NormPhases& phases, std::span<const RowShardPlacement> input,
    const std::optional<RightShardIndex>& right, std::span<const RowShardPlacement> affine,
    const NormShape& shape, const MemoryPolicy& memory, TensorNumbering& tensors) {
  // With no transient arenas the hull is a default MemoryArena, so occupancy is read over that
  // default range.
  const MemoryArena transient = planning::arena_hull(memory.transient).value_or(MemoryArena{});
  // Outputs may reuse bytes whose owners are dead by the compute phase; this includes the affine
  // rows, which are live from phase 0.
  TileOccupancy occupied =
      occupied_intervals_by_tile(schedule.allocations, tiles_spanned(input), phases.compute_phase,
                                 OPEN_END, transient.base, transient.limit);
  std::vector<RowShardPlacement> output;
  output.reserve(input.size());
  for (const RowShardPlacement& shard : input) {
    // Without a residual input every shard gets the plain norm kernel, and so does a shard with no
    // colocated right shard.
    const RowShardPlacement* right_shard = right ? right->find(shard) : nullptr;
    const auto bytes = f16_matrix_bytes(shard.rows, shape.columns, "row shard");
    VESK_TRY(bytes);
    // The output's id is taken before its allocation, so a failed allocation has already used an
    // id.
    const auto tensor = tensors.take();
    VESK_TRY(tensor);
    // Outputs go to the low end of the transient arenas. The allocator records the taken bytes in
    // occupied[shard.tile], as FreeSpace::place relies on, so shards on one tile get separate
    // outputs.
    const auto address = allocate_from_occupied_arenas(
        occupied[shard.tile], *bytes, memory.transient, KERNEL_ALIGNMENT, MemoryPlacement::Low);
    VESK_TRY(address);
    // Staging comes only after the allocation succeeds, so a shard that fails adds no transfers.
    stage_affine_rows(schedule, phases, affine, shard.tile);
    output.push_back({shard.tile, shard.row_start, shard.rows, shard.columns, *tensor, *address});
    // The output is live from the compute phase to the end of execution.
    schedule.allocations.push_back({.tensor = *tensor,
                                    .tile = shard.tile,
                                    .address = *address,
                                    .size = *bytes,
                                    .live_from = phases.compute_phase,
                                    .live_until = OPEN_END,
                                    .kind = AllocationKind::home()});
    phases.commands.push_back(
        norm_command(shard, right_shard, *tensor, affine.front().tensor, shape));
  }
  return output;
}

}  // namespace

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> residual_right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
  // Checks run in this order before the schedule is touched: memory policy, then input shape and
  // epsilon, then the exchange window, which the staged rows overwrite from its base.
  VESK_TRY(memory.validate());
  const auto shape = validate_append_input(schedule, input, config);
  VESK_TRY(shape);
  VESK_TRY(check_exchange_window_free(schedule, "layer norm"));
  // New ids start above every tensor already allocated, including the input shards.
  auto tensors = TensorNumbering::above(schedule, ROW_TENSOR_OVERFLOW);
  VESK_TRY(tensors);
  // The new phases go after the schedule's existing ones, exchange first.
  NormPhases phases{.exchange_phase = phase_count(schedule),
                    .compute_phase = phase_count(schedule) + 1,
                    .transfers = {},
                    .commands = {},
                    .staged = std::vector<bool>(tiles_spanned(input), false)};
  const RowShardPlacement& owner =
      least_loaded_shard(schedule, input, memory.resident, phases.compute_phase);
  // Other tiles receive both rows at the start of the exchange window; rows that do not fit it
  // would be written over the data beyond it.
  const std::uint32_t affine_bytes = std::uint32_t{shape->columns} * 4;
  const auto off_owner = [&](const RowShardPlacement& shard) { return shard.tile != owner.tile; };
  // When every shard sits on the owner tile nothing is staged, so the window size does not matter.
  if (affine_bytes > exchange::EXCHANGE_WINDOW_BYTES && std::ranges::any_of(input, off_owner)) {
    return std::unexpected(CompileError::graph(fmt::format(
        "FP16 affine layer norm rows of {} bytes exceed the exchange window", affine_bytes)));
  }
  auto affine = place_affine_rows(schedule, owner, shape->columns, memory, *tensors);
  VESK_TRY(affine);
  std::optional<RightShardIndex> right;
  if (residual_right) {
    right.emplace(*residual_right);
  }
  auto output = normalize_shards(schedule, phases, input, right, *affine, *shape, memory, *tensors);
  VESK_TRY(output);
  // The phases are pushed only once every shard has been planned, exchange then compute, the order
  // their indices assume.
  schedule.phases.push_back(ExchangePhase{std::move(phases.transfers)});
  schedule.phases.push_back(ComputePhase{phases.compute_phase, std::move(phases.commands)});
  return AppendedAffineLayerNorm{std::move(*affine), std::move(*output)};
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
  // The plain norm, with no residual operand.
  return append_affine_layer_norm_f16_impl(schedule, input, std::nullopt, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas) {
  // The caller's arenas hold the affine rows, and the outputs go into the single data arena.
  const MemoryPolicy memory{
      .resident = {affine_arenas.begin(), affine_arenas.end()},
      .transient = {MemoryArena{config.data_base, config.data_limit}},
      .resident_tile_assignment = ResidentTileAssignment::Balanced,
      .allocation_occupancy = {},
  };
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config) {
  const MemoryArena arena{config.data_base, config.data_limit};
  // The affine rows and the outputs share the one data arena.
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, {&arena, 1});
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  VESK_TRY(validate_standalone_config(config));
  // data_limit must also fall within tile SRAM.
  VESK_TRY(check_within_tile_sram(config.data_limit));
  Schedule schedule{.layouts = {},
                    .phases = {},
                    .allocations = {},
                    .tile_count = config.tile_count,
                    .peak_sram = {}};
  // Inputs are tensors 0 upward. The append step numbers its tensors above them and allocates
  // outputs in the same arena without overlapping the inputs, which stay live to the end.
  auto input = place_input_shards(config, schedule);
  VESK_TRY(input);
  // The append configuration takes the same data range and epsilon bits.
  auto appended = append_affine_layer_norm_f16(
      schedule, *input, {config.data_base, config.data_limit, config.epsilon_bits});
  VESK_TRY(appended);
  return AffineLayerNormPlan{std::move(schedule), std::move(*input), std::move(appended->affine),
                             std::move(appended->output)};
}

}  // namespace vesk::compiler::rowwise
