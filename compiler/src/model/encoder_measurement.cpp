/*
 * Measures a schedule's live memory and multiply-accumulate work over spans of its phases. Each
 * allocation that is not an alias and occupies storage becomes a plus-size event at its start and,
 * unless open-ended, a minus-size event at its end. The events are sorted by tile and phase and
 * swept into runs of phases over which a tile's live bytes stay constant. measure_phase_spans
 * feeds each run both to the per-tile peaks and to every span the run overlaps, and sums kernel
 * MACs per compute phase. live_bytes_at_phase scans the allocations directly for one phase instead
 * of sweeping.
 */
#include "encoder_measurement.hpp"

#include <algorithm>
#include <tuple>
#include <variant>

#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::model {
namespace {

// (tile, phase, change in live bytes), for one sweep per tile.
using LiveEvent = std::tuple<TileId, std::uint64_t, std::int64_t>;

std::vector<LiveEvent> live_events(const Schedule& schedule) {
  std::vector<LiveEvent> events;
  events.reserve(schedule.allocations.size() * 2);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_alias() || !allocation.occupies_storage()) continue;
    events.emplace_back(allocation.tile, allocation.live_from, allocation.size);
    // An open-ended allocation gets no leaving event, so it stays counted through the last phase.
    if (allocation.live_until != OPEN_END) {
      events.emplace_back(allocation.tile, allocation.live_until,
                          -static_cast<std::int64_t>(allocation.size));
    }
  }
  // By tile, then phase; the order of equal keys does not change the sums.
  std::ranges::sort(events);
  return events;
}

// Calls visit(tile, first, end, bytes) for every run of phases [first, end) within
// [0, phase count) over which a tile's live bytes stay `bytes`.
template <class Visit>
void sweep_live_bytes(const Schedule& schedule, Visit&& visit) {
  const std::uint64_t phase_count = schedule.phases.size();
  const std::vector<LiveEvent> events = live_events(schedule);
  std::size_t i = 0;
  while (i < events.size()) {
    const TileId tile = std::get<0>(events[i]);
    // All of a phase's events are summed before a run is reported, so an allocation ending where
    // another starts is never counted twice: A over [0,2) with 100 bytes and B over [2,5) with 60
    // give 60 for [2,5), not 160.
    std::int64_t live = 0;
    while (i < events.size() && std::get<0>(events[i]) == tile) {
      const std::uint64_t phase = std::get<1>(events[i]);
      for (; i < events.size() && std::get<0>(events[i]) == tile && std::get<1>(events[i]) == phase;
           ++i) {
        live += std::get<2>(events[i]);
      }
      // A run lasts until the tile's next event phase, or up to the phase count after its last
      // event.
      const std::uint64_t next = i < events.size() && std::get<0>(events[i]) == tile
                                     ? std::get<1>(events[i])
                                     : phase_count;
      // Clamping to the phase count empties runs that lie beyond the schedule, and runs with
      // nothing live are skipped.
      const std::uint64_t first = std::min(phase, phase_count);
      const std::uint64_t end = std::min(next, phase_count);
      if (first < end && live > 0) visit(tile, first, end, static_cast<std::uint64_t>(live));
    }
  }
}

}  // namespace

std::uint64_t kernel_macs(const KernelCommand& command) {
  const std::string& operation = command.specialization.operation;
  if (!operation.starts_with("gemm_") && !operation.starts_with("attention_qk_") &&
      !operation.starts_with("attention_pv_")) {
    return 0;
  }
  std::uint64_t product = 1;
  for (const std::uint64_t extent : command.specialization.shape) {
    // An overflowing product saturates at UINT64_MAX instead of wrapping.
    product = checked_mul(product, extent).value_or(UINT64_MAX);
  }
  // An empty shape would leave the product at 1, so it is reported as 0.
  return command.specialization.shape.empty() ? 0 : product;
}

std::vector<SpanFigures> measure_phase_spans(
    const Schedule& schedule, std::span<const std::pair<std::uint64_t, std::uint64_t>> spans,
    std::map<TileId, std::uint64_t>& tile_peaks) {
  tile_peaks.clear();
  std::vector<SpanFigures> figures(spans.size());
  // The span holding a phase, else the first span after it (spans.size() when none).
  const auto span_of = [&](std::uint64_t phase) {
    const auto after =
        std::ranges::upper_bound(spans, phase, {}, [](const auto& span) { return span.first; });
    const std::size_t index = static_cast<std::size_t>(after - spans.begin());
    // With spans [0,3) and [5,8), phase 4 gives index 1 and fails 4 < 3, so the next span, 1;
    // phase 6 gives index 2 and passes 6 < 8, so span 1.
    return index > 0 && phase < spans[index - 1].second ? index - 1 : index;
  };
  for (std::size_t s = 0; s < spans.size(); ++s) {
    std::map<TileId, std::uint64_t> tile_macs;
    // Spans reaching past the schedule's end are clipped to its phases.
    for (std::uint64_t p = spans[s].first;
         p < std::min<std::uint64_t>(spans[s].second, schedule.phases.size()); ++p) {
      if (std::holds_alternative<ExchangePhase>(schedule.phases[p])) {
        continue;
      }
      tile_macs.clear();
      // Every phase that is not an exchange phase is read as a compute phase.
      for (const KernelCommand& command : std::get<ComputePhase>(schedule.phases[p]).commands) {
        const std::uint64_t macs = kernel_macs(command);
        if (macs == 0) continue;
        tile_macs[command.tile] += macs;
        figures[s].macs += macs;
      }
      // The largest per-tile total of each phase is added, not the phase's overall total.
      std::uint64_t busiest = 0;
      for (const auto& [tile, macs] : tile_macs) busiest = std::max(busiest, macs);
      figures[s].busiest_tile_macs += busiest;
    }
  }
  sweep_live_bytes(
      schedule, [&](TileId tile, std::uint64_t first, std::uint64_t end, std::uint64_t bytes) {
        std::uint64_t& peak = tile_peaks[tile];
        peak = std::max(peak, bytes);
        // A run can overlap several spans; each span from span_of(first) that starts before the
        // run's end takes the run's bytes as a candidate peak.
        for (std::size_t s = span_of(first); s < spans.size() && spans[s].first < end; ++s) {
          figures[s].peak_live_bytes = std::max(figures[s].peak_live_bytes, bytes);
        }
      });
  return figures;
}

std::map<TileId, std::uint64_t> live_bytes_at_phase(const Schedule& schedule, std::uint64_t phase) {
  std::map<TileId, std::uint64_t> live;
  for (const Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_alias() && allocation.occupies_storage() &&
        allocation.live_from <= phase && phase < allocation.live_until) {
      live[allocation.tile] += allocation.size;
    }
  }
  return live;
}

std::map<TileId, std::uint64_t> peak_live_bytes_per_tile(const Schedule& schedule) {
  std::map<TileId, std::uint64_t> peaks;
  // The run's phase bounds are ignored; only the largest bytes per tile matter.
  sweep_live_bytes(schedule, [&](TileId tile, std::uint64_t, std::uint64_t, std::uint64_t bytes) {
    std::uint64_t& peak = peaks[tile];
    peak = std::max(peak, bytes);
  });
  return peaks;
}

}  // namespace vesk::compiler::model
