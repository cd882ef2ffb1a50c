// The compile report behind `vesk report` and `vesk encoder --html`: one self-contained HTML page
// (inline CSS and SVG, no script, nothing fetched) showing where the memory goes over the run,
// which tiles are full, and which exchange phases cost the most against their bound. Everything
// is aggregated per phase or per tile, so the page stays small for schedules of a million blocks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::driver {

// The encoder compile a schedule came from: its model and its report.
struct EncoderCompile {
  compiler::model::EncoderModelConfig config;
  compiler::model::EncoderReport report;

  bool operator==(const EncoderCompile&) const = default;
};

// The page of `schedule`: the summary, live bytes over the phases (the fullest tile, the median
// tile and the even split of all live bytes over the tiles), the heat map of live peaks with the
// fullest tiles named, exchange cycles against their bound per exchange phase, the timelines of
// the worst phases and the memory map of the fullest tile. With `encoder`, also the encoder's
// report, its candidates, and layer boundaries on the charts.
std::string report_page(const compiler::Schedule& schedule,
                        const EncoderCompile* encoder = nullptr);

// The page of an encoder compile that was refused: the model and the refusal, which names the
// failing tile and the bytes it lacked.
std::string refusal_page(const compiler::model::EncoderModelConfig& config,
                         std::string_view refusal);

// Finds and reads the schedule in `document` as `summarize` does, then builds its page.
std::expected<std::string, std::string> report(const json::Json& document);

}  // namespace vesk::driver
