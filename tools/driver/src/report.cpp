/*
 * Builds one self-contained HTML compile report for a schedule, with an encoder section when
 * encoder results are given. `report_page` computes everything first: layer boundaries, live bytes
 * per phase and per tile, the schedule lowered onto the Kelda topology, a cycles-against-bound
 * figure for each exchange phase, and the worst of those phases. It then appends the sections in
 * order (summary, encoder, live chart, tile heat map, exchange chart, timelines, memory map), and
 * `page` wraps them with the stylesheet and navigation. Charts come from `SvgWriter` or the plot
 * helpers as whole SVG documents, and their XML declarations are cut so they can be placed inside
 * the HTML. `refusal_page` renders a refused compile, and `report` renders a schedule read from
 * JSON without encoder data.
 */
#include "vesk/driver/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "svg_writer.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/driver/encoder.hpp"
#include "vesk/driver/plot.hpp"
#include "vesk/driver/summary.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::driver {
namespace {

using compiler::Allocation;
using compiler::Schedule;
using compiler::TileId;
using compiler::model::EncoderModelConfig;

// The most exchange phases `worst_exchanges` picks; each one gets a timeline figure and a red bar
// in the exchange chart.
constexpr std::size_t TIMELINES_SHOWN = 3;
// How many of the tiles with the most live bytes the heat section names.
constexpr std::size_t FULLEST_NAMED = 8;

// Embedded in the head of every page, so the report needs no separate stylesheet file.
constexpr std::string_view STYLE = R"css(
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 24px auto; max-width: 1180px;
       color: #222; line-height: 1.4; }
h1 { font-size: 22px; margin-bottom: 4px; }
h2 { font-size: 17px; margin-top: 32px; border-bottom: 1px solid #ccc; padding-bottom: 4px; }
nav a { margin-right: 14px; }
table { border-collapse: collapse; font-size: 13px; }
th, td { padding: 2px 10px; text-align: right; border-bottom: 1px solid #eee; }
th:first-child, td:first-child { text-align: left; }
table.facts td { text-align: left; }
svg { display: block; max-width: 100%; height: auto; margin: 8px 0; }
.refusal { background: #fdecea; border-left: 4px solid #d62728; padding: 8px 12px; }
.note { color: #555; font-size: 13px; }
)css";

// Every label, value, title and error text from the schedule goes through this; `page` inserts
// `nav` and `body` verbatim, so builders of those must escape their own text.
std::string escape(std::string_view text) {
  return xml_escape(text);
}

// An SVG document as an element of the page: without its XML declaration.
std::string inline_svg(const std::string& svg) {
  // Text without "<svg" is returned whole, so error text or other markup passes through unchanged.
  const std::size_t start = svg.find("<svg");
  return start == std::string::npos ? svg : svg.substr(start);
}

// The title appears twice, in `<title>` and in `<h1>`, and is escaped both times; the stylesheet,
// nav and body are inserted raw.
std::string page(std::string_view title, std::string_view nav, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n<body>\n<h1>{}</h1>\n<nav>{}</nav>\n{}"
      "</body>\n</html>\n",
      escape(title), STYLE, escape(title), nav, body);
}

void fact(std::string& html, std::string_view label, std::string_view value) {
  html += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n", escape(label), escape(value));
}

// A zero bound gives text instead of dividing by zero; otherwise, for example, 150 cycles over a
// bound of 100 gives "1.50x".
std::string ratio_text(std::uint64_t cycles, std::uint64_t bound) {
  return bound == 0
             ? std::string("no bound")
             : fmt::format("{:.2f}x", static_cast<double>(cycles) / static_cast<double>(bound));
}

// ---- the figures the page draws ----

// Bytes live at one phase: on the fullest tile, on the median tile, and the total spread evenly
// over the tiles, which no plan of the same tensors can beat on its fullest tile.
struct PhaseLive {
  std::uint64_t largest = 0;
  std::uint64_t median = 0;
  // The total live bytes over the tile count, rounded up.
  std::uint64_t even = 0;
};

struct LiveBytes {
  // One entry per schedule phase, indexed by phase number.
  std::vector<PhaseLive> phases;
  // As `memory_report` measures them: every tile with a recorded peak or a storage-holding
  // allocation, ascending.
  std::vector<TileMemory> tiles;
};

// One sweep over the lifetimes, bucketed by phase (counting sort, linear in the allocations),
// then a linear selection over the tiles at each phase where some lifetime starts or ends.
// Lifetimes are counted within the schedule's phases; a block that starts after the last phase
// holds no bytes at any of them.
LiveBytes live_bytes(const Schedule& schedule) {
  const std::size_t phases = schedule.phases.size();
  const std::size_t tiles = schedule.tile_count;
  // A signed byte delta on one tile: the size is added at `live_from` and subtracted at
  // `live_until`.
  struct Change {
    TileId tile = 0;
    std::int64_t bytes = 0;
  };
  // The address span a tile's allocations cover; `low` starts at the maximum so a tile with no
  // allocation keeps `low >= high`.
  struct Extent {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
  };
  std::vector<Extent> extents(tiles);
  std::vector<std::size_t> starts(phases + 1, 0);
  // Both passes below call this, so the counting pass and the filling pass see the same changes in
  // the same order. It skips aliases, allocations without storage, tiles outside the schedule,
  // empty or inverted lifetimes, and lifetimes starting past the last phase.
  const auto each_change = [&](auto visit) {
    for (const Allocation& allocation : schedule.allocations) {
      if (!allocation.occupies_storage() || allocation.kind.is_alias() ||
          allocation.tile >= tiles || allocation.live_from >= allocation.live_until ||
          allocation.live_from >= phases) {
        continue;
      }
      visit(allocation.live_from, Change{allocation.tile, allocation.size});
      // A block freed at or after the phase count gets no negative change and stays live to the
      // end.
      if (allocation.live_until < phases) {
        visit(allocation.live_until, Change{allocation.tile, -std::int64_t{allocation.size}});
      }
    }
  };
  // Counting pass: each change adds one to `starts[phase + 1]`, and the prefix sum then makes
  // `starts[p]..starts[p + 1]` bucket p. Example over 3 phases: two changes at phase 0 and one at
  // phase 2 give {0,2,0,1}, then {0,2,2,3}.
  each_change([&](std::uint64_t phase, const Change&) { ++starts[phase + 1]; });
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<Change> changes(starts.back());
  // One write cursor per bucket, starting at its beginning; the filling pass advances it as it
  // places each change.
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  each_change([&](std::uint64_t phase, const Change& change) { changes[next[phase]++] = change; });
  // The extents include storage-holding allocations that the lifetime filter dropped; they serve
  // only as the fallback peak when the schedule records none for a tile.
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.occupies_storage() && !allocation.kind.is_alias() && allocation.tile < tiles) {
      Extent& extent = extents[allocation.tile];
      extent.low = std::min<std::uint64_t>(extent.low, allocation.address);
      extent.high =
          std::max<std::uint64_t>(extent.high, std::uint64_t{allocation.address} + allocation.size);
    }
  }

  LiveBytes result;
  result.phases.resize(phases);
  // Signed, because a phase's removals subtract before or after its additions depending on their
  // order in the bucket.
  std::vector<std::int64_t> live(tiles, 0);
  std::vector<std::int64_t> sorted(tiles);
  std::vector<std::int64_t> peak(tiles, 0);
  std::vector<std::uint64_t> peak_phase(tiles, 0);
  std::int64_t total = 0;
  // The `tiles != 0` test keeps the median selection off an empty vector and the division by
  // `tiles` off zero.
  for (std::size_t phase = 0; phase < phases && tiles != 0; ++phase) {
    for (std::size_t i = starts[phase]; i < starts[phase + 1]; ++i) {
      const Change& change = changes[i];
      live[change.tile] += change.bytes;
      total += change.bytes;
    }
    // Only once every change of the phase is in: a block freed here and one taken here never
    // count together, whatever their order in the bucket.
    for (std::size_t i = starts[phase]; i < starts[phase + 1]; ++i) {
      const TileId tile = changes[i].tile;
      if (live[tile] > peak[tile]) {
        peak[tile] = live[tile];
        peak_phase[tile] = phase;
      }
    }
    // A phase that changes nothing repeats the figures of the one before.
    if (phase != 0 && starts[phase] == starts[phase + 1]) {
      result.phases[phase] = result.phases[phase - 1];
      continue;
    }
    // A copy, because `nth_element` reorders its range and `live` must stay indexed by tile.
    sorted = live;
    // With an even number of tiles the lower of the two middle values, as the summary does.
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((tiles - 1) / 2);
    std::ranges::nth_element(sorted, middle);
    // The division rounds up: 10 live bytes over 4 tiles gives 2 + 1 = 3.
    const auto even = static_cast<std::uint64_t>(total);
    result.phases[phase] = {static_cast<std::uint64_t>(*std::ranges::max_element(live)),
                            static_cast<std::uint64_t>(*middle),
                            even / tiles + (even % tiles != 0 ? 1 : 0)};
  }
  // A tile's `peak` is the schedule's recorded figure when there is one, else the width of its
  // address extent. `lower_bound` is the most bytes live on it at one phase, and
  // `lower_bound_phase` is the first phase reaching that most, since the update above needs a
  // strictly larger value.
  for (TileId tile = 0; tile < tiles; ++tile) {
    const auto recorded = schedule.peak_sram.find(tile);
    const Extent& extent = extents[tile];
    if (recorded == schedule.peak_sram.end() && extent.low >= extent.high) {
      continue;
    }
    result.tiles.push_back(
        {.tile = tile,
         .peak = recorded != schedule.peak_sram.end() ? recorded->second : extent.high - extent.low,
         .peak_recorded = recorded != schedule.peak_sram.end(),
         .lower_bound = static_cast<std::uint64_t>(peak[tile]),
         .lower_bound_phase = peak_phase[tile]});
  }
  return result;
}

// The first phase of every layer after the first, from the encoder report's phase counts.
std::vector<std::uint64_t> layer_starts(const EncoderCompile* encoder) {
  // Example: layers of 4, 5 and 6 phases give running sums 4, 9, 15; the last is dropped, leaving
  // {4, 9}. There is no encoder or no layer when the result is empty.
  std::vector<std::uint64_t> starts;
  if (encoder == nullptr) {
    return starts;
  }
  std::uint64_t phase = 0;
  for (const compiler::model::EncoderLayerReport& layer : encoder->report.per_layer) {
    phase += layer.phases;
    starts.push_back(phase);
  }
  if (!starts.empty()) {
    starts.pop_back();
  }
  return starts;
}

// The layer (from 1) holding `phase`; 0 without layers.
std::size_t layer_of(const std::vector<std::uint64_t>& starts, std::uint64_t phase, bool layered) {
  // `upper_bound` counts the starts at or below `phase`: with starts {4, 9}, phase 3 is in layer
  // 1, phases 4 and 8 in layer 2, and phase 9 in layer 3.
  return layered
             ? static_cast<std::size_t>(std::ranges::upper_bound(starts, phase) - starts.begin()) +
                   1
             : 0;
}

// One exchange phase's lowered cost beside its bound: the most words one tile sends or
// receives, summed over its epochs.
struct ExchangeFigure {
  std::uint64_t phase = 0;
  std::uint64_t cycles = 0;
  std::uint64_t bound = 0;
  // From 1 when layered, otherwise 0.
  std::size_t layer = 0;
  // The phase's position, from 0, among the exchange phases of its layer.
  std::size_t step = 0;
};

std::vector<ExchangeFigure> exchange_figures(
    const std::vector<compiler::LoweredExchangePhase>& lowered,
    const std::vector<std::uint64_t>& starts, bool layered) {
  std::vector<ExchangeFigure> figures;
  // The maximum matches no real layer, so the first phase always starts at step 0.
  std::size_t layer = std::numeric_limits<std::size_t>::max();
  std::size_t step = 0;
  for (const compiler::LoweredExchangePhase& phase : lowered) {
    std::uint64_t bound = 0;
    for (const compiler::LoweredExchangeEpoch& epoch : phase.epochs) {
      bound += compiler::busiest_tile_words(epoch);
    }
    const std::size_t in_layer = layer_of(starts, phase.phase, layered);
    // The step goes up while consecutive phases share a layer and restarts at 0 when the layer
    // changes; unlayered, every phase is layer 0, so the steps simply count the phases.
    step = in_layer == layer ? step + 1 : 0;
    layer = in_layer;
    figures.push_back({phase.phase, phase.cost.estimated_cycles, bound, layer, step});
  }
  return figures;
}

// The phases with the most cycles above their bound, worst first (equal excess: the earlier).
// Layers repeat their steps, so among layered phases only the worst of each step is taken: the
// timelines then show different exchanges rather than one exchange in three layers.
std::vector<ExchangeFigure> worst_exchanges(std::vector<ExchangeFigure> figures, bool layered) {
  const auto excess = [](const ExchangeFigure& figure) {
    // Phases at or under their bound all score 0 and so tie.
    return figure.cycles > figure.bound ? figure.cycles - figure.bound : 0;
  };
  // The stable sort keeps ties in the order of `lowered`, so the earlier entry of two equal
  // excesses is taken first.
  std::ranges::stable_sort(figures, [&](const ExchangeFigure& a, const ExchangeFigure& b) {
    return excess(a) > excess(b);
  });
  std::vector<ExchangeFigure> worst;
  for (const ExchangeFigure& figure : figures) {
    if (worst.size() == TIMELINES_SHOWN) {
      break;
    }
    // Unlayered, the first phases of the sorted list are taken; layered, a phase is skipped when a
    // worse one of the same step is already taken.
    if (!layered || std::ranges::none_of(worst, [&](const ExchangeFigure& taken) {
          return taken.step == figure.step;
        })) {
      worst.push_back(figure);
    }
  }
  return worst;
}

// ---- the charts ----

std::string kib(std::uint64_t bytes) {
  // Rounds to the nearest KiB: 1536 bytes gives "2 KiB", 511 bytes gives "0 KiB".
  return fmt::format("{} KiB", (bytes + 512) / 1024);
}

std::string live_chart(const Schedule& schedule, const std::vector<PhaseLive>& live,
                       const std::vector<std::uint64_t>& starts) {
  constexpr double WIDTH = 1100;
  constexpr double HEIGHT = 340;
  constexpr double LEFT = 80;
  constexpr double TOP = 30;
  constexpr double PLOT_WIDTH = 860;
  constexpr double PLOT_HEIGHT = 260;
  SvgWriter svg(WIDTH, HEIGHT);
  // Starting at 1 keeps `y` from dividing by zero when no bytes are ever live.
  std::uint64_t high = 1;
  for (const PhaseLive& phase : live) {
    high = std::max(high, phase.largest);
  }
  // The phase count is at least 1, so an empty schedule still maps to finite coordinates.
  const double phases = static_cast<double>(std::max<std::size_t>(live.size(), 1));
  const auto x = [&](double phase) { return LEFT + PLOT_WIDTH * phase / phases; };
  const auto y = [&](std::uint64_t bytes) {
    return TOP + PLOT_HEIGHT * (1 - static_cast<double>(bytes) / static_cast<double>(high));
  };
  svg.rect(LEFT, TOP, PLOT_WIDTH, PLOT_HEIGHT, {.fill = "#fafafa", .stroke = "#444444"});
  for (int i = 0; i <= 4; ++i) {
    // Five gridlines, at 0, 1/4, 1/2, 3/4 and all of the highest value.
    const std::uint64_t bytes = high * static_cast<std::uint64_t>(i) / 4;
    svg.line(LEFT - 4, y(bytes), LEFT + PLOT_WIDTH, y(bytes),
             {.stroke = "#dddddd", .stroke_width = 0.5});
    svg.text(LEFT - 6, y(bytes) + 4, kib(bytes), 10, Anchor::End);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const double at = x(static_cast<double>(starts[i]));
    svg.line(at, TOP, at, TOP + PLOT_HEIGHT, {.stroke = "#999999", .dashed = true});
  }
  // Each layer's number at its middle, when there is room.
  std::uint64_t from = 0;
  // It runs once per layer, one more time than there are boundaries; the last layer ends at the
  // phase count. A label is drawn only where the layer is at least 24 units wide.
  for (std::size_t i = 0; i <= starts.size() && !starts.empty(); ++i) {
    const std::uint64_t to = i < starts.size() ? starts[i] : live.size();
    const double middle = (x(static_cast<double>(from)) + x(static_cast<double>(to))) / 2;
    if (x(static_cast<double>(to)) - x(static_cast<double>(from)) >= 24) {
      svg.text(middle, TOP - 6, fmt::format("L{}", i + 1), 10, Anchor::Middle);
    }
    from = to;
  }
  struct Series {
    // A pointer to member, choosing which `PhaseLive` figure this series draws.
    std::uint64_t PhaseLive::*field;
    std::string_view colour;
    std::string_view name;
    bool dashed;
  };
  constexpr std::array<Series, 3> SERIES{{
      {&PhaseLive::largest, "#d62728", "fullest tile", false},
      {&PhaseLive::median, "#4e79a7", "median tile", false},
      {&PhaseLive::even, "#59a14f", "lower bound: all live bytes spread evenly", true},
  }};
  for (const Series& series : SERIES) {
    // Steps: a phase's value holds across the phase.
    std::vector<std::pair<double, double>> points;
    points.reserve(live.size() * 2);
    for (std::size_t phase = 0; phase < live.size(); ++phase) {
      const double level = y(live[phase].*series.field);
      // Two points per phase, at its start and at the start of the next, draw the value as a flat
      // step.
      points.emplace_back(x(static_cast<double>(phase)), level);
      points.emplace_back(x(static_cast<double>(phase + 1)), level);
    }
    svg.polyline(points, {.stroke = series.colour, .stroke_width = 1.5, .dashed = series.dashed},
                 "series");
  }
  double legend = TOP + 10;
  for (const Series& series : SERIES) {
    svg.line(LEFT + PLOT_WIDTH + 14, legend - 4, LEFT + PLOT_WIDTH + 34, legend - 4,
             {.stroke = series.colour, .stroke_width = 2, .dashed = series.dashed});
    // Legend names are cut at their colon, so the dashed series reads "lower bound".
    svg.text(LEFT + PLOT_WIDTH + 40, legend, series.name.substr(0, series.name.find(':')), 11);
    legend += 18;
  }
  svg.text(LEFT + PLOT_WIDTH / 2, TOP + PLOT_HEIGHT + 30,
           fmt::format("phase (0 to {}){}", schedule.phases.size(),
                       starts.empty() ? "" : "; dashed lines mark layer boundaries"),
           11, Anchor::Middle);
  svg.vertical_text(16, TOP + PLOT_HEIGHT / 2, "live bytes", 11);
  return inline_svg(svg.finish());
}

std::string exchange_chart(const std::vector<ExchangeFigure>& figures,
                           const std::vector<ExchangeFigure>& worst, bool layered) {
  constexpr double LEFT = 70;
  constexpr double PLOT_WIDTH = 960;
  constexpr double ROW = 54;
  constexpr double BAR_AREA = 44;
  std::size_t rows = 1;
  std::size_t steps = 1;
  std::uint64_t high = 1;
  for (const ExchangeFigure& figure : figures) {
    // Layered figures have layers from 1, so the largest layer is the row count; unlayered figures
    // have layer 0 and give one row.
    rows = std::max(rows, figure.layer + (layered ? 0 : 1));
    steps = std::max(steps, figure.step + 1);
    // `high` covers both cycles and bounds, so every bar and every tick stays within `BAR_AREA`.
    high = std::max({high, figure.cycles, figure.bound});
  }
  const double top = 36;
  SvgWriter svg(LEFT + PLOT_WIDTH + 30, top + ROW * static_cast<double>(rows) + 40);
  svg.text(LEFT, 16,
           fmt::format(
               "bar: cycles of each exchange phase; black tick: its bound; tallest {} "
               "cycles; red bars: the worst phases of different steps, linked to their timelines",
               high),
           11);
  // One column per step, so the same exchange of each layer lines up vertically.
  const double slot = PLOT_WIDTH / static_cast<double>(steps);
  for (std::size_t row = 0; row < rows; ++row) {
    const double base = top + ROW * static_cast<double>(row + 1) - 6;
    svg.line(LEFT, base, LEFT + PLOT_WIDTH, base, {.stroke = "#888888", .stroke_width = 0.5});
    svg.text(LEFT - 8, base - 4, layered ? fmt::format("layer {}", row + 1) : "all", 10,
             Anchor::End);
  }
  for (const ExchangeFigure& figure : figures) {
    const std::size_t row = layered ? figure.layer - 1 : 0;
    const double base = top + ROW * static_cast<double>(row + 1) - 6;
    const double left = LEFT + slot * static_cast<double>(figure.step);
    const double height = BAR_AREA * static_cast<double>(figure.cycles) / static_cast<double>(high);
    // Worst phases are matched by phase number, which is unique per figure.
    const bool is_worst = std::ranges::any_of(
        worst, [&](const ExchangeFigure& w) { return w.phase == figure.phase; });
    const std::string title = fmt::format(
        "phase {}{}: {} cycles, bound {} words, {}", figure.phase,
        layered ? fmt::format(" (layer {}, exchange {})", figure.layer, figure.step + 1) : "",
        figure.cycles, figure.bound, ratio_text(figure.cycles, figure.bound));
    if (is_worst) {
      // The link points at the `figure` of id "phase-N" that `report_page` writes in the timelines
      // section.
      svg.begin_link(fmt::format("#phase-{}", figure.phase));
    }
    // Sizes are at least 0.5, so a zero-cycle bar or a very narrow slot still draws something;
    // bars fill the middle 80% of their slot.
    svg.rect(left + slot * 0.1, base - height, std::max(slot * 0.8, 0.5), std::max(height, 0.5),
             {.fill = is_worst ? "#d62728" : "#4e79a7"}, is_worst ? "bar worst" : "bar", title);
    if (is_worst) {
      svg.end_link();
    }
    const double bound =
        base - BAR_AREA * static_cast<double>(figure.bound) / static_cast<double>(high);
    // The bound tick spans the whole slot, wider than the bar, so it stays visible above or inside
    // it.
    svg.line(left, bound, left + slot, bound, {.stroke = "#111111", .stroke_width = 1.5});
  }
  svg.text(LEFT + PLOT_WIDTH / 2, top + ROW * static_cast<double>(rows) + 24,
           layered ? "exchange phases of each layer, in order" : "exchange phases, in order", 11,
           Anchor::Middle);
  return inline_svg(svg.finish());
}

// ---- the sections ----

void summary_section(std::string& html, const Schedule& schedule,
                     const std::vector<TileMemory>& tiles,
                     const std::vector<ExchangeFigure>& figures, const std::string& lowering) {
  // Counts only exchange phases; every other phase is reported as compute by subtraction.
  std::uint64_t exchanges = 0;
  std::uint64_t transfers = 0;
  std::uint64_t bytes = 0;
  for (const compiler::Phase& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<compiler::ExchangePhase>(&phase)) {
      ++exchanges;
      transfers += exchange->transfers.size();
      for (const compiler::Transfer& transfer : exchange->transfers) {
        bytes += transfer.bytes;
      }
    }
  }
  std::array<std::uint64_t, 3> kinds{};
  for (const Allocation& allocation : schedule.allocations) {
    // The variant's value indexes the three counters printed below as Home, HomeAlias and
    // ExchangeStaging, in that order.
    ++kinds[static_cast<std::size_t>(allocation.kind.variant)];
  }
  // These use the per-phase live sums, not the recorded peaks; tiles with no live bytes are left
  // out, and the median takes the lower middle value.
  std::vector<std::uint64_t> peaks;
  for (const TileMemory& tile : tiles) {
    if (tile.lower_bound != 0) {
      peaks.push_back(tile.lower_bound);
    }
  }
  std::ranges::sort(peaks);
  html += "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"facts\">\n";
  fact(html, "tiles", fmt::format("{}", schedule.tile_count));
  fact(html, "phases",
       fmt::format("{} ({} exchange, {} compute)", schedule.phases.size(), exchanges,
                   schedule.phases.size() - exchanges));
  fact(html, "transfers", fmt::format("{} moving {} bytes", transfers, bytes));
  fact(html, "allocations",
       fmt::format("{}: {} Home, {} HomeAlias, {} ExchangeStaging", schedule.allocations.size(),
                   kinds[0], kinds[1], kinds[2]));
  fact(html, "live peak per tile",
       peaks.empty() ? std::string("no bytes live")
                     : fmt::format("min {}, median {}, max {} bytes over {} tiles", peaks.front(),
                                   peaks[(peaks.size() - 1) / 2], peaks.back(), peaks.size()));
  // A non-empty `lowering` holds the lowering error, and then there are no figures to sum.
  if (!lowering.empty()) {
    fact(html, "exchange on Kelda", "not lowered: " + lowering);
  } else {
    std::uint64_t cycles = 0;
    std::uint64_t bound = 0;
    for (const ExchangeFigure& figure : figures) {
      cycles += figure.cycles;
      bound += figure.bound;
    }
    fact(html, "exchange on Kelda",
         fmt::format("{} cycles over {} phases; bound {} words (per epoch, the most one tile "
                     "sends or receives), {}",
                     cycles, figures.size(), bound, ratio_text(cycles, bound)));
  }
  html += "</table>\n</section>\n";
}

void encoder_section(std::string& html, const EncoderCompile& encoder) {
  const compiler::model::EncoderReport& report = encoder.report;
  html += "<section id=\"encoder\">\n<h2>Encoder compile</h2>\n<table>\n<tr>";
  for (const char* head : {"layer", "phases", "exchange", "allocations", "cycles", "bound", "ratio",
                           "payload words", "live peak", "busiest-tile MACs"}) {
    html += fmt::format("<th>{}</th>", head);
  }
  html += "</tr>\n";
  // Generic, so one layer's report and the whole report both fill a row with the same field names;
  // `label` is inserted raw, so "<b>all</b>" renders bold.
  const auto row = [&](std::string label, const auto& figures) {
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td></tr>\n",
        label, figures.phases, figures.exchange_phases, figures.allocations,
        figures.exchange_cycles, figures.exchange_cycles_bound,
        ratio_text(figures.exchange_cycles, figures.exchange_cycles_bound), figures.payload_words,
        figures.peak_live_bytes, figures.busiest_tile_macs);
  };
  for (const compiler::model::EncoderLayerReport& layer : report.per_layer) {
    row(fmt::format("{}", layer.layer), layer);
  }
  row("<b>all</b>", report);
  html += "</table>\n";
  // The model, totals, choices and notes as the command line prints them.
  html += "<details><summary>the report as text</summary>\n<pre>" +
          escape(encoder_report_table(encoder.config, report)) + "</pre>\n</details>\n";
  if (!report.choices.candidates.empty()) {
    html +=
        "<h3>Candidates (one layer each)</h3>\n<table id=\"candidates\">\n<tr><th>shard "
        "rows</th><th>GEMM row block</th><th>query rows</th><th>key rows</th>"
        "<th>cycles</th><th>live peak</th><th>outcome</th></tr>\n";
    const auto choice = [](std::uint16_t value) {
      // A zero setting is shown as "auto".
      return value == 0 ? std::string("auto") : std::to_string(value);
    };
    for (const compiler::model::EncoderCandidate& candidate : report.choices.candidates) {
      html += fmt::format(
          "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
          "</tr>\n",
          candidate.row_shard_rows, choice(candidate.gemm_row_block),
          choice(candidate.query_block_rows), choice(candidate.key_block_rows),
          candidate.fits ? std::to_string(candidate.exchange_cycles) : "",
          candidate.fits ? std::to_string(candidate.peak_live_bytes) : "",
          candidate.fits ? std::string("fits") : "does not fit: " + escape(candidate.error));
    }
    html += "</table>\n";
  }
  html += "</section>\n";
}

void heat_section(std::string& html, const Schedule& schedule,
                  const std::vector<TileMemory>& tiles) {
  html += "<section id=\"heat\">\n<h2>Live peak per tile</h2>\n";
  const auto heat = plot_heat_map(schedule, tiles);
  // Either the heat map or the text of its error.
  html += heat ? inline_svg(*heat) : "<p>" + escape(heat.error()) + "</p>\n";
  std::vector<const TileMemory*> fullest;
  for (const TileMemory& tile : tiles) {
    if (tile.lower_bound != 0) {
      fullest.push_back(&tile);
    }
  }
  // The most live bytes first; equal bytes in ascending tile order.
  std::ranges::stable_sort(fullest, [](const TileMemory* a, const TileMemory* b) {
    return a->lower_bound > b->lower_bound;
  });
  fullest.resize(std::min(fullest.size(), FULLEST_NAMED));
  html += "<p>The fullest tiles: ";
  for (std::size_t i = 0; i < fullest.size(); ++i) {
    html += fmt::format("{}tile {} ({} bytes at phase {})", i == 0 ? "" : ", ", fullest[i]->tile,
                        fullest[i]->lower_bound, fullest[i]->lower_bound_phase);
  }
  html += fullest.empty() ? "none.</p>\n" : ".</p>\n";
  html += "</section>\n";
}

}  // namespace

std::string report_page(const Schedule& schedule, const EncoderCompile* encoder) {
  const std::vector<std::uint64_t> starts = layer_starts(encoder);
  const bool layered = encoder != nullptr && !encoder->report.per_layer.empty();
  const LiveBytes memory = live_bytes(schedule);
  // Done once and shared: the figures, the summary, the exchange section and the timelines all
  // read this result or its error.
  const auto lowered = schedule.lower_exchanges(exchange::Topology::kelda());
  const std::vector<ExchangeFigure> figures =
      lowered ? exchange_figures(*lowered, starts, layered) : std::vector<ExchangeFigure>{};
  // Empty when lowering failed, since the figures are then empty too.
  const std::vector<ExchangeFigure> worst = worst_exchanges(figures, layered);

  std::string body;
  // An empty string tells the summary that lowering succeeded.
  summary_section(body, schedule, memory.tiles, figures,
                  lowered ? std::string() : lowered.error().display());
  if (encoder != nullptr) {
    encoder_section(body, *encoder);
  }
  body += "<section id=\"live\">\n<h2>Live bytes over the phases</h2>\n";
  body += live_chart(schedule, memory.phases, starts);
  body += "</section>\n";
  heat_section(body, schedule, memory.tiles);

  body += "<section id=\"exchange\">\n<h2>Exchange cycles against the bound</h2>\n";
  if (!lowered) {
    body +=
        "<p>The schedule does not lower on the Kelda board: " + escape(lowered.error().display()) +
        "</p>\n";
  } else if (figures.empty()) {
    body += "<p>The schedule has no exchange phase.</p>\n";
  } else {
    body += exchange_chart(figures, worst, layered);
    body += "<p>The worst phases (most cycles above their bound): ";
    for (std::size_t i = 0; i < worst.size(); ++i) {
      body += fmt::format("{}<a href=\"#phase-{}\">phase {}</a> ({} cycles, bound {}, {})",
                          i == 0 ? "" : ", ", worst[i].phase, worst[i].phase, worst[i].cycles,
                          worst[i].bound, ratio_text(worst[i].cycles, worst[i].bound));
    }
    body += ".</p>\n";
  }
  body += "</section>\n<section id=\"timelines\">\n<h2>Timelines of the worst phases</h2>\n";
  for (const ExchangeFigure& figure : worst) {
    // `worst` is non-empty only when the figures are, and they come only from a successful
    // lowering, so `*lowered` is reached only when it holds a value.
    const auto picture = plot_exchange_epoch(schedule, figure.phase, *lowered);
    body += fmt::format("<figure id=\"phase-{}\">\n", figure.phase);
    body += picture ? inline_svg(*picture) : "<p>" + escape(picture.error()) + "</p>\n";
    body += "</figure>\n";
  }
  if (worst.empty()) {
    body += "<p>No exchange phase to draw.</p>\n";
  }
  body += "</section>\n<section id=\"memory\">\n<h2>Memory map of the fullest tile</h2>\n";
  // `max_element` returns the first tile with the largest live sum, or the end when no tile was
  // measured.
  const auto fullest = std::ranges::max_element(
      memory.tiles,
      [](const TileMemory& a, const TileMemory& b) { return a.lower_bound < b.lower_bound; });
  if (fullest == memory.tiles.end()) {
    body += "<p>No tile holds live bytes.</p>\n";
  } else {
    const auto picture = plot_tile_memory(schedule, fullest->tile);
    body += picture ? inline_svg(*picture) : "<p>" + escape(picture.error()) + "</p>\n";
  }
  body += "</section>\n";

  // The encoder link is added only when the encoder section is written.
  const std::string nav = std::string("<a href=\"#summary\">summary</a>") +
                          (encoder != nullptr ? "<a href=\"#encoder\">encoder</a>" : "") +
                          "<a href=\"#live\">live bytes</a><a href=\"#heat\">tiles</a>"
                          "<a href=\"#exchange\">exchange</a><a href=\"#timelines\">timelines</a>"
                          "<a href=\"#memory\">memory map</a>";
  const std::string title =
      encoder != nullptr
          ? fmt::format("Compile report: encoder of {} layers, hidden {}, sequence {}",
                        encoder->config.layers, encoder->config.hidden, encoder->config.sequence)
          : fmt::format("Compile report: {} phases on {} tiles", schedule.phases.size(),
                        schedule.tile_count);
  return page(title, nav, body);
}

// The refusal text is escaped; the config's numbers are formatted as they are.
std::string refusal_page(const EncoderModelConfig& config, std::string_view refusal) {
  std::string body = "<section id=\"refusal\">\n<h2>The compile was refused</h2>\n";
  body += "<p class=\"refusal\">" + escape(refusal) + "</p>\n";
  body += fmt::format(
      "<p class=\"note\">model: {} layers, batch {} × sequence {}, hidden {}, {} heads, "
      "feed-forward {}, on {} tiles</p>\n</section>\n",
      config.layers, config.batch, config.sequence, config.hidden, config.heads,
      config.feed_forward, config.tile_count);
  return page("Compile report: refused", "<a href=\"#refusal\">refusal</a>", body);
}

std::expected<std::string, std::string> report(const json::Json& document) {
  // Renders without encoder data, so the page has no encoder section or layer marks.
  const auto schedule = read_schedule(document);
  VESK_TRY(schedule);
  return report_page(*schedule);
}

}  // namespace vesk::driver
