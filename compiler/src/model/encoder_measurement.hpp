// The figures the encoder report gives for spans of a schedule's phases, measured from the
// schedule alone: the exchange lower bound, the live bytes per tile, and the multiply-accumulate
// work of the GEMM and attention kernels with the busiest tile's share.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::model {

struct SpanFigures {
  // The most bytes of non-alias allocations live on one tile at one phase of the span.
  std::uint64_t peak_live_bytes = 0;
  std::uint64_t macs = 0;
  // Per compute phase, the MACs of the tile with the most, summed.
  std::uint64_t busiest_tile_macs = 0;

  bool operator==(const SpanFigures&) const = default;
};

// Also sets `tile_peaks` to `peak_live_bytes_per_tile(schedule)`, from the same sweep.
// Requires: `spans` are [first, end) phase ranges, ascending and disjoint.
std::vector<SpanFigures> measure_phase_spans(
    const Schedule& schedule, std::span<const std::pair<std::uint64_t, std::uint64_t>> spans,
    std::map<TileId, std::uint64_t>& tile_peaks);

// Per tile, the bytes of non-alias allocations live at `phase`; tiles with none are left out.
std::map<TileId, std::uint64_t> live_bytes_at_phase(const Schedule& schedule, std::uint64_t phase);

// The multiply-accumulates of one kernel from its shape: the product of the shape of a GEMM
// ("gemm_...") or attention QK or PV kernel, 0 for every other kernel.
std::uint64_t kernel_macs(const KernelCommand& command);

}  // namespace vesk::compiler::model
