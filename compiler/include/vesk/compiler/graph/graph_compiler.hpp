// The generic whole-graph path: every tensor spread over a prefix of the tiles by its size, every
// operation one compute phase with one command per output tile, inputs on other tiles copied
// first in an exchange phase into a staging window, and tile SRAM assigned first fit by lifetime.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/graph/graph.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// Valid options have, in the order they are checked: tile_count != 0; exchange_base >= 0x50000;
// exchange_limit <= 0x58000; exchange_base < exchange_limit; data_arenas non-empty, each with
// base < limit, strictly ascending and disjoint (each base above the previous base and not below
// the previous limit); no data arena starting below exchange_limit.
struct CompilerOptions {
  std::uint16_t tile_count = 64;
  // [exchange_base, exchange_limit): the only place where received data is staged.
  std::uint32_t exchange_base = 0x50000;
  std::uint32_t exchange_limit = 0x58000;
  // Home storage of tensors, in order of preference. The interleaved region [0x80000, 0x88000)
  // is left out by default.
  std::vector<MemoryArena> data_arenas = {{0x58000, 0x80000}, {0x88000, 0xe0000}};

  // The defaults above, equal to a value-initialised record. (Named so because `default` is a
  // keyword.)
  static CompilerOptions default_options() { return {}; }

  bool operator==(const CompilerOptions&) const = default;
};

// Compiles `graph` for `options.tile_count` tiles. Emits the info event "compiling graph"
// (operations, tensors, tiles) first and, on success only, the debug event "planned tile SRAM"
// (peak_bytes) and the info event "graph compilation completed" (phases, allocations,
// peak_bytes). Equal inputs give equal schedules.
// Errors, in this order: those of `Graph::validate`; "invalid compiler options"; those of
// `validate_transfers` (an operation reading one tensor twice from another layout sends it twice);
// "address overflow" when a tensor's per-tile part exceeds 32 bits; those of `plan_memory`.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// One tile per started KiB of the tensor, clamped to [1, tile_count], on tiles 0, 1, ...;
// `Columns` for a rank-2 weight, else `Heads` above rank 2, `Rows` at rank 2, `Replicated` at
// rank 1; alignment 16. With tile_count 0 the layout has no tiles.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// The bytes of one tile's part: ceil(elements * 4 / number of layout tiles), saturating at the
// largest 64-bit value; 0 for a layout without tiles.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

// Hardware workers of a kernel producing `tensor`: 6 from 96 elements on, else 1.
std::uint8_t worker_count(const Tensor& tensor);

// The kernel operation of each operation kind: "matmul", "add", "mul", "reshape", "transpose",
// "layer_norm", "softmax", "gelu".
std::string_view operation_name(const OpKind& kind);

// The SRAM plan of a compiled graph. A tensor's home block on each tile of its layout lives from
// the phase that produces it (0 for inputs and weights) to the phase after its last reader (the
// end of the schedule for graph outputs), placed first fit in `options.data_arenas`; each
// transfer gets a staging block [p, p + 1) of kind `ExchangeStaging { p }` in the exchange window
// of its destination tile. Home blocks come first (tensor order, then tile order), then staging
// blocks (phase order, then transfer order).
// Requires: `layouts` holds one layout per tensor in id order; compute phases carry the ids of
// graph operations. Otherwise: "memory plan does not match the graph".
// Errors: "address overflow", "tile {tile} has no arena for {size} bytes allocating {label}",
// and the other errors of `allocate_region`.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options);

}  // namespace vesk::compiler
