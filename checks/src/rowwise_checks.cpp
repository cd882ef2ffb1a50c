// Checks of the row-wise planners: layer norm over uneven shards, the residual add and its fused
// form, reblocking of GEMM output blocks into row shards, the blocked GeLU, and the helpers that
// end or extend tensor lifetimes between appended steps.
#include <bit>
#include <numeric>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/checks/row_inputs.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"

namespace vesk::compiler::rowwise::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_lowers;
using checks::expect_ok;
using checks::expect_validates;
using checks::input_allocation;
using checks::input_schedule;

namespace {

// The layer norms take epsilon as the bit pattern of a float, not as a float value.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6f);

// Reports through `expect` when the phase is missing or is an exchange phase. The returned
// reference points into `schedule.phases` and is only valid until that vector changes.
const ComputePhase& compute_phase(const Schedule& schedule, std::size_t index) {
  expect(index < schedule.phases.size(), "the compute phase to exist");
  const auto* phase = std::get_if<ComputePhase>(&schedule.phases[index]);
  expect(phase != nullptr, "a compute phase");
  return *phase;
}

// The exchange counterpart of `compute_phase`, with the same reporting and the same lifetime of
// the returned reference.
const ExchangePhase& exchange_phase(const Schedule& schedule, std::size_t index) {
  expect(index < schedule.phases.size(), "the exchange phase to exist");
  const auto* phase = std::get_if<ExchangePhase>(&schedule.phases[index]);
  expect(phase != nullptr, "an exchange phase");
  return *phase;
}

}  // namespace

// Each shard is 4 rows by 16 columns at 0x90000. Destination row 0 and its source both sit on tile
// 0, so that source needs no staging. Only the tile-2 source must move to tile 1, giving one
// transfer in phase 0, followed by one add command per destination shard in phase 1.
VESK_CHECK(row_sharded_add_stages_only_remote_sources) {
  const auto shard = [](TileId tile, std::uint16_t row_start, TensorId tensor) {
    return RowShardPlacement{tile, row_start, 4, 16, tensor, 0x90000};
  };
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 0), shard(1, 4, 1)};
  const std::vector<RowShardPlacement> source = {shard(0, 0, 2), shard(2, 4, 3)};
  Schedule schedule = input_schedule(3);
  const auto output =
      expect_ok(append_add_f16_row_shards_in_place(schedule, destination, source), "add");
  expect(output == destination, "the add to return the destination shards");
  const ExchangePhase& exchange = exchange_phase(schedule, 0);
  expect_eq(exchange.transfers.size(), std::size_t{1}, "transfers");
  expect_eq(exchange.transfers[0].source_tile, TileId{2}, "transfer source tile");
  expect_eq(exchange.transfers[0].destination_tile, TileId{1}, "transfer destination tile");
  expect_eq(compute_phase(schedule, 1).commands.size(), destination.size(), "add commands");
  // The shards' own storage is not in this schedule, so it cannot lower and its reads find no
  // data; the unit tests lower the add over inputs that are.
  expect_ok(schedule.validate_allocations(), "validate_allocations");
}

// 729 rows in blocks of 12 give 60 full shards of 12 (720 rows) and a last shard of 9, 61 shards
// in all. The row sum confirms that no row is lost or repeated.
VESK_CHECK(affine_layer_norm_balances_non_divisible_rows) {
  const AffineLayerNormPlan plan = expect_ok(plan_affine_layer_norm_f16({.rows = 729,
                                                                         .columns = 1152,
                                                                         .row_block_dimension = 12,
                                                                         .tile_count = 1472,
                                                                         .data_base = 0xa0000,
                                                                         .data_limit = 0xe8000,
                                                                         .epsilon_bits = EPSILON}),
                                             "plan_affine_layer_norm_f16");
  expect_eq(plan.input.size(), std::size_t{61}, "input shards");
  const unsigned rows = std::accumulate(
      plan.input.begin(), plan.input.end(), 0U,
      [](unsigned sum, const RowShardPlacement& shard) { return sum + shard.rows; });
  expect_eq(rows, 729U, "rows over all input shards");
  expect_eq(plan.input.back().rows, std::uint16_t{9}, "rows of the last shard");
  for (const RowShardPlacement& shard : plan.output) {
    // Every output shard address must be a multiple of 8.
    expect(shard.address % 8 == 0, "every output shard 8-byte aligned");
  }
  expect_validates(plan.schedule);
  expect_lowers(plan.schedule);
}

// Tensor 4's allocation starts out live only for phases 1..2. `make_tensors_resident` must widen
// it to run from phase 0 to OPEN_END.
VESK_CHECK(resident_tensors_cover_the_full_execution_lifetime) {
  Schedule schedule = input_schedule(1, {{.tensor = 4,
                                          .tile = 0,
                                          .address = 0x80000,
                                          .size = 0x80,
                                          .live_from = 1,
                                          .live_until = 2,
                                          .kind = AllocationKind::home()}});
  // An exchange phase is appended before the call, so the schedule has phases for the widened
  // lifetime to cover.
  schedule.phases.push_back(ExchangePhase{});
  const std::vector<TensorId> tensors = {4};
  expect_ok(make_tensors_resident(schedule, tensors), "make_tensors_resident");
  expect_eq(schedule.allocations[0].live_from, std::uint64_t{0}, "live_from");
  expect_eq(schedule.allocations[0].live_until, OPEN_END, "live_until");
  expect_validates(schedule);
  expect_lowers(schedule);
}

// A 2 by 2 grid of 13 by 64 blocks, one per tile, where tensor and tile both equal 2 * row +
// column. Together the blocks cover 26 rows by 128 columns. The output shards must all be the full
// 128 columns wide and cover all 26 rows.
VESK_CHECK(c16_outputs_reblock_to_complete_balanced_row_shards) {
  std::vector<BlockPlacement> blocks;
  std::vector<Allocation> allocations;
  for (std::uint16_t block_row = 0; block_row < 2; ++block_row) {
    for (std::uint16_t block_column = 0; block_column < 2; ++block_column) {
      const std::uint16_t n = 2 * block_row + block_column;
      blocks.push_back({.tensor = n,
                        .tile = n,
                        .address = 0xa0000,
                        .block_row = block_row,
                        .block_column = block_column,
                        .row_start = static_cast<std::uint16_t>(13 * block_row),
                        .rows = 13,
                        .column_start = static_cast<std::uint16_t>(64 * block_column),
                        .columns = 64});
      allocations.push_back(input_allocation(blocks.back()));
    }
  }
  Schedule schedule = input_schedule(8, allocations);
  const std::vector<MemoryArena> arenas = {{0xb0000, 0xe8000}};
  const auto output =
      expect_ok(append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 128, 20, arenas),
                "reblocking");
  unsigned rows = 0;
  for (const RowShardPlacement& shard : output) {
    rows += shard.rows;
    expect_eq(shard.columns, std::uint16_t{128}, "output shard columns");
  }
  expect_eq(rows, 26U, "rows over all output shards");
  bool reblocked = false;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<ComputePhase>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        // `reblocked` stays true once any command matches, so a single qualifying command anywhere
        // in the schedule satisfies the check.
        reblocked |= command.specialization.operation == "reblock_f16_c16_to_a16" &&
                     command.arguments.size() == 3;
      }
    } else {
      for (const Transfer& transfer : std::get<ExchangePhase>(phase).transfers) {
        // 13 rows * 64 columns * 2 bytes per F16 element = 1664 bytes, the size of one source
        // block.
        expect(transfer.bytes <= 13 * 64 * 2, "every transfer at most one block");
      }
    }
  }
  expect(reblocked, "a reblock_f16_c16_to_a16 command with three arguments");
  expect_validates(schedule);
  expect_lowers(schedule);
}

// Tensors 0 and 1 each hold 0x80 bytes and start with open-ended lifetimes. The empty compute
// phase gives `end_tensor_lifetimes` a step after which tensor 0 can end. The norm's window
// 0xa0000..0xa00c0 is 192 bytes and starts on tensor 0's old bytes. The output must reuse 0xa0000,
// and the affine rows must go elsewhere in the window.
VESK_CHECK(appended_norm_reuses_storage_after_tensor_lifetime_ends) {
  // Tile 0, row 0, 4 rows by 16 columns of tensor 1 at 0xb0000: 4 * 16 * 2 = 128 = 0x80 bytes,
  // which matches tensor 1's allocation.
  const RowShardPlacement input{0, 0, 4, 16, 1, 0xb0000};
  Schedule schedule = input_schedule(1, {{.tensor = 0,
                                          .tile = 0,
                                          .address = 0xa0000,
                                          .size = 0x80,
                                          .live_from = 0,
                                          .live_until = OPEN_END,
                                          .kind = AllocationKind::home()},
                                         {.tensor = 1,
                                          .tile = 0,
                                          .address = 0xb0000,
                                          .size = 0x80,
                                          .live_from = 0,
                                          .live_until = OPEN_END,
                                          .kind = AllocationKind::home()}});
  schedule.phases.push_back(ComputePhase{.op = 0, .commands = {}});
  expect_ok(end_tensor_lifetimes(schedule, TensorId{0}), "end_tensor_lifetimes");
  const std::vector<RowShardPlacement> inputs = {input};
  const auto appended = expect_ok(
      append_affine_layer_norm_f16(
          schedule, inputs, {.data_base = 0xa0000, .data_limit = 0xa00c0, .epsilon_bits = EPSILON}),
      "append_affine_layer_norm_f16");
  expect_eq(appended.output.front().address, std::uint32_t{0xa0000},
            "output address in the ended tensor's bytes");
  expect(appended.affine.front().address != appended.output.front().address,
         "the affine rows apart from the output");
  expect_validates(schedule);
  expect_lowers(schedule);
}

// The residual and right shards both sit on tile 0, so the exchange phase must stay empty. Phase 1
// must hold a single fused command whose first input is the residual tensor 0.
VESK_CHECK(colocated_residual_layer_norm_uses_one_fused_compute_phase) {
  const RowShardPlacement residual{0, 0, 8, 64, 0, 0xa0000};
  const RowShardPlacement right{0, 0, 8, 64, 1, 0xa1000};
  Schedule schedule = input_schedule(1, {input_allocation(residual), input_allocation(right)});
  // Resident storage comes from 0xc0000..0xe8000 and transient storage from 0xb0000..0xc0000, both
  // above the inputs at 0xa0000 and 0xa1000.
  const MemoryPolicy policy{.resident = {{0xc0000, 0xe8000}},
                            .transient = {{0xb0000, 0xc0000}},
                            .resident_tile_assignment = ResidentTileAssignment::Balanced,
                            .allocation_occupancy = {}};
  const std::vector<RowShardPlacement> residuals = {residual};
  const std::vector<RowShardPlacement> rights = {right};
  const auto appended =
      expect_ok(append_add_affine_layer_norm_f16_with_memory_policy(
                    schedule, residuals, rights,
                    {.data_base = 0xb0000, .data_limit = 0xe8000, .epsilon_bits = EPSILON}, policy),
                "fused residual layer norm");
  expect_eq(appended.output.size(), std::size_t{1}, "output shards");
  expect(exchange_phase(schedule, 0).transfers.empty(), "no transfers");
  const ComputePhase& compute = compute_phase(schedule, 1);
  expect_eq(compute.commands.size(), std::size_t{1}, "commands");
  const KernelCommand& command = compute.commands.front();
  expect_eq(command.specialization.operation, std::string("add_layer_norm_affine_f16"),
            "operation");
  expect_eq(command.inputs.size(), std::size_t{3}, "inputs");
  expect_eq(command.inputs.front(), TensorId{0}, "first input");
  expect_validates(schedule);
  expect_lowers(schedule);
}

// Two 13 by 64 F16 blocks on tiles 0 and 1 both live at 0xa0000. The GeLU window starts at that
// same address, so each output must lie at or above 0xa0000 + 1664 = 0xa0680. Each output must
// also stay on its source's tile with the same row and column origin, with one GeLU command per
// block in phase 0.
VESK_CHECK(blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime) {
  const std::vector<BlockPlacement> source = {
      {.tensor = 0,
       .tile = 0,
       .address = 0xa0000,
       .block_row = 0,
       .block_column = 0,
       .row_start = 0,
       .rows = 13,
       .column_start = 0,
       .columns = 64},
      {.tensor = 1,
       .tile = 1,
       .address = 0xa0000,
       .block_row = 0,
       .block_column = 1,
       .row_start = 0,
       .rows = 13,
       .column_start = 64,
       .columns = 64},
  };
  const std::uint32_t bytes = 13 * 64 * 2;
  Schedule schedule = input_schedule(2, {input_allocation(source[0]), input_allocation(source[1])});
  const auto output = expect_ok(
      append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000), "blocked GeLU");
  expect_eq(output.size(), source.size(), "output blocks");
  for (std::size_t i = 0; i < source.size(); ++i) {
    expect_eq(output[i].tile, source[i].tile, "output tile");
    expect_eq(output[i].row_start, source[i].row_start, "output row_start");
    expect_eq(output[i].column_start, source[i].column_start, "output column_start");
    expect(output[i].address >= source[i].address + bytes, "output above the live source");
  }
  expect_eq(compute_phase(schedule, 0).commands.size(), source.size(), "GeLU commands");
  expect_validates(schedule);
  expect_lowers(schedule);
}

}  // namespace vesk::compiler::rowwise::tests
