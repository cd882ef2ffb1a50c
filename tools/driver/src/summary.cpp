#include "vesk/driver/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

using compiler::AllocationKind;
using compiler::ComputePhase;
using compiler::ExchangePhase;
using compiler::Schedule;

constexpr std::size_t BUSIEST_SHOWN = 5;

bool looks_like_schedule(const json::Json& value) {
  return value.is_object() && value.contains("phases") && value.contains("allocations") &&
         value.contains("tile_count");
}

void add_row(std::string& table, std::string_view label, std::string_view value) {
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
  std::array<Tally, 3> tallies{Tally{"Home"}, Tally{"HomeAlias"}, Tally{"ExchangeStaging"}};
  for (const compiler::Allocation& allocation : schedule.allocations) {
    Tally& tally = tallies[static_cast<std::size_t>(allocation.kind.variant)];
    ++tally.count;
    tally.bytes += allocation.size;
  }
  add_row(table, "allocations", fmt::format("{}", schedule.allocations.size()));
  for (const Tally& tally : tallies) {
    add_row(table, fmt::format("  {}", tally.name),
            fmt::format("{:>8} blocks, {} bytes", tally.count, tally.bytes));
  }
}

void add_peak_sram(std::string& table, const Schedule& schedule) {
  if (schedule.peak_sram.empty()) {
    add_row(table, "peak SRAM per tile", "not recorded by the planner");
    return;
  }
  // Busiest first; equal peaks in ascending tile order.
  std::vector<std::pair<compiler::TileId, std::uint32_t>> tiles(schedule.peak_sram.begin(),
                                                                schedule.peak_sram.end());
  std::ranges::stable_sort(tiles, [](const auto& a, const auto& b) { return a.second > b.second; });
  // With an even number of tiles the lower of the two middle values.
  const std::uint32_t median = tiles[tiles.size() / 2].second;
  add_row(table, "peak SRAM per tile",
          fmt::format("min {}, median {}, max {} bytes over {} tiles", tiles.back().second, median,
                      tiles.front().second, tiles.size()));
  std::string busiest;
  for (std::size_t i = 0; i < std::min(BUSIEST_SHOWN, tiles.size()); ++i) {
    busiest +=
        fmt::format("{}tile {} ({} bytes)", i == 0 ? "" : ", ", tiles[i].first, tiles[i].second);
  }
  add_row(table, "busiest tiles", busiest);
}

std::string cost_text(const compiler::ExchangeCost& cost) {
  return fmt::format("{} launch{}, {} cycles, {} payload words", cost.launches,
                     cost.launches == 1 ? "" : "es", cost.estimated_cycles, cost.payload_words);
}

void add_exchange_cost(std::string& table, const Schedule& schedule) {
  const auto lowered = schedule.lower_exchanges(exchange::Topology::kelda());
  if (!lowered) {
    add_row(table, "exchange on Kelda", "not lowered: " + lowered.error().display());
    return;
  }
  compiler::ExchangeCost total;
  for (const compiler::LoweredExchangePhase& phase : *lowered) {
    total.launches += phase.cost.launches;
    total.estimated_cycles += phase.cost.estimated_cycles;
    total.payload_words += phase.cost.payload_words;
  }
  add_row(table, "exchange on Kelda", cost_text(total));
  for (const compiler::LoweredExchangePhase& phase : *lowered) {
    add_row(table, fmt::format("  phase {}", phase.phase), cost_text(phase.cost));
  }
}

// Records nest only a few levels deep; the bound keeps a hostile document from exhausting the
// stack.
constexpr int MAX_SEARCH_DEPTH = 32;

const json::Json* find_schedule_within(const json::Json& document, int depth) {
  if (looks_like_schedule(document)) {
    return &document;
  }
  if (depth > 0 && document.is_structured()) {
    for (const json::Json& item : document) {
      if (const json::Json* found = find_schedule_within(item, depth - 1)) {
        return found;
      }
    }
  }
  return nullptr;
}

}  // namespace

const json::Json* find_schedule(const json::Json& document) {
  return find_schedule_within(document, MAX_SEARCH_DEPTH);
}

std::string summary_table(const Schedule& schedule) {
  std::string table;
  add_row(table, "tiles", fmt::format("{}", schedule.tile_count));
  add_phases(table, schedule);
  add_allocations(table, schedule);
  add_peak_sram(table, schedule);
  add_exchange_cost(table, schedule);
  return table;
}

std::expected<std::string, std::string> summarize(const json::Json& document) {
  const json::Json* found = find_schedule(document);
  if (found == nullptr) {
    return std::unexpected(
        "no schedule found: expected an object with \"phases\", \"allocations\" and "
        "\"tile_count\", or an answer holding one");
  }
  auto schedule = json::from_json<Schedule>(*found, "schedule");
  if (!schedule) {
    return std::unexpected(schedule.error().display());
  }
  return summary_table(*schedule);
}

}  // namespace vesk::driver
