/*
 * Builds encoder model configurations and prints encoder reports. A configuration comes either
 * from one of three named presets or from a config.json document, which `read_model_config` checks
 * field by field into a post-norm text model of 128 tokens or, when the document names an image or
 * patch size, a pre-norm model whose sequence is the patch count plus one. `encoder_report_table`
 * prints the configuration and the report's totals as labelled rows, then a per-layer table, the
 * candidates tried and any notes.
 */
#include "vesk/driver/encoder.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include "vesk/json/gemm.hpp"
#include "vesk/json/lowering.hpp"

namespace vesk::driver {
namespace {

using compiler::model::EncoderModelConfig;
using compiler::model::NormPlacement;

// Tokens of a text model whose file gives none: the presets' sentence length.
constexpr std::uint16_t TEXT_SEQUENCE = 128;

struct Preset {
  std::string_view name;
  EncoderModelConfig config;
};

// Only these seven fields are set; batch, tile count, data type and packing keep the defaults of
// `EncoderModelConfig`.
EncoderModelConfig model(std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                         std::uint16_t feed_forward, std::uint16_t layers, NormPlacement norm,
                         float epsilon) {
  EncoderModelConfig config;
  config.sequence = sequence;
  config.hidden = hidden;
  config.heads = heads;
  config.feed_forward = feed_forward;
  config.layers = layers;
  config.norm = norm;
  config.layer_norm_epsilon = epsilon;
  return config;
}

const std::array PRESETS{
    Preset{"bert-base", model(128, 768, 12, 3072, 12, NormPlacement::PostNorm, 1e-12f)},
    Preset{"bert-large", model(384, 1024, 16, 4096, 24, NormPlacement::PostNorm, 1e-12f)},
    // 224 × 224 pixels in 16 × 16 patches: 14 × 14 patches and the class token.
    Preset{"vit-base-16", model(197, 768, 12, 3072, 12, NormPlacement::PreNorm, 1e-6f)},
};

using Fail = std::unexpected<std::string>;

// Accepts only an unsigned JSON integer from 1 to 65535, so that every size fits the 16-bit
// fields; 0 and 70000 are rejected by range, while a negative or fractional number fails the
// unsigned test.
std::expected<std::uint64_t, std::string> size_field(const json::Json& document,
                                                     std::string_view key) {
  const auto found = document.find(key);
  if (found == document.end()) {
    return Fail(fmt::format("config.json lacks \"{}\"", key));
  }
  if (!found->is_number_unsigned()) {
    return Fail(fmt::format("config.json \"{}\" must be a positive integer", key));
  }
  const std::uint64_t value = found->get<std::uint64_t>();
  if (value == 0 || value > 65535) {
    return Fail(fmt::format("config.json \"{}\" of {} is outside 1 to 65535", key, value));
  }
  return value;
}

// Cycles over the bound, "-" without a bound.
std::string bound_ratio(std::uint64_t cycles, std::uint64_t bound) {
  // For example 1500 cycles over a bound of 1000 gives "1.50×"; a zero bound gives "-" instead of
  // a division by zero.
  return bound == 0
             ? std::string("-")
             : fmt::format("{:.2f}×", static_cast<double>(cycles) / static_cast<double>(bound));
}

}  // namespace

// Names come out in the order of `PRESETS`, which is also the order the unknown-preset message
// lists them.
std::vector<std::string_view> encoder_preset_names() {
  std::vector<std::string_view> names;
  for (const Preset& preset : PRESETS) names.push_back(preset.name);
  return names;
}

std::expected<EncoderModelConfig, std::string> encoder_preset(std::string_view name) {
  for (const Preset& preset : PRESETS) {
    if (preset.name == name) return preset.config;
  }
  return Fail(fmt::format("unknown preset \"{}\"; known presets: {}", name,
                          fmt::join(encoder_preset_names(), ", ")));
}

std::expected<EncoderModelConfig, std::string> read_model_config(const json::Json& document) {
  if (!document.is_object()) {
    return Fail("config.json must hold a JSON object");
  }
  // The keys' order fixes the order of `sizes`, which the structured binding below unpacks as
  // hidden, heads, feed-forward, layers.
  std::array<std::uint64_t, 4> sizes{};
  constexpr std::array<std::string_view, 4> keys{"hidden_size", "num_attention_heads",
                                                 "intermediate_size", "num_hidden_layers"};
  // The first missing or out-of-range key ends the read with its own message.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto value = size_field(document, keys[i]);
    if (!value) return Fail(value.error());
    sizes[i] = *value;
  }
  const auto [hidden, heads, feed_forward, layers] = sizes;
  const auto epsilon = document.find("layer_norm_eps");
  // Any JSON number is accepted as the epsilon; it is narrowed to float when the configuration is
  // built.
  if (epsilon == document.end()) return Fail("config.json lacks \"layer_norm_eps\"");
  if (!epsilon->is_number()) return Fail("config.json \"layer_norm_eps\" must be a number");
  const auto activation = document.find("hidden_act");
  if (activation == document.end()) return Fail("config.json lacks \"hidden_act\"");
  // The activation must be a string beginning with "gelu", so "gelu_new" passes while "relu" is
  // rejected with its JSON text in the message.
  if (!activation->is_string() || !activation->get<std::string>().starts_with("gelu")) {
    return Fail(fmt::format(
        "config.json \"hidden_act\" is {}: the encoder's feed-forward applies GeLU only",
        activation->dump()));
  }
  // `heads` is at least 1 after `size_field`, so the remainder cannot divide by zero; 768 hidden
  // with 12 heads passes, 768 with 10 fails.
  if (hidden % heads != 0) {
    return Fail(
        fmt::format("config.json \"num_attention_heads\" {} does not divide "
                    "\"hidden_size\" {}",
                    heads, hidden));
  }
  // Each value was checked to lie from 1 to 65535, so the 16-bit casts keep it unchanged.
  EncoderModelConfig config =
      model(TEXT_SEQUENCE, static_cast<std::uint16_t>(hidden), static_cast<std::uint16_t>(heads),
            static_cast<std::uint16_t>(feed_forward), static_cast<std::uint16_t>(layers),
            NormPlacement::PostNorm, epsilon->get<float>());
  // Either key alone selects the image path, and both are then required.
  if (document.contains("image_size") || document.contains("patch_size")) {
    auto image = size_field(document, "image_size");
    if (!image) return Fail(image.error());
    auto patch = size_field(document, "patch_size");
    if (!patch) return Fail(patch.error());
    // Integer division: image 224 in patches of 16 gives side 14 and sequence 197; image 10 in
    // patches of 16 gives side 0 and is rejected, as is side 256, whose 65537 tokens overflow 16
    // bits.
    const std::uint64_t side = *image / *patch;
    const std::uint64_t sequence = side * side + 1;  // the patches and the class token
    if (side == 0 || sequence > 65535) {
      return Fail(
          fmt::format("config.json \"image_size\" {} in patches of {} gives no sequence "
                      "of 1 to 65535 tokens",
                      *image, *patch));
    }
    // Only the sequence and norm placement change for an image model; the sizes and epsilon read
    // above stay.
    config.sequence = static_cast<std::uint16_t>(sequence);
    config.norm = NormPlacement::PreNorm;
  }
  return config;
}

std::string encoder_report_table(const EncoderModelConfig& config,
                                 const compiler::model::EncoderReport& report) {
  std::string table;
  // Labels are left-aligned in 24 columns so the values line up.
  const auto row = [&](std::string_view label, std::string value) {
    table += fmt::format("{:<24}{}\n", label, value);
  };
  // The data type prints as the "kind" field of its JSON form.
  row("model", fmt::format("{} layers, batch {} × sequence {}, hidden {}, {} heads, "
                           "feed-forward {}, {}, {}",
                           config.layers, config.batch, config.sequence, config.hidden,
                           config.heads, config.feed_forward,
                           config.norm == NormPlacement::PostNorm ? "post-norm" : "pre-norm",
                           json::to_json(config.data_type)["kind"].get<std::string>()));
  row("tiles", fmt::format("{}", config.tile_count));
  row("phases", fmt::format("{} ({} exchange)", report.phases, report.exchange_phases));
  row("allocations", fmt::format("{}", report.allocations));
  row("exchange cycles",
      fmt::format("{} (lower bound {}, {}; {} lowering)", report.exchange_cycles,
                  report.exchange_cycles_bound,
                  bound_ratio(report.exchange_cycles, report.exchange_cycles_bound),
                  json::to_json(config.packing).get<std::string>()));
  row("payload words", fmt::format("{}", report.payload_words));
  row("peak live bytes", fmt::format("{} on the fullest tile", report.peak_live_bytes));
  // The factor is the busiest tile's MACs times the tile count over all MACs: 400 busiest of 1000
  // on 4 tiles gives 1.6×; zero MACs prints 0.0 rather than dividing by zero.
  row("MACs",
      fmt::format("{} (busiest tile {}, {:.1f}× an even split over {} tiles)", report.macs,
                  report.busiest_tile_macs,
                  report.macs == 0 ? 0.0
                                   : static_cast<double>(report.busiest_tile_macs) *
                                         config.tile_count / static_cast<double>(report.macs),
                  config.tile_count));
  // A GEMM row block of 0 prints as "per GEMM".
  row("choices", fmt::format("row shards of {} rows, GEMM row block {}, attention query rows {}, "
                             "key rows {}",
                             report.choices.row_shard_rows,
                             report.choices.gemm_row_block == 0
                                 ? std::string("per GEMM")
                                 : std::to_string(report.choices.gemm_row_block),
                             report.choices.query_block_rows, report.choices.key_block_rows));
  // The header uses the same widths as the row format below so each heading sits over its column.
  table += fmt::format("\n{:>5} {:>7} {:>8} {:>9} {:>12} {:>12} {:>7} {:>12} {:>10} {:>14}\n",
                       "layer", "phases", "exchange", "allocs", "cycles", "bound", "ratio", "words",
                       "peak", "busiest MACs");
  for (const compiler::model::EncoderLayerReport& layer : report.per_layer) {
    table += fmt::format("{:>5} {:>7} {:>8} {:>9} {:>12} {:>12} {:>7} {:>12} {:>10} {:>14}\n",
                         layer.layer, layer.phases, layer.exchange_phases, layer.allocations,
                         layer.exchange_cycles, layer.exchange_cycles_bound,
                         bound_ratio(layer.exchange_cycles, layer.exchange_cycles_bound),
                         layer.payload_words, layer.peak_live_bytes, layer.busiest_tile_macs);
  }
  // The candidate section appears only when the report tried candidates; any block size of 0
  // prints as "auto".
  if (!report.choices.candidates.empty()) {
    table += "\ncandidates (one layer each)\n";
    for (const compiler::model::EncoderCandidate& candidate : report.choices.candidates) {
      const std::string what =
          fmt::format("  shard rows {:>3}, GEMM row block {:>3}, query rows {:>3}, key rows {:>3}",
                      candidate.row_shard_rows,
                      candidate.gemm_row_block == 0 ? std::string("auto")
                                                    : std::to_string(candidate.gemm_row_block),
                      candidate.query_block_rows == 0 ? std::string("auto")
                                                      : std::to_string(candidate.query_block_rows),
                      candidate.key_block_rows == 0 ? std::string("auto")
                                                    : std::to_string(candidate.key_block_rows));
      // A candidate that fits shows its cycles and peak bytes; one that does not shows the error
      // it failed with.
      table += candidate.fits ? fmt::format("{}: {} cycles, peak {} bytes\n", what,
                                            candidate.exchange_cycles, candidate.peak_live_bytes)
                              : fmt::format("{}: does not fit: {}\n", what, candidate.error);
    }
  }
  // Notes follow only when the report holds any, one indented line each.
  if (!report.notes.empty()) {
    table += "\nnotes\n";
    for (const std::string& note : report.notes) table += fmt::format("  {}\n", note);
  }
  return table;
}

}  // namespace vesk::driver
