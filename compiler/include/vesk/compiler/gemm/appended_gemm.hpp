// A blocked GEMM planned to run after the work already in a schedule (its parent): the plan is
// rotated so that its weights land where the parent keeps the least resident data, and every
// block is moved into SRAM the parent leaves free. Also the lifetime adjustments that compose
// such a plan behind its parent, and the record the composition returns.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/gemm/blocked_gemm.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// Where a GEMM composed into a schedule keeps its weights and its outputs. Its left blocks are
// filled from the caller's input by the composition and are not returned.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;

  bool operator==(const AppendedBlockedGemm&) const = default;
};

// Plans `config` and relocates it to run behind `parent`: unless the policy fixes the tile
// assignment, the tiles are rotated by `choose_resident_tile_rotation_in_arenas`; then, smallest
// block first (equal sizes in the order left, output, right, each in placement order), left and
// output blocks go Low into `memory.transient` around what the parent still holds when the GEMM
// starts, and weights go High into `memory.resident` around everything the parent ever holds,
// each also avoiding the plan's fixed allocations and the blocks placed before it. Left and
// output blocks take two bytes per element. Aliases and contained homes move with their blocks;
// everything else (accumulators, widened weights, output-move chunks, staging) keeps its address
// and must not meet data the parent still holds when the GEMM starts.
// `parent` and `memory` are only read (the policy's occupancy cache may be filled).
// Errors: those of `plan_blocked_gemm` and `rotate_gemm_plan_tiles`;
// Graph("composed schedules have different tile counts");
// Memory("appended GEMM requires at least one SRAM arena"); Memory("appended GEMM arenas must not
// overlap the exchange window") when an arena meets [0x50000, 0x58000), where exchanges stage;
// Memory("cannot place {size}-byte {resident|transient} GEMM tensor {tensor} on tile {tile}:
// {error}"); Memory("appended GEMM allocation address overflow");
// Memory("GEMM alias tensor {tensor} has no movable source tensor {source} on tile {tile}");
// Memory("GEMM alias precedes its source allocation"); Memory("GEMM alias relocation overflow");
// Memory("appended GEMM scratch at 0x{address} overlaps live data on tile {tile}").
Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory);

// The cyclic shift r of the child's resident blocks (tile s moves to (s + r) mod T, T the
// parent's tile count) that balances resident bytes best: per tile, the parent's occupancy
// within the resident arenas plus the child's blocks of rows × columns × element_bytes; the key
// is (largest load, sum of squared loads, r), smallest wins. 0 when T is 0. Blocks on tiles at or
// above T land on no tile of the parent and are not counted.
std::uint16_t choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, const MemoryPolicy& memory);

// Before a plan is appended to its parent: its left blocks live only until the plan's last phase,
// and its output blocks start at phase 1, so that composition shifts them behind the parent.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Every `Home` allocation of a tensor in `left_tensors` starts at `live_from`: the phase in which
// the composition begins to fill the left blocks.
void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::uint64_t live_from);

}  // namespace vesk::compiler
