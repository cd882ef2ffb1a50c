/*
 * Turns a JSON document holding a schedule into a plain-text table of counts, dataflow, memory and
 * exchange cost. `read_schedule` first does a depth-bounded search for an object with "phases",
 * "allocations" and "tile_count", then decodes it. `summary_table` appends rows in a fixed order.
 * `memory_report` sweeps allocation lifetimes per tile to find the most bytes live at one phase,
 * compares that with the recorded peak or storage extent, ranks tiles by the ratio, and lists what
 * is live on the worst tile at that phase. Exchange cost comes from lowering the schedule on the
 * Kelda topology, both unpacked and packed.
 */
#include "vesk/driver/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/json/schedule.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::driver {
namespace {

using compiler::AllocationKind;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::Schedule;

// Caps on how many tiles and tensors one row lists. Tensors beyond the cap are counted as "and N
// more".
constexpr std::size_t BUSIEST_SHOWN = 5;
constexpr std::size_t LIVE_TENSORS_SHOWN = 8;

// Only the presence of the three keys is checked. Whether their contents are well formed is left
// to `json::from_json`.
bool looks_like_schedule(const json::Json& value) {
  return value.is_object() && value.contains("phases") && value.contains("allocations") &&
         value.contains("tile_count");
}

void add_row(std::string& table, std::string_view label, std::string_view value) {
  // Labels are left-aligned in a 22-character column. A longer label is not cut; it pushes the
  // value right.
  table += fmt::format("{:<22}{}\n", label, value);
}

void add_phases(std::string& table, const Schedule& schedule) {
  std::uint64_t exchanges = 0;
  std::uint64_t transfers = 0;
  std::uint64_t bytes = 0;
  for (const compiler::Phase& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
      ++exchanges;
      transfers += exchange->transfers.size();
      for (const compiler::Transfer& transfer : exchange->transfers) {
        bytes += transfer.bytes;
      }
    }
  }
  // Every phase that is not an exchange counts as compute. For example, 7 phases with 3 exchanges
  // give 4 compute.
  const std::uint64_t computes = schedule.phases.size() - exchanges;
  add_row(table, "phases",
          fmt::format("{} ({} exchange, {} compute)", schedule.phases.size(), exchanges, computes));
  add_row(table, "transfers", fmt::format("{} moving {} bytes", transfers, bytes));
}

void add_allocations(std::string& table, const Schedule& schedule) {
  struct Tally {
    std::string_view name;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
  };
  // Slots are indexed by the numeric value of `kind.variant` below, so this name order must match
  // that enumeration's order.
  std::array<Tally, 3> tallies{Tally{"Home"}, Tally{"HomeAlias"}, Tally{"ExchangeStaging"}};
  for (const compiler::Allocation& allocation : schedule.allocations) {
    Tally& tally = tallies[static_cast<std::size_t>(allocation.kind.variant)];
    ++tally.count;
    // Aliases are counted here with their full size, unlike the live-byte sweep, which skips them.
    tally.bytes += allocation.size;
  }
  add_row(table, "allocations", fmt::format("{}", schedule.allocations.size()));
  for (const Tally& tally : tallies) {
    add_row(table, fmt::format("  {}", tally.name),
            fmt::format("{:>8} blocks, {} bytes", tally.count, tally.bytes));
  }
}

// "dataflow: sound", or the first read of dead or unwritten data, whose text names itself.
void add_dataflow(std::string& table, const Schedule& schedule) {
  const auto dataflow = schedule.check_dataflow();
  // On failure, the checker's own message forms the whole line.
  table += dataflow ? std::string("dataflow: sound") : dataflow.error().message;
  table += '\n';
}

void add_peak_sram(std::string& table, const Schedule& schedule) {
  if (schedule.peak_sram.empty()) {
    return;
  }
  // Busiest first; equal peaks in ascending tile order.
  std::vector<std::pair<compiler::TileId, std::uint32_t>> tiles(schedule.peak_sram.begin(),
                                                                schedule.peak_sram.end());
  // Sorted by peak, descending. The stable sort keeps the incoming order among equal peaks.
  std::ranges::stable_sort(tiles, [](const auto& a, const auto& b) { return a.second > b.second; });
  // With an even number of tiles the lower of the two middle values.
  const std::uint32_t median = tiles[tiles.size() / 2].second;
  add_row(table, "peak SRAM per tile",
          fmt::format("min {}, median {}, max {} bytes over {} tiles", tiles.back().second, median,
                      tiles.front().second, tiles.size()));
  std::string busiest;
  // Lists up to five tiles, comma-separated, busiest first.
  for (std::size_t i = 0; i < std::min(BUSIEST_SHOWN, tiles.size()); ++i) {
    busiest +=
        fmt::format("{}tile {} ({} bytes)", i == 0 ? "" : ", ", tiles[i].first, tiles[i].second);
  }
  add_row(table, "busiest tiles", busiest);
}

// Aliases own no bytes: they lie inside their source's storage.
bool holds_bytes(const compiler::Allocation& allocation) {
  return allocation.occupies_storage() && !allocation.kind.is_alias();
}

// One end of a lifetime: `size` bytes become live (start) or free (end) on `tile` at `phase`.
struct LifetimeEvent {
  compiler::TileId tile = 0;
  std::uint64_t phase = 0;
  bool start = false;
  std::uint32_t size = 0;
};

// The per-tile extent and live-byte sweep. Events sort by (tile, phase, ends before starts):
// lifetimes are half-open, so bytes freed at a phase are never counted with bytes taken there.
std::vector<TileMemory> measure_tiles(const Schedule& schedule) {
  std::vector<LifetimeEvent> events;
  // Each allocation gives at most two events, a start and possibly an end.
  events.reserve(schedule.allocations.size() * 2);
  for (const compiler::Allocation& allocation : schedule.allocations) {
    if (!holds_bytes(allocation)) {
      continue;
    }
    events.push_back({allocation.tile, allocation.live_from, true, allocation.size});
    // Allocations ending at `OPEN_END` get no end event and stay live to the end of their tile's
    // sweep.
    if (allocation.live_until != compiler::OPEN_END) {
      events.push_back({allocation.tile, allocation.live_until, false, allocation.size});
    }
  }
  std::ranges::sort(events, [](const LifetimeEvent& a, const LifetimeEvent& b) {
    // Comparing `start` puts false (ends) before true (starts) at the same phase. For example, A
    // with 100 bytes over [0, 3) and B with 60 bytes from phase 3 give 60 live at phase 3, not
    // 160. Size only makes the order deterministic.
    return std::tie(a.tile, a.phase, a.start, a.size) < std::tie(b.tile, b.phase, b.start, b.size);
  });

  struct Extent {
    // `low` starts at the maximum value, so the first allocation's address replaces it.
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
  };
  std::map<compiler::TileId, Extent> extents;
  for (const compiler::Allocation& allocation : schedule.allocations) {
    if (holds_bytes(allocation)) {
      Extent& extent = extents[allocation.tile];
      extent.low = std::min<std::uint64_t>(extent.low, allocation.address);
      // The address is widened to 64 bits before adding the size, so the end offset cannot wrap.
      extent.high =
          std::max<std::uint64_t>(extent.high, std::uint64_t{allocation.address} + allocation.size);
    }
  }

  std::map<compiler::TileId, TileMemory> tiles;
  for (const auto& [tile, extent] : extents) {
    // The fallback peak is the address span, not the sum of sizes. Blocks at [0, 100) and [200,
    // 250) give 250 - 0 = 250.
    tiles[tile] = TileMemory{.tile = tile, .peak = extent.high - extent.low};
  }
  // A recorded peak overrides the extent and is flagged. A tile with a recorded peak but no
  // storage still gets an entry, with a lower bound of 0.
  for (const auto& [tile, peak] : schedule.peak_sram) {
    TileMemory& memory = tiles[tile];
    memory.tile = tile;
    memory.peak = peak;
    memory.peak_recorded = true;
  }
  std::uint64_t live = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const LifetimeEvent& event = events[i];
    // Events are grouped by tile, so the running total restarts whenever the tile changes.
    if (i == 0 || events[i - 1].tile != event.tile) {
      live = 0;
    }
    if (!event.start) {
      // End events only lower the total, so the maximum is checked only after starts.
      live -= event.size;
      continue;
    }
    live += event.size;
    TileMemory& memory = tiles[event.tile];
    // The strict comparison keeps the earliest phase at which the maximum is first reached.
    if (live > memory.lower_bound) {
      memory.lower_bound = live;
      memory.lower_bound_phase = event.phase;
    }
  }
  std::vector<TileMemory> result;
  result.reserve(tiles.size());
  // Map iteration yields tiles in ascending order, which `by_ratio` relies on for its tie order.
  for (const auto& [tile, memory] : tiles) {
    result.push_back(memory);
  }
  return result;
}

double peak_ratio(const TileMemory& memory) {
  // Divides by the lower bound. Callers only pass tiles with a nonzero lower bound, as filtered by
  // `by_ratio`.
  return static_cast<double>(memory.peak) / static_cast<double>(memory.lower_bound);
}

// Tiles with live bytes, the largest ratio first; equal ratios in ascending tile order.
std::vector<std::size_t> by_ratio(const std::vector<TileMemory>& tiles) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Tiles with no live bytes are left out, which also keeps `peak_ratio` from dividing by zero.
    if (tiles[i].lower_bound != 0) {
      order.push_back(i);
    }
  }
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return peak_ratio(tiles[a]) > peak_ratio(tiles[b]);
  });
  return order;
}

void add_memory_report(std::string& table, const Schedule& schedule) {
  const MemoryReport report = memory_report(schedule);
  if (report.worst_first.empty()) {
    add_row(table, "memory per tile", "no tile holds live bytes");
    return;
  }
  // The header wording changes if any tile's peak is the extent fallback and not a recorded value.
  const bool all_recorded = std::ranges::all_of(
      report.tiles, [](const TileMemory& memory) { return memory.peak_recorded; });
  add_row(table, "memory per tile",
          all_recorded ? "peak / live lower bound (most bytes live at one phase), worst first"
                       : "peak (storage extent where none is recorded) / live lower bound, "
                         "worst first");
  const std::vector<std::size_t>& order = report.worst_first;
  for (std::size_t i = 0; i < std::min(BUSIEST_SHOWN, order.size()); ++i) {
    const TileMemory& memory = report.tiles[order[i]];
    add_row(table, fmt::format("  tile {}", memory.tile),
            fmt::format("{} / {} bytes = {:.2f} at phase {}", memory.peak, memory.lower_bound,
                        peak_ratio(memory), memory.lower_bound_phase));
  }
  // `order` is not empty here, because the early return above handled that case.
  const TileMemory& worst = report.tiles[order.front()];
  add_row(table, "worst ratio",
          fmt::format("{:.2f} on tile {} of {} tiles with live bytes", peak_ratio(worst),
                      worst.tile, order.size()));
  std::string live;
  for (std::size_t i = 0; i < std::min(LIVE_TENSORS_SHOWN, report.live_at_worst.size()); ++i) {
    const compiler::Allocation& allocation = report.live_at_worst[i];
    live += fmt::format("{}tensor {} ({} bytes{})", i == 0 ? "" : ", ", allocation.tensor,
                        allocation.size, allocation.kind.is_staging() ? ", staging" : "");
  }
  // Tensors beyond the cap of eight are summarized by count.
  if (report.live_at_worst.size() > LIVE_TENSORS_SHOWN) {
    live += fmt::format(" and {} more", report.live_at_worst.size() - LIVE_TENSORS_SHOWN);
  }
  add_row(table, "live at its peak", live);
}

std::string cost_text(const compiler::ExchangeCost& cost) {
  // Pluralizes "launch" only when the count is not exactly 1.
  return fmt::format("{} launch{}, {} cycles, {} payload words", cost.launches,
                     cost.launches == 1 ? "" : "es", cost.estimated_cycles, cost.payload_words);
}

// The cycles beside the bound (the most words one tile sends or receives, a multicast counted
// once at its sender) and their ratio.
std::string bound_text(std::uint64_t cycles, std::uint64_t bound) {
  // With no bound there is nothing to compare against, so the row gets no suffix and no division
  // happens.
  if (bound == 0) {
    return "";
  }
  return fmt::format("; bound {} words, {:.2f}x", bound,
                     static_cast<double>(cycles) / static_cast<double>(bound));
}

// A phase's bound is the sum, over its epochs, of the busiest tile's words in each epoch.
std::uint64_t phase_bound(const compiler::LoweredExchangePhase& phase) {
  std::uint64_t bound = 0;
  for (const compiler::LoweredExchangeEpoch& epoch : phase.epochs) {
    bound += compiler::busiest_tile_words(epoch);
  }
  return bound;
}

void add_exchange_cost(std::string& table, const Schedule& schedule) {
  const auto lowered = schedule.lower_exchanges(exchange::Topology::kelda());
  if (!lowered) {
    // A lowering failure becomes a row of its own, and the rest of the table is still produced.
    add_row(table, "exchange on Kelda", "not lowered: " + lowered.error().display());
    return;
  }
  compiler::ExchangeCost total;
  std::uint64_t bound = 0;
  for (const compiler::LoweredExchangePhase& phase : *lowered) {
    total.launches += phase.cost.launches;
    total.estimated_cycles += phase.cost.estimated_cycles;
    total.payload_words += phase.cost.payload_words;
    // Totals add up every lowered phase's cost and bound.
    bound += phase_bound(phase);
  }
  add_row(table, "exchange on Kelda", cost_text(total) + bound_text(total.estimated_cycles, bound));
  // The same groups placed on each tile's own timeline, as `Packing::Packed` lowers them.
  const auto packed = schedule.lower_exchanges(
      exchange::Topology::kelda(), compiler::LoweringOptions{compiler::Packing::Packed});
  // If packed lowering fails, the packed row is simply omitted. The bound from the unpacked
  // lowering is reused for the comparison.
  if (packed) {
    std::uint64_t packed_cycles = 0;
    for (const compiler::LoweredExchangePhase& phase : *packed) {
      packed_cycles += phase.cost.estimated_cycles;
    }
    add_row(table, "  packed",
            fmt::format("{} cycles", packed_cycles) + bound_text(packed_cycles, bound));
  }
  // One row per lowered phase follows, each with its own bound.
  for (const compiler::LoweredExchangePhase& phase : *lowered) {
    add_row(table, fmt::format("  phase {}", phase.phase),
            cost_text(phase.cost) + bound_text(phase.cost.estimated_cycles, phase_bound(phase)));
  }
}

// Records nest only a few levels deep; the bound keeps a hostile document from exhausting the
// stack.
constexpr int MAX_SEARCH_DEPTH = 32;

const json::Json* find_schedule_within(const json::Json& document, int depth) {
  if (looks_like_schedule(document)) {
    return &document;
  }
  // The search is depth-first in document order and returns the first match. At depth 0 only the
  // node itself is tested, so matches are found at most 32 levels below the root.
  if (depth > 0 && document.is_structured()) {
    for (const json::Json& item : document) {
      if (const json::Json* found = find_schedule_within(item, depth - 1)) {
        return found;
      }
    }
  }
  return nullptr;
}

// The most bytes live at one phase, per tile, from the allocations: known for every schedule.
void add_live_peak(std::string& table, const std::vector<TileMemory>& tiles) {
  std::vector<std::uint64_t> bytes;
  for (const TileMemory& tile : tiles) {
    // Tiles with no live bytes are excluded from the statistics.
    if (tile.lower_bound > 0) bytes.push_back(tile.lower_bound);
  }
  if (bytes.empty()) {
    add_row(table, "live peak per tile", "no bytes live");
    return;
  }
  std::ranges::sort(bytes);
  // With an even number of tiles the lower of the two middle values, as for the peak SRAM.
  add_row(table, "live peak per tile",
          fmt::format("min {}, median {}, max {} bytes over {} tiles", bytes.front(),
                      bytes[(bytes.size() - 1) / 2], bytes.back(), bytes.size()));
}

}  // namespace

// Produces per-tile measurements, their ranking by peak over lower bound, and the allocations live
// on the top-ranked tile at its lower-bound phase.
MemoryReport memory_report(const Schedule& schedule) {
  MemoryReport report;
  report.tiles = measure_tiles(schedule);
  report.worst_first = by_ratio(report.tiles);
  // With no tile holding live bytes, the report has tiles but no ranking and no live list.
  if (report.worst_first.empty()) {
    return report;
  }
  const TileMemory& worst = report.tiles[report.worst_first.front()];
  for (const compiler::Allocation& allocation : schedule.allocations) {
    if (holds_bytes(allocation) && allocation.tile == worst.tile &&
        allocation.live_from <= worst.lower_bound_phase &&
        worst.lower_bound_phase < allocation.live_until) {
      report.live_at_worst.push_back(allocation);
    }
  }
  std::ranges::sort(report.live_at_worst, [](const auto& a, const auto& b) {
    // `a` and `b` are swapped for size, so the order is size descending, then tensor ascending,
    // then address ascending. For example, sizes 64, 64, 128 with tensors 5, 2, 9 give 128 (tensor
    // 9), then 64 (tensor 2), then 64 (tensor 5).
    return std::tuple(b.size, a.tensor, a.address) < std::tuple(a.size, b.tensor, b.address);
  });
  return report;
}

const json::Json* find_schedule(const json::Json& document) {
  return find_schedule_within(document, MAX_SEARCH_DEPTH);
}

// Rows always come in this order. `measure_tiles` runs here for the live-peak row and again inside
// `memory_report`.
std::string summary_table(const Schedule& schedule) {
  std::string table;
  add_row(table, "tiles", fmt::format("{}", schedule.tile_count));
  add_phases(table, schedule);
  add_allocations(table, schedule);
  add_dataflow(table, schedule);
  add_live_peak(table, measure_tiles(schedule));
  add_peak_sram(table, schedule);
  add_memory_report(table, schedule);
  add_exchange_cost(table, schedule);
  return table;
}

std::expected<Schedule, std::string> read_schedule(const json::Json& document) {
  const json::Json* found = find_schedule(document);
  if (found == nullptr) {
    return std::unexpected(
        "no schedule found: expected an object with \"phases\", \"allocations\" and "
        "\"tile_count\", or an answer holding one");
  }
  // "schedule" names the decoded value in error text. A decode error becomes its display string.
  auto schedule = json::from_json<Schedule>(*found, "schedule");
  if (!schedule) {
    return std::unexpected(schedule.error().display());
  }
  return std::move(*schedule);
}

std::expected<std::string, std::string> summarize(const json::Json& document) {
  const auto schedule = read_schedule(document);
  VESK_TRY(schedule);
  // Reached only after a schedule was found and decoded.
  return summary_table(*schedule);
}

}  // namespace vesk::driver
