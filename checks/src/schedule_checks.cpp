// Checks of schedules: composition of a child behind a parent, and the SRAM plan of a compiled
// graph.
#include <map>
#include <vector>

#include "vesk/checks/check.hpp"
#include "vesk/compiler/graph/encoder.hpp"
#include "vesk/compiler/graph/graph_compiler.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/schedule/composition.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::tests {

using checks::expect;
using checks::expect_eq;
using checks::expect_ok;

// Appends a child with one phase behind a parent with one phase. It expects finite lifetimes [0,
// 1) to become [1, 2) and the staging phase 0 to become 1. The open-ended allocation should keep
// live_from 0 and OPEN_END.
VESK_CHECK(composing_a_schedule_offsets_every_finite_lifetime) {
  // Addresses step by 0x100 per tensor: 0x60000, 0x60100, 0x60200. The three child allocations
  // never share bytes.
  const auto allocation = [](TensorId tensor, std::uint64_t live_until, AllocationKind kind) {
    return Allocation{.tensor = tensor,
                      .tile = 0,
                      .address = static_cast<std::uint32_t>(0x60000 + tensor * 0x100),
                      .size = 0x100,
                      .live_from = 0,
                      .live_until = live_until,
                      .kind = kind};
  };
  // One phase and no allocations, so the expected shift is exactly 1 and the child's allocations
  // keep their order at indices 0 to 2.
  Schedule parent{.layouts = {},
                  .phases = {ExchangePhase{}},
                  .allocations = {},
                  .tile_count = 1,
                  .peak_sram = {}};
  Schedule child{.layouts = {},
                 .phases = {ExchangePhase{}},
                 .allocations = {allocation(0, OPEN_END, AllocationKind::home()),
                                 allocation(1, 1, AllocationKind::home()),
                                 allocation(2, 1, AllocationKind::exchange_staging(0))},
                 .tile_count = 1,
                 .peak_sram = {}};

  expect_ok(append_child_schedule(parent, child), "append_child_schedule");

  expect_eq(parent.allocations.size(), std::size_t{3}, "number of allocations");
  expect_eq(parent.allocations[0].live_from, std::uint64_t{0}, "resident live_from");
  expect_eq(parent.allocations[0].live_until, OPEN_END, "resident live_until");
  for (std::size_t i = 1; i < parent.allocations.size(); ++i) {
    expect_eq(parent.allocations[i].live_from, std::uint64_t{1}, "shifted live_from");
    expect_eq(parent.allocations[i].live_until, std::uint64_t{2}, "shifted live_until");
  }
  expect(parent.allocations[2].kind == AllocationKind::exchange_staging(1),
         fmt::format("ExchangeStaging {{ phase: 1 }}, found {}",
                     debug_string(parent.allocations[2].kind)));
}

// Compiles the default encoder graph. Any two allocations on one tile whose lifetimes overlap must
// occupy disjoint byte ranges.
VESK_CHECK(live_allocations_do_not_overlap) {
  const Graph graph = expect_ok(encoder_graph(EncoderConfig{}), "encoder graph");
  const Schedule schedule =
      expect_ok(compile(graph, CompilerOptions::default_options()), "compile");

  // Every pair on one tile, taken tile by tile in list order.
  std::map<TileId, std::vector<const Allocation*>> by_tile;
  for (const Allocation& allocation : schedule.allocations) {
    by_tile[allocation.tile].push_back(&allocation);
  }
  for (const auto& [tile, allocations] : by_tile) {
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      for (std::size_t j = i + 1; j < allocations.size(); ++j) {
        const Allocation& a = *allocations[i];
        const Allocation& b = *allocations[j];
        // Allocations that are never live at once may reuse the same bytes, so only overlapping
        // pairs are compared.
        if (!lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) {
          continue;
        }
        // Widened to 64 bits so address + size near 2^32 does not wrap. Ends are exclusive:
        // [0x60000, 0x60100) and [0x60100, 0x60200) only touch and count as disjoint.
        const bool disjoint = std::uint64_t{a.address} + a.size <= b.address ||
                              std::uint64_t{b.address} + b.size <= a.address;
        expect(disjoint, fmt::format("disjoint bytes of live allocations on tile {}: {} and {}",
                                     tile, debug_string(a), debug_string(b)));
      }
    }
  }
}

}  // namespace vesk::compiler::tests
