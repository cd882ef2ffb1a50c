// What `vesk encoder` needs besides the library: the named model presets, the reader of a model's
// `config.json` in the common transformers format, and the report of a planned encoder as a table.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::driver {

// "bert-base", "bert-large" or "vit-base-16" at FP16 on 1472 tiles, batch 1; otherwise an error
// naming the presets.
std::expected<compiler::model::EncoderModelConfig, std::string> encoder_preset(
    std::string_view name);

// The names `encoder_preset` knows, in order.
std::vector<std::string_view> encoder_preset_names();

// Reads `hidden_size`, `num_attention_heads`, `intermediate_size`, `num_hidden_layers`,
// `layer_norm_eps` and `hidden_act` (a GeLU); a vision model's `image_size` and `patch_size` give
// the sequence (patches + the class token) and pre-norm, otherwise post-norm with sequence 128.
// Errors name the field: a missing or ill-typed one, an activation other than GeLU, heads that do
// not divide the hidden size, a size beyond 65535.
std::expected<compiler::model::EncoderModelConfig, std::string> read_model_config(
    const json::Json& document);

// The report as a table: totals, one row per layer, the candidates tried and the notes.
std::string encoder_report_table(const compiler::model::EncoderModelConfig& config,
                                 const compiler::model::EncoderReport& report);

}  // namespace vesk::driver
