/*
 * Renders three SVG views of a schedule, each returning the picture's text or an error message:
 * one tile's SRAM allocations laid out by phase and address, a heat map of per-tile live peaks at
 * their physical places on the Kelda board, and the send and receive activity of one exchange
 * phase's first lowered epoch by cycle. Each view checks its input first, derives a scale mapping
 * phases, addresses or cycles to picture units, then issues drawing calls to one `SvgWriter` in
 * back-to-front order before `finish` produces the text. `plot` reads the schedule from JSON and
 * dispatches on the requested view. Shared helpers pick round tick spacings and format addresses,
 * lifetimes and error text.
 */
#include "vesk/driver/plot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "svg_writer.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/driver/summary.hpp"
#include "vesk/exchange/detail/instruction_fields.hpp"
#include "vesk/exchange/instruction_words.hpp"
#include "vesk/exchange/limits.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::driver {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::Schedule;
using compiler::TileId;

// Palette: the staging colour also marks exchange phases in the phase strip, and sends share the
// home colour.
constexpr std::string_view FRAME_COLOUR = "#444444";
constexpr std::string_view GRID_COLOUR = "#cccccc";
constexpr std::string_view HOME_COLOUR = "#4e79a7";
constexpr std::string_view HOME_EDGE = "#2b4a6f";
constexpr std::string_view STAGING_COLOUR = "#f28e2b";
constexpr std::string_view STAGING_EDGE = "#a85a12";
constexpr std::string_view ALIAS_COLOUR = "#d62728";
constexpr std::string_view SEND_COLOUR = "#4e79a7";
constexpr std::string_view RECEIVE_COLOUR = "#59a14f";
constexpr std::string_view EMPTY_COLOUR = "#e4e4e4";

// The plotting area of a picture, in user units.
struct Frame {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;

  double right() const { return left + width; }
  double bottom() const { return top + height; }
};

// A tick spacing of 1, 2 or 5 times a power of ten giving at most `ticks` steps over `range`
// (or the least spacing that does, for ranges near the top of 64 bits).
std::uint64_t tick_step(std::uint64_t range, std::uint64_t ticks) {
  // `least` is the ceiling of range / ticks, computed without adding before dividing so it cannot
  // overflow; ticks must be nonzero, and callers pass 8, 12 or 20. For range 1000 and 8 ticks,
  // least is 125 and the scan 1, 2, 5, 10, 20, 50, 100 ends at 200, giving five steps; range 0
  // gives 1.
  const std::uint64_t least = range / ticks + (range % ticks != 0 ? 1 : 0);
  for (std::uint64_t magnitude = 1;; magnitude *= 10) {
    for (const std::uint64_t factor : {1, 2, 5}) {
      if (least <= factor * magnitude) {
        return factor * magnitude;
      }
    }
    // Stopping once magnitude passes max / 100 keeps the next round's products, at most fifty
    // times the current magnitude, within 64 bits; the fallback is never below 1.
    if (magnitude > std::numeric_limits<std::uint64_t>::max() / 100) {
      return std::max<std::uint64_t>(least, 1);
    }
  }
}

// Calls `visit` with 0, step, 2 step, ... up to `end`, without overflowing.
template <class Visit>
void for_each_tick(std::uint64_t end, std::uint64_t step, Visit visit) {
  // Zero is always visited, even when end is 0, and end itself only when it is a multiple of step;
  // testing end - value < step rather than value + step > end avoids wrapping near the top of 64
  // bits. End 10 with step 4 visits 0, 4, 8. A step of 0 would never stop, and tick_step never
  // returns 0.
  for (std::uint64_t value = 0;; value += step) {
    visit(value);
    if (end - value < step) {
      return;
    }
  }
}

std::string hex(std::uint64_t address) {
  return fmt::format("0x{:x}", address);
}

std::string lifetime_text(const Allocation& allocation) {
  // OPEN_END marks a lifetime with no last phase.
  if (allocation.live_until == compiler::OPEN_END) {
    return fmt::format("phases [{}, open end)", allocation.live_from);
  }
  return fmt::format("phases [{}, {})", allocation.live_from, allocation.live_until);
}

std::string kind_text(const AllocationKind& kind) {
  // The payload is a tensor id for an alias and a phase index for a staging buffer; Home does not
  // use it.
  switch (kind.variant) {
    case AllocationKind::Variant::Home:
      return "Home";
    case AllocationKind::Variant::HomeAlias:
      return fmt::format("HomeAlias of tensor {}", kind.payload);
    case AllocationKind::Variant::ExchangeStaging:
      return fmt::format("ExchangeStaging of phase {}", kind.payload);
  }
  // Reached only for a variant value outside the three named cases.
  return "";
}

std::string not_a_tile(std::uint64_t tile, const Schedule& schedule) {
  return fmt::format("tile {} is not a tile of the schedule ({} tiles)", tile, schedule.tile_count);
}

// Names the exchange phases there are: the first few, and how many more.
std::string not_an_exchange(std::uint64_t phase, const Schedule& schedule) {
  // Every exchange phase is counted but only the first NAMED indices are listed: with 15 exchange
  // phases the text lists 12 and ends " and 3 more".
  constexpr std::size_t NAMED = 12;
  std::vector<std::uint64_t> exchanges;
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < schedule.phases.size(); ++i) {
    if (std::holds_alternative<compiler::ExchangePhase>(schedule.phases[i])) {
      if (exchanges.size() < NAMED) {
        exchanges.push_back(i);
      }
      ++count;
    }
  }
  std::string text = fmt::format("phase {} is not an exchange phase of the schedule ({} phases); ",
                                 phase, schedule.phases.size());
  if (count == 0) {
    return text + "it has none";
  }
  text += fmt::format("exchange phases: {}", fmt::join(exchanges, ", "));
  if (count > exchanges.size()) {
    text += fmt::format(" and {} more", count - exchanges.size());
  }
  return text;
}

void draw_frame(SvgWriter& svg, const Frame& frame) {
  svg.rect(frame.left, frame.top, frame.width, frame.height, {.stroke = FRAME_COLOUR});
}

void draw_legend_entry(SvgWriter& svg, double x, double y, const Paint& paint,
                       std::string_view label) {
  // The 14 by 10 swatch sits with its bottom on the text baseline y, and the label starts 20 units
  // right of x.
  svg.rect(x, y - 10, 14, 10, paint);
  svg.text(x + 20, y, label, 11);
}

// ---- one tile's SRAM over the phases ----

constexpr double TILE_PICTURE_WIDTH = 960;
constexpr double TILE_PICTURE_HEIGHT = 640;
// Room is left at the left for address labels, at the right (the frame ends at x 680) for region
// names, and from x 790 for the legend.
constexpr Frame TILE_FRAME{80, 56, 600, 516};
// In picture units: the least height an allocation box is drawn at.
constexpr double MIN_BOX_HEIGHT = 2;

// One band of the memory map over addresses [base, limit), with its name and fill.
struct Region {
  std::string_view name;
  std::uint64_t base = 0;
  std::uint64_t limit = 0;
  std::string_view fill;
};

// The TORV map from `low` to `high`: the exchange window, the ordinary region below the
// interleaved one, the interleaved region and the ordinary region above it.
std::vector<Region> torv_regions(std::uint64_t low, std::uint64_t high) {
  // Bands come in ascending address order; the band below the window exists only when `low` is
  // under the window base, and the last band runs up to `high`. Both ordinary-low bands share one
  // name and fill.
  const std::uint64_t window = exchange::EXCHANGE_WINDOW_BASE;
  const std::uint64_t window_end = window + exchange::EXCHANGE_WINDOW_BYTES;
  const std::uint64_t interleaved = vesk_package::TORV_INTERLEAVED_MEMORY_BASE;
  const std::uint64_t interleaved_end = vesk_package::TORV_INTERLEAVED_MEMORY_LIMIT;
  std::vector<Region> regions;
  if (low < window) {
    regions.push_back({"ordinary low", low, window, "#f6f6f6"});
  }
  regions.push_back({"exchange window", window, window_end, "#fdeedd"});
  regions.push_back({"ordinary low", window_end, interleaved, "#f6f6f6"});
  regions.push_back({"interleaved", interleaved, interleaved_end, "#ebe4f4"});
  regions.push_back({"ordinary high", interleaved_end, high, "#eef2f6"});
  return regions;
}

// Maps phases to x and addresses to y (high addresses at the top) within TILE_FRAME.
struct TileScale {
  // Defaults of 1 keep both divisors nonzero for a scale not built by tile_scale.
  std::uint64_t phase_end = 1;
  std::uint64_t low = 0;
  std::uint64_t high = 1;

  // Phases past phase_end, OPEN_END among them, clamp to the frame's right edge.
  double x(std::uint64_t phase) const {
    return TILE_FRAME.left + TILE_FRAME.width * static_cast<double>(std::min(phase, phase_end)) /
                                 static_cast<double>(phase_end);
  }
  // Address `high` lands on the frame top and `low` on its bottom: with low 0 and high 1000,
  // address 500 maps to 56 + 516 / 2 = 314. Callers keep addresses within [low, high].
  double y(std::uint64_t address) const {
    return TILE_FRAME.top + TILE_FRAME.height * static_cast<double>(high - address) /
                                static_cast<double>(high - low);
  }
};

// The phases of every allocation, and either the whole TORV map (grown to hold any address
// outside it) or the tile's used address range with a margin of a thirty-second on each side.
TileScale tile_scale(const Schedule& schedule, std::span<const Allocation* const> allocations,
                     TileExtent extent) {
  TileScale scale;
  // At least one column, and at least one per schedule phase.
  scale.phase_end = std::max<std::uint64_t>(schedule.phases.size(), 1);
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high = 0;
  for (const Allocation* allocation : allocations) {
    // live_from + 1 gives an open-ended allocation that starts at the last phase a column of its
    // own; a closed lifetime extends the range to live_until.
    scale.phase_end = std::max(scale.phase_end, allocation->live_from + 1);
    if (allocation->live_until != compiler::OPEN_END) {
      scale.phase_end = std::max(scale.phase_end, allocation->live_until);
    }
    low = std::min<std::uint64_t>(low, allocation->address);
    high = std::max<std::uint64_t>(high, std::uint64_t{allocation->address} + allocation->size);
  }
  // With no allocations low stays at the maximum and high at 0, so low >= high picks the full map,
  // which then runs from the window base to TORV_MAX_DATA_LIMIT; a tile holding only zero-size
  // allocations takes the same path.
  if (extent == TileExtent::Full || low >= high) {
    scale.low = std::min<std::uint64_t>(low, exchange::EXCHANGE_WINDOW_BASE);
    scale.high = std::max<std::uint64_t>(high, compiler::TORV_MAX_DATA_LIMIT);
    return scale;
  }
  // The margin is a thirty-second of the used range, at least 16 bytes: used [0x1000, 0x3000)
  // gives 256 and a drawn range [0xf00, 0x3100).
  const std::uint64_t margin = std::max<std::uint64_t>((high - low) / 32, 16);
  // Clamps at 0 instead of wrapping below the lowest address.
  scale.low = low > margin ? low - margin : 0;
  scale.high = high + margin;
  return scale;
}

void draw_regions(SvgWriter& svg, const TileScale& scale) {
  // Starting far above the frame lets the first label always print; a later tick closer than 11
  // units to the last printed label keeps its mark but drops its text.
  double last_label_y = -100;
  const auto address_label = [&](std::uint64_t address) {
    const double y = scale.y(address);
    svg.line(TILE_FRAME.left - 4, y, TILE_FRAME.left, y, {.stroke = FRAME_COLOUR});
    if (std::abs(y - last_label_y) >= 11) {
      svg.text(TILE_FRAME.left - 6, y + 4, hex(address), 10, Anchor::End);
      last_label_y = y;
    }
  };
  for (const Region& region : torv_regions(scale.low, scale.high)) {
    // Only the part of a region inside the drawn range shows.
    if (region.limit <= scale.low || region.base >= scale.high) {
      continue;
    }
    // The band is clipped to [low, high] before mapping, so its top and bottom stay inside the
    // frame.
    const double top = scale.y(std::min(region.limit, scale.high));
    const double bottom = scale.y(std::max(region.base, scale.low));
    svg.rect(TILE_FRAME.left, top, TILE_FRAME.width, bottom - top, {.fill = region.fill}, "region",
             fmt::format("{} [{}, {})", region.name, hex(region.base), hex(region.limit)));
    svg.line(TILE_FRAME.left, top, TILE_FRAME.right(), top, {.stroke = GRID_COLOUR});
    // Names print only on bands at least 12 units tall, beside the frame's right edge.
    if (bottom - top >= 12) {
      svg.text(TILE_FRAME.right() + 6, (top + bottom) / 2 + 4, region.name, 10);
    }
    address_label(std::max(region.base, scale.low));
  }
  // Round addresses between the region edges, so that a zoomed range has a scale.
  const std::uint64_t step = tick_step(scale.high - scale.low, 8);
  // Starting at the first multiple strictly above low leaves the bottom edge to the band clipped
  // at low, which already labels it.
  for (std::uint64_t address = (scale.low / step + 1) * step; address < scale.high;
       address += step) {
    address_label(address);
  }
  // The top edge always gets a tick; its text obeys the same spacing rule.
  address_label(scale.high);
}

void draw_phase_axis(SvgWriter& svg, const Schedule& schedule, const TileScale& scale) {
  // A strip under the frame tells exchange phases from compute phases.
  const double strip = TILE_FRAME.bottom() + 2;
  // The strip covers phases that exist in the schedule and lie before phase_end, one cell 5 units
  // tall per phase.
  for (std::uint64_t phase = 0; phase < schedule.phases.size() && phase < scale.phase_end;
       ++phase) {
    const bool exchange = std::holds_alternative<compiler::ExchangePhase>(schedule.phases[phase]);
    svg.rect(scale.x(phase), strip, scale.x(phase + 1) - scale.x(phase), 5,
             {.fill = exchange ? STAGING_COLOUR : "#bbbbbb"});
  }
  // At most 20 tick steps across the phase range.
  for_each_tick(scale.phase_end, tick_step(scale.phase_end, 20), [&](std::uint64_t phase) {
    const double x = scale.x(phase);
    svg.line(x, strip + 5, x, strip + 9, {.stroke = FRAME_COLOUR});
    svg.text(x, strip + 21, fmt::format("{}", phase), 10, Anchor::Middle);
  });
  svg.text(TILE_FRAME.left + TILE_FRAME.width / 2, strip + 38, "phase", 11, Anchor::Middle);
  svg.vertical_text(18, TILE_FRAME.top + TILE_FRAME.height / 2, "SRAM address", 11);
}

void draw_allocation(SvgWriter& svg, const TileScale& scale, const Allocation& allocation) {
  // An OPEN_END lifetime reaches the right edge because x clamps it to phase_end.
  const double left = scale.x(allocation.live_from);
  const double right = scale.x(allocation.live_until);
  // Thin blocks stay visible: a box is at least MIN_BOX_HEIGHT tall, kept inside the frame.
  const double height = std::max(
      scale.y(allocation.address) - scale.y(std::uint64_t{allocation.address} + allocation.size),
      MIN_BOX_HEIGHT);
  // Clamping top to bottom - height keeps a box raised to MIN_BOX_HEIGHT inside the frame: a
  // 0.5-unit box at the lowest drawn address is drawn from bottom - 2 to bottom.
  const double top = std::min(scale.y(std::uint64_t{allocation.address} + allocation.size),
                              TILE_FRAME.bottom() - height);
  Paint paint;
  std::string_view css_class;
  // The kind picks the box's paint and CSS class; aliases alone are dashed.
  switch (allocation.kind.variant) {
    case AllocationKind::Variant::Home:
      paint = {.fill = HOME_COLOUR, .stroke = HOME_EDGE, .stroke_width = 0.5};
      css_class = "allocation home";
      break;
    case AllocationKind::Variant::HomeAlias:
      // A pale veil over the viewed storage keeps the alias's dark label readable.
      paint = {.fill = "white",
               .fill_opacity = 0.6,
               .stroke = ALIAS_COLOUR,
               .stroke_width = 1.5,
               .dashed = true};
      css_class = "allocation alias";
      break;
    case AllocationKind::Variant::ExchangeStaging:
      paint = {.fill = STAGING_COLOUR, .stroke = STAGING_EDGE, .stroke_width = 0.5};
      css_class = "allocation staging";
      break;
  }
  // The hover title carries the exact figures the box only suggests: tensor, kind, end-exclusive
  // address range, size and lifetime.
  const std::string title = fmt::format("tensor {} {}, [{}, {}) {} bytes, {}", allocation.tensor,
                                        kind_text(allocation.kind), hex(allocation.address),
                                        hex(std::uint64_t{allocation.address} + allocation.size),
                                        allocation.size, lifetime_text(allocation));
  svg.rect(left, top, right - left, height, paint, css_class, title);
  constexpr double LABEL_SIZE = 10;
  // Boxes under 12 units tall get no label.
  if (height < LABEL_SIZE + 2) {
    return;
  }
  // The long label is tried before the bare tensor number; the first whose width plus 4 units fits
  // the box is centred in it, and when neither fits the box stays unlabelled.
  for (const std::string& label :
       {fmt::format("tensor {}", allocation.tensor), fmt::format("{}", allocation.tensor)}) {
    if (text_width(label, LABEL_SIZE) + 4 <= right - left) {
      svg.text((left + right) / 2, top + height / 2 + LABEL_SIZE / 2 - 1, label, LABEL_SIZE,
               Anchor::Middle, allocation.kind.is_alias() ? "#222222" : "white");
      return;
    }
  }
}

void draw_tile_legend(SvgWriter& svg) {
  // Entries sit 18 units apart and groups 30, in a column right of the region names.
  const double x = 790;
  double y = TILE_FRAME.top + 10;
  svg.text(x, y, "allocations", 11, Anchor::Start, "#222222", true);
  draw_legend_entry(svg, x, y += 18, {.fill = HOME_COLOUR, .stroke = HOME_EDGE}, "Home");
  draw_legend_entry(svg, x, y += 18, {.stroke = ALIAS_COLOUR, .stroke_width = 1.5, .dashed = true},
                    "HomeAlias");
  draw_legend_entry(svg, x, y += 18, {.fill = STAGING_COLOUR, .stroke = STAGING_EDGE},
                    "ExchangeStaging");
  svg.text(x, y += 30, "phase strip", 11, Anchor::Start, "#222222", true);
  draw_legend_entry(svg, x, y += 18, {.fill = STAGING_COLOUR}, "exchange");
  draw_legend_entry(svg, x, y += 18, {.fill = "#bbbbbb"}, "compute");
  svg.text(x, y += 30, "hover a box for", 10);
  svg.text(x, y += 13, "its tensor, kind,", 10);
  svg.text(x, y += 13, "addresses and lifetime", 10);
}

// ---- peak SRAM on the board ----

constexpr std::uint64_t BOARD_ROWS = 23;
// 23 rows of 64 give 1472 cells; a physical index p lies at row p / 64 and column p % 64.
constexpr std::uint64_t BOARD_COLUMNS = 64;
constexpr double CELL = 14;
constexpr Frame BOARD_FRAME{60, 64, BOARD_COLUMNS* CELL, BOARD_ROWS* CELL};

// Light yellow for the least bytes through orange to dark red for the most.
std::string heat_colour(double t) {
  constexpr std::array<std::array<double, 3>, 5> STOPS{
      {{255, 255, 204}, {254, 217, 118}, {253, 141, 60}, {227, 26, 28}, {128, 0, 38}}};
  // t is clamped to [0, 1] and spread over the four segments between the five stops: t 0.6 gives
  // position 2.4, blending stops 2 and 3 with weight 0.4 on stop 3.
  const double position = std::clamp(t, 0.0, 1.0) * (STOPS.size() - 1);
  // Capping the index at 3 makes t 1 use the last segment with f 1 instead of reading past the
  // last stop.
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(position), 3);
  const double f = position - static_cast<double>(index);
  std::array<int, 3> rgb{};
  for (std::size_t c = 0; c < 3; ++c) {
    rgb[c] = static_cast<int>(std::lround(STOPS[index][c] * (1 - f) + STOPS[index + 1][c] * f));
  }
  // Each rounded channel lies in 0 to 255 and is written as two hex digits.
  return fmt::format("#{:02x}{:02x}{:02x}", rgb[0], rgb[1], rgb[2]);
}

// ---- one exchange epoch ----

constexpr std::size_t LANES_SHOWN = 64;
constexpr double LANE = 14;

// Cycles [begin, end) of a row's activity.
struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

using exchange::detail::instruction_advance;

// Calls `visit(word, start_cycle, end_cycle)` for every timed word of `row` up to its return word.
template <class Visit>
void walk_row(const exchange::Row& row, Visit visit) {
  std::uint64_t cycle = 0;
  // Word 0 is not visited; each later word's span starts where the previous one ended, so advances
  // 3 and 5 give [0, 3) and [3, 8). The walk stops at the return word or the row's end.
  for (std::size_t i = 1; i < row.size() && row[i] != exchange::ROW_RETURN_WORD; ++i) {
    const std::uint64_t next = cycle + instruction_advance(row[i]);
    visit(row[i], cycle, next);
    cycle = next;
  }
}

// A nine-word row's advance always fits in 32 bits.
std::uint64_t row_cycles(const exchange::Row& row) {
  // An absent result counts as 0 cycles, so such a row never extends its slot.
  return exchange::plan_event_cycles(row).value_or(0);
}

// From the first send word to the end of the last send or send-off word.
Span send_span(const exchange::Row& row) {
  std::optional<Span> span;
  walk_row(row, [&](std::uint32_t word, std::uint64_t start, std::uint64_t next) {
    using exchange::detail::SendOffWord;
    using exchange::detail::SendWord;
    if (SendWord::OPCODE.matches(word) || SendOffWord::OPCODE.matches(word)) {
      // The begin is fixed at the first matching word's start and each later match moves only the
      // end; a row without sends gives the empty span {0, 0}.
      span = Span{span ? span->begin : start, next};
    }
  });
  return span.value_or(Span{});
}

// From the end of the first multiplexer selection (when the first word arrives) to the end of
// the last receive word.
Span receive_span(const exchange::Row& row) {
  std::optional<Span> span;
  walk_row(row, [&](std::uint32_t word, std::uint64_t, std::uint64_t next) {
    using exchange::detail::PicDelayWord;
    using exchange::detail::XpicDelayWord;
    if (XpicDelayWord::OPCODE.matches(word) || PicDelayWord::OPCODE.matches(word)) {
      // Begin and end both take the matched delay word's end, with begin kept from the first
      // match; no match gives {0, 0}.
      span = Span{span ? span->begin : next, next};
    }
  });
  return span.value_or(Span{});
}

// A group's slot starts where lowering shifted it: every shifted receiver row begins with the
// inserted delay, and no unshifted receiver row begins with a plain delay.
std::uint64_t slot_start(const compiler::LoweredExchangeGroup& group) {
  // Word 1 is the first timed word, as in walk_row; a leading DelayWord's advance is the slot
  // start, and any other word or no receivers gives 0. Only the first receiver row is inspected,
  // and it must hold at least two words.
  if (group.receivers.empty() ||
      !exchange::detail::DelayWord::OPCODE.matches(group.receivers.front()[1])) {
    return 0;
  }
  return instruction_advance(group.receivers.front()[1]);
}

// One send or receive bar: the tile's lane, its cycle span, the group's byte count and the key of
// its slot.
struct Bar {
  TileId tile = 0;
  Span span;
  bool send = false;
  std::uint32_t bytes = 0;
  std::uint64_t slot_start = 0;
  std::string title;
};

// A slot's cycles [begin, end) and its ordinal among slots by start cycle.
struct Slot {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::size_t number = 0;
};

std::string tiles_text(const std::vector<TileId>& tiles) {
  // One tile reads "tile 5", several read "tiles 5, 6".
  if (tiles.size() == 1) {
    return fmt::format("tile {}", tiles.front());
  }
  return fmt::format("tiles {}", fmt::join(tiles, ", "));
}

// Every group's bars, and the slots keyed by their start cycle, numbered in start order: each
// slot starts after the previous one ends.
void collect_bars(const compiler::LoweredExchangeEpoch& epoch, std::vector<Bar>& bars,
                  std::map<std::uint64_t, Slot>& slots) {
  for (const compiler::LoweredExchangeGroup& group : epoch.groups) {
    const std::uint64_t start = slot_start(group);
    // Groups with equal starts share one slot: try_emplace keeps an existing slot, whose end only
    // grows. Row cycles count from the row's start, delay included, so they compare directly with
    // the start.
    Slot& slot = slots.try_emplace(start, Slot{start, start}).first->second;
    slot.end = std::max(slot.end, row_cycles(group.sender));
    bars.push_back({group.source_tile, send_span(group.sender), true, group.bytes, start,
                    fmt::format("tile {} sends tensor {} ({} bytes) to {}", group.source_tile,
                                group.tensor, group.bytes, tiles_text(group.destination_tiles))});
    // Receiver rows pair with destination tiles by index; an unmatched extra on either side gets
    // no bar.
    for (std::size_t i = 0; i < group.receivers.size() && i < group.destination_tiles.size(); ++i) {
      slot.end = std::max(slot.end, row_cycles(group.receivers[i]));
      bars.push_back(
          {group.destination_tiles[i], receive_span(group.receivers[i]), false, group.bytes, start,
           fmt::format("tile {} receives tensor {} ({} bytes) from tile {}",
                       group.destination_tiles[i], group.tensor, group.bytes, group.source_tile)});
    }
  }
  // The map iterates by ascending start, so slot 0 starts first.
  std::size_t number = 0;
  for (auto& [start, slot] : slots) {
    slot.number = number++;
  }
  // Titles get their slot number only now, once every slot is numbered.
  for (Bar& bar : bars) {
    bar.title += fmt::format(", slot {}: cycles [{}, {})", slots.at(bar.slot_start).number,
                             bar.span.begin, bar.span.end);
  }
}

// The taking-part tiles to draw, ascending: all of them, or the LANES_SHOWN with the most bytes
// sent or received, whichever is larger, so that receivers rank beside the senders that feed
// them (equal bytes: the smaller tile, which keeps neighbouring senders and receivers together).
std::vector<TileId> lane_tiles(const compiler::LoweredExchangeEpoch& epoch,
                               const std::vector<Bar>& bars) {
  struct Moved {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
  };
  std::map<TileId, Moved> moved;
  // Every tile with a row is seeded at zero, so a tile with a row but no bars still ranks; a bar's
  // tile without a row adds an entry too.
  for (const auto& [tile, words] : epoch.tile_rows) {
    moved[tile] = {};
  }
  for (const Bar& bar : bars) {
    (bar.send ? moved[bar.tile].sent : moved[bar.tile].received) += bar.bytes;
  }
  std::vector<std::pair<TileId, std::uint64_t>> ranked;
  for (const auto& [tile, bytes] : moved) {
    // A tile ranks by the larger of what it sent and what it received, not their sum.
    ranked.emplace_back(tile, std::max(bytes.sent, bytes.received));
  }
  // Ranking happens only past LANES_SHOWN; stable_sort keeps the map's ascending tile order among
  // equal byte counts.
  if (ranked.size() > LANES_SHOWN) {
    std::ranges::stable_sort(ranked,
                             [](const auto& a, const auto& b) { return a.second > b.second; });
    ranked.resize(LANES_SHOWN);
  }
  std::vector<TileId> tiles;
  for (const auto& [tile, cycles] : ranked) {
    tiles.push_back(tile);
  }
  // Lanes are drawn in tile order whatever the ranking was.
  std::ranges::sort(tiles);
  return tiles;
}

}  // namespace

std::expected<std::string, std::string> plot_tile_memory(const Schedule& schedule, TileId tile,
                                                         TileExtent extent) {
  // A tile outside the schedule is an error rather than an empty picture.
  if (tile >= schedule.tile_count) {
    return std::unexpected(not_a_tile(tile, schedule));
  }
  // Aliases come last so that their outlines lie on top of the storage they view.
  std::vector<const Allocation*> allocations;
  // Storage first, aliases second; storage_count marks the boundary.
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile == tile && allocation.occupies_storage() && !allocation.kind.is_alias()) {
      allocations.push_back(&allocation);
    }
  }
  const std::size_t storage_count = allocations.size();
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile == tile && allocation.occupies_storage() && allocation.kind.is_alias()) {
      allocations.push_back(&allocation);
    }
  }
  const TileScale scale = tile_scale(schedule, allocations, extent);
  // The live peak from this tile's lifetimes alone: ends before starts at a phase, as lifetimes
  // are half-open.
  std::vector<std::pair<std::uint64_t, std::int64_t>> changes;
  // Only the storage allocations count, as aliases view storage already counted.
  for (const Allocation* allocation : std::span(allocations).first(storage_count)) {
    changes.emplace_back(allocation->live_from, std::int64_t{allocation->size});
    if (allocation->live_until != compiler::OPEN_END) {
      changes.emplace_back(allocation->live_until, -std::int64_t{allocation->size});
    }
  }
  // Pairs sort by phase and then bytes, so a negative end precedes a start at the same phase: A
  // over [0, 4) and B over [4, 8), both 100 bytes, give +100, -100, +100, -100 and a peak of 100,
  // not 200.
  std::ranges::sort(changes);
  std::int64_t live = 0;
  std::int64_t live_peak = 0;
  std::uint64_t live_peak_phase = 0;
  for (const auto& [phase, bytes] : changes) {
    live += bytes;
    // The strict comparison keeps the earliest phase at which the peak is reached; with no storage
    // the peak is 0 at phase 0.
    if (live > live_peak) {
      live_peak = live;
      live_peak_phase = phase;
    }
  }

  SvgWriter svg(TILE_PICTURE_WIDTH, TILE_PICTURE_HEIGHT);
  svg.text(TILE_FRAME.left, 24,
           fmt::format("tile {}: SRAM over {} phases", tile, schedule.phases.size()), 15,
           Anchor::Start, "#222222", true);
  svg.text(TILE_FRAME.left, 42,
           fmt::format("{} allocations holding storage, {} of them aliases; live peak {} bytes at "
                       "phase {}; {} [{}, {})",
                       allocations.size(), allocations.size() - storage_count, live_peak,
                       live_peak_phase, extent == TileExtent::Full ? "whole map" : "used addresses",
                       hex(scale.low), hex(scale.high)),
           11);
  // Drawing order sets the layering: bands, then boxes, then the frame, axis and legend on top.
  draw_regions(svg, scale);
  for (const Allocation* allocation : allocations) {
    draw_allocation(svg, scale, *allocation);
  }
  draw_frame(svg, TILE_FRAME);
  draw_phase_axis(svg, schedule, scale);
  draw_tile_legend(svg);
  return svg.finish();
}

std::expected<std::string, std::string> plot_heat_map(const Schedule& schedule) {
  // Uses the per-tile figures of a fresh memory report.
  return plot_heat_map(schedule, memory_report(schedule).tiles);
}

std::expected<std::string, std::string> plot_heat_map(const Schedule& schedule,
                                                      std::span<const TileMemory> tiles) {
  // A schedule with more tiles than the board cannot be placed on it.
  if (schedule.tile_count > exchange::KELDA_TILE_COUNT) {
    return std::unexpected(fmt::format("the schedule's {} tiles do not fit the Kelda board's {}",
                                       schedule.tile_count, exchange::KELDA_TILE_COUNT));
  }
  // Coloured by the live peak; the recorded peak or storage extent is the second figure.
  std::vector<std::optional<std::uint64_t>> peaks(schedule.tile_count);
  std::vector<std::uint64_t> extents(schedule.tile_count);
  // Entries for tiles beyond the schedule are ignored and a tile reported twice keeps its last
  // entry; tiles never reported stay empty and are drawn as "no allocation".
  for (const TileMemory& memory : tiles) {
    if (memory.tile < schedule.tile_count) {
      peaks[memory.tile] = memory.lower_bound;
      extents[memory.tile] = memory.peak;
    }
  }
  std::vector<std::uint64_t> values;
  for (const auto& peak : peaks) {
    if (peak) {
      values.push_back(*peak);
    }
  }
  // Sorted values give the scale's minimum, median and maximum.
  std::ranges::sort(values);

  // The board's width plus equal margins on both sides.
  constexpr double WIDTH = BOARD_FRAME.left * 2 + BOARD_COLUMNS * CELL;
  SvgWriter svg(WIDTH, 520);
  svg.text(BOARD_FRAME.left, 24, "live peak per tile on the Kelda board", 15, Anchor::Start,
           "#222222", true);
  svg.text(BOARD_FRAME.left, 42,
           fmt::format("{} tiles of the schedule at their physical places: 23 rows of 64; "
                       "the most bytes live at one phase",
                       schedule.tile_count),
           11);
  // Column numbers every 8 columns and row numbers every other row, centred on their cells.
  for (std::uint64_t column = 0; column < BOARD_COLUMNS; column += 8) {
    svg.text(BOARD_FRAME.left + (static_cast<double>(column) + 0.5) * CELL, BOARD_FRAME.top - 6,
             fmt::format("{}", column), 9, Anchor::Middle);
  }
  for (std::uint64_t row = 0; row < BOARD_ROWS; row += 2) {
    svg.text(BOARD_FRAME.left - 6, BOARD_FRAME.top + (static_cast<double>(row) + 0.75) * CELL,
             fmt::format("row {}", row), 9, Anchor::End);
  }
  // Cells off the schedule are drawn as empty outlines so that the board keeps its shape.
  svg.rect(BOARD_FRAME.left, BOARD_FRAME.top, BOARD_FRAME.width, BOARD_FRAME.height,
           {.fill = "#fafafa"});
  // With no values, low and high are both 0 and no cell has a peak to colour.
  const std::uint64_t low = values.empty() ? 0 : values.front();
  const std::uint64_t high = values.empty() ? 0 : values.back();
  for (TileId tile = 0; tile < schedule.tile_count; ++tile) {
    // Logical tile numbers map to physical positions, which fix the cell's row and column.
    const std::uint16_t physical = exchange::kelda_logical_to_physical(tile);
    const std::uint64_t row = physical / BOARD_COLUMNS;
    const std::uint64_t column = physical % BOARD_COLUMNS;
    std::string fill = std::string(EMPTY_COLOUR);
    std::string title =
        fmt::format("tile {} (physical {}, row {}, column {}): ", tile, physical, row, column);
    if (peaks[tile]) {
      // When all peaks are equal every tile gets the top colour; otherwise peaks scale linearly,
      // so with low 1000 and high 3000 a peak of 2000 gives t 0.5.
      const double t =
          high == low ? 1.0
                      : static_cast<double>(*peaks[tile] - low) / static_cast<double>(high - low);
      fill = heat_colour(t);
      title += fmt::format("live peak {} bytes, {} {} bytes", *peaks[tile],
                           schedule.peak_sram.contains(tile) ? "recorded peak" : "storage extent",
                           extents[tile]);
    } else {
      title += "no allocation";
    }
    svg.rect(BOARD_FRAME.left + static_cast<double>(column) * CELL,
             BOARD_FRAME.top + static_cast<double>(row) * CELL, CELL, CELL,
             {.fill = fill, .stroke = "white", .stroke_width = 0.5}, "tile", title);
  }
  draw_frame(svg, BOARD_FRAME);

  // The legend: the colour scale with the minimum, median and maximum placed along it.
  const Frame bar{BOARD_FRAME.left, BOARD_FRAME.bottom() + 40, 480, 14};
  svg.text(bar.left, bar.top - 8, "live peak bytes per tile", 11, Anchor::Start, "#222222", true);
  constexpr int STEPS = 60;
  // Step i is painted with the colour at its centre, (i + 0.5) / 60, so the bar runs through the
  // same colours as the cells.
  for (int i = 0; i < STEPS; ++i) {
    // Each step overlaps the next by half a unit so that no seam shows; the last one does not.
    const double left = bar.left + bar.width * i / STEPS;
    svg.rect(left, bar.top, std::min(bar.width / STEPS + 0.5, bar.right() - left), bar.height,
             {.fill = heat_colour((i + 0.5) / STEPS)});
  }
  draw_frame(svg, bar);
  draw_legend_entry(svg, bar.right() + 30, bar.bottom(), {.fill = EMPTY_COLOUR}, "no allocation");
  if (values.empty()) {
    svg.text(bar.left, bar.bottom() + 16, "no tile holds an allocation", 11);
    return svg.finish();
  }
  // For an even count the lower middle value is taken: with four values, index 1.
  const std::uint64_t median = values[(values.size() - 1) / 2];
  // Equal minimum and maximum put the median mark at the bar's centre.
  const double median_x = high == low ? bar.left + bar.width / 2
                                      : bar.left + bar.width * static_cast<double>(median - low) /
                                                       static_cast<double>(high - low);
  svg.line(median_x, bar.top - 2, median_x, bar.bottom() + 20, {.stroke = FRAME_COLOUR});
  svg.text(bar.left, bar.bottom() + 16, fmt::format("min {}", low), 11);
  svg.text(bar.right(), bar.bottom() + 16, fmt::format("max {}", high), 11, Anchor::End);
  // The median's label stays under the bar even when the median sits at one of its ends.
  const std::string median_label = fmt::format("median {}", median);
  const double half_label = text_width(median_label, 11) / 2;
  svg.text(std::clamp(median_x, bar.left + half_label, bar.right() - half_label), bar.bottom() + 32,
           median_label, 11, Anchor::Middle);
  svg.text(bar.left, bar.bottom() + 56,
           fmt::format("min {}, median {}, max {} bytes over {} tiles", low, median, high,
                       values.size()),
           11);
  return svg.finish();
}

std::expected<std::string, std::string> plot_exchange_epoch(const Schedule& schedule,
                                                            std::uint64_t phase) {
  if (phase >= schedule.phases.size() ||
      !std::holds_alternative<compiler::ExchangePhase>(schedule.phases[phase])) {
    return std::unexpected(not_an_exchange(phase, schedule));
  }
  // Lowering covers the whole schedule on the Kelda topology; the other overload takes already
  // lowered phases instead.
  const auto lowered = schedule.lower_exchanges(exchange::Topology::kelda());
  if (!lowered) {
    return std::unexpected("the schedule does not lower on the Kelda board: " +
                           lowered.error().display());
  }
  return plot_exchange_epoch(schedule, phase, *lowered);
}

std::expected<std::string, std::string> plot_exchange_epoch(
    const Schedule& schedule, std::uint64_t phase,
    std::span<const compiler::LoweredExchangePhase> lowered) {
  // The check repeats because this overload can be called directly with lowered phases.
  if (phase >= schedule.phases.size() ||
      !std::holds_alternative<compiler::ExchangePhase>(schedule.phases[phase])) {
    return std::unexpected(not_an_exchange(phase, schedule));
  }
  // A phase missing from the lowered list, or lowered to no epochs, is drawn as an empty epoch;
  // only the first epoch of a phase is drawn.
  const auto entry = std::ranges::find(lowered, phase, &compiler::LoweredExchangePhase::phase);
  const compiler::LoweredExchangeEpoch empty;
  const compiler::LoweredExchangeEpoch& epoch =
      entry == lowered.end() || entry->epochs.empty() ? empty : entry->epochs.front();

  std::vector<Bar> bars;
  std::map<std::uint64_t, Slot> slots;
  collect_bars(epoch, bars, slots);
  // lane maps each drawn tile to its row; bars of other tiles find no entry and are skipped below.
  const std::vector<TileId> tiles = lane_tiles(epoch, bars);
  std::map<TileId, std::size_t> lane;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    lane[tiles[i]] = i;
  }

  // One lane per drawn tile, and one lane's height when none are drawn.
  const Frame frame{90, 76, 760,
                    LANE * static_cast<double>(std::max<std::size_t>(tiles.size(), 1))};
  // The horizon is at least 1 cycle, which keeps the divisor nonzero; cycles past the estimate
  // clamp to the right edge.
  const std::uint64_t horizon = std::max<std::uint64_t>(epoch.cost.estimated_cycles, 1);
  const auto x = [&](std::uint64_t cycle) {
    return frame.left + frame.width * static_cast<double>(std::min(cycle, horizon)) /
                            static_cast<double>(horizon);
  };
  SvgWriter svg(1000, frame.bottom() + 64);
  svg.text(frame.left, 24,
           fmt::format("exchange phase {} on Kelda: {} cycles", phase, epoch.cost.estimated_cycles),
           15, Anchor::Start, "#222222", true);
  svg.text(frame.left, 42,
           fmt::format("{} group{} in {} slot{}, {} payload words; {} of {} taking-part tiles{}",
                       epoch.groups.size(), epoch.groups.size() == 1 ? "" : "s", slots.size(),
                       slots.size() == 1 ? "" : "s", epoch.cost.payload_words, tiles.size(),
                       epoch.tile_rows.size(),
                       tiles.size() < epoch.tile_rows.size() ? " (the busiest)" : ""),
           11);

  for (const auto& [start, slot] : slots) {
    const double left = x(slot.begin);
    const double right = x(slot.end);
    // Slots alternate between two shades by number, and a label prints only where it fits the
    // slot's width.
    svg.rect(left, frame.top, right - left, frame.height,
             {.fill = slot.number % 2 == 0 ? "#eaf0f8" : "#f7f7f7"}, "slot",
             fmt::format("slot {}: cycles [{}, {})", slot.number, slot.begin, slot.end));
    const std::string label = fmt::format("slot {}", slot.number);
    if (text_width(label, 10) <= right - left) {
      svg.text((left + right) / 2, frame.top - 6, label, 10, Anchor::Middle);
    }
  }
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const double y = frame.top + LANE * static_cast<double>(i);
    svg.text(frame.left - 6, y + LANE - 3.5, fmt::format("tile {}", tiles[i]), 10, Anchor::End);
    // Separators go between lanes, not above the first.
    if (i != 0) {
      svg.line(frame.left, y, frame.right(), y, {.stroke = "#e2e2e2", .stroke_width = 0.5});
    }
  }
  for (const Bar& bar : bars) {
    const auto found = lane.find(bar.tile);
    if (found == lane.end()) {
      continue;
    }
    const double y = frame.top + LANE * static_cast<double>(found->second) + 2;
    const double left = x(bar.span.begin);
    // Bars are at least one unit wide, and a bar that would then cross the right edge is shifted
    // left to end on it.
    const double width = std::max(x(bar.span.end) - left, 1.0);
    svg.rect(std::min(left, frame.right() - width), y, width, LANE - 4,
             {.fill = bar.send ? SEND_COLOUR : RECEIVE_COLOUR}, bar.send ? "send" : "receive",
             bar.title);
  }
  draw_frame(svg, frame);
  // At most 12 tick steps over the horizon.
  for_each_tick(horizon, tick_step(horizon, 12), [&](std::uint64_t cycle) {
    svg.line(x(cycle), frame.bottom(), x(cycle), frame.bottom() + 4, {.stroke = FRAME_COLOUR});
    svg.text(x(cycle), frame.bottom() + 16, fmt::format("{}", cycle), 10, Anchor::Middle);
  });
  svg.text(frame.left + frame.width / 2, frame.bottom() + 34, "cycle", 11, Anchor::Middle);
  const double legend = frame.right() + 20;
  draw_legend_entry(svg, legend, frame.top + 10, {.fill = SEND_COLOUR}, "send");
  draw_legend_entry(svg, legend, frame.top + 28, {.fill = RECEIVE_COLOUR}, "receive");
  draw_legend_entry(svg, legend, frame.top + 46, {.fill = "#eaf0f8", .stroke = GRID_COLOUR},
                    "slot");
  return svg.finish();
}

std::expected<std::string, std::string> plot(const json::Json& document,
                                             const PlotRequest& request) {
  const auto schedule = read_schedule(document);
  // `VESK_TRY` handles a failed read before *schedule is used below.
  VESK_TRY(schedule);
  switch (request.view) {
    case PlotView::Tile: {
      // A number too large for TileId is reported with its full value.
      const std::optional<TileId> tile = checked_cast<TileId>(request.number);
      if (!tile) {
        return std::unexpected(not_a_tile(request.number, *schedule));
      }
      return plot_tile_memory(*schedule, *tile, request.full ? TileExtent::Full : TileExtent::Used);
    }
    case PlotView::Heat:
      return plot_heat_map(*schedule);
    case PlotView::Exchange:
      // The phase number goes through unchanged; the exchange overload checks it.
      return plot_exchange_epoch(*schedule, request.number);
  }
  // Reached only for a view value outside the enum's named cases.
  return std::unexpected("unknown view");
}

}  // namespace vesk::driver
