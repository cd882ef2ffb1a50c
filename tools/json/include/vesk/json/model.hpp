// JSON form of the whole-encoder records: the model configuration, the plan with its named
// parameters, and the report with the candidates tried.
#pragma once

#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/json/codec.hpp"
#include "vesk/json/gemm.hpp"
#include "vesk/json/lowering.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/row_shard_placement.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::json {

// The two norm placements as spelled in the "norm" field of the model configuration below.
template <>
struct EnumNames<compiler::model::NormPlacement> {
  using N = compiler::model::NormPlacement;
  static constexpr std::array values{
      std::pair{N::PostNorm, std::string_view("PostNorm")},
      std::pair{N::PreNorm, std::string_view("PreNorm")},
  };
};

// Only sequence, hidden, heads, feed_forward and layers must be present; the other eleven fields,
// including batch, the block sizes, memory and packing, may be left out of a document.
template <>
struct RecordFields<compiler::model::EncoderModelConfig> {
  using R = compiler::model::EncoderModelConfig;
  static constexpr std::tuple fields{
      Field{"batch", &R::batch, Presence::Optional},
      Field{"sequence", &R::sequence},
      Field{"hidden", &R::hidden},
      Field{"heads", &R::heads},
      Field{"feed_forward", &R::feed_forward},
      Field{"layers", &R::layers},
      Field{"data_type", &R::data_type, Presence::Optional},
      Field{"norm", &R::norm, Presence::Optional},
      Field{"layer_norm_epsilon", &R::layer_norm_epsilon, Presence::Optional},
      Field{"tile_count", &R::tile_count, Presence::Optional},
      Field{"row_shard_rows", &R::row_shard_rows, Presence::Optional},
      Field{"gemm_row_block", &R::gemm_row_block, Presence::Optional},
      Field{"query_block_rows", &R::query_block_rows, Presence::Optional},
      Field{"key_block_rows", &R::key_block_rows, Presence::Optional},
      Field{"memory", &R::memory, Presence::Optional},
      Field{"packing", &R::packing, Presence::Optional},
  };
};

// Each candidate records the four block choices tried, whether it fits, its exchange cycles and
// peak live bytes and an error; all eight fields are required, so error must appear even for a
// candidate that fits.
template <>
struct RecordFields<compiler::model::EncoderCandidate> {
  using R = compiler::model::EncoderCandidate;
  static constexpr std::tuple fields{
      Field{"row_shard_rows", &R::row_shard_rows},
      Field{"gemm_row_block", &R::gemm_row_block},
      Field{"query_block_rows", &R::query_block_rows},
      Field{"key_block_rows", &R::key_block_rows},
      Field{"fits", &R::fits},
      Field{"exchange_cycles", &R::exchange_cycles},
      Field{"peak_live_bytes", &R::peak_live_bytes},
      Field{"error", &R::error},
  };
};

// The four chosen block sizes come with the list of candidates that were weighed.
template <>
struct RecordFields<compiler::model::EncoderChoices> {
  using R = compiler::model::EncoderChoices;
  static constexpr std::tuple fields{
      Field{"row_shard_rows", &R::row_shard_rows},
      Field{"gemm_row_block", &R::gemm_row_block},
      Field{"query_block_rows", &R::query_block_rows},
      Field{"key_block_rows", &R::key_block_rows},
      Field{"candidates", &R::candidates},
  };
};

// A layer's report carries the layer with the same nine measures that EncoderReport below lists
// for the whole model.
template <>
struct RecordFields<compiler::model::EncoderLayerReport> {
  using R = compiler::model::EncoderLayerReport;
  static constexpr std::tuple fields{
      Field{"layer", &R::layer},
      Field{"phases", &R::phases},
      Field{"exchange_phases", &R::exchange_phases},
      Field{"allocations", &R::allocations},
      Field{"exchange_cycles", &R::exchange_cycles},
      Field{"exchange_cycles_bound", &R::exchange_cycles_bound},
      Field{"payload_words", &R::payload_words},
      Field{"peak_live_bytes", &R::peak_live_bytes},
      Field{"macs", &R::macs},
      Field{"busiest_tile_macs", &R::busiest_tile_macs},
  };
};

// Beyond the nine measures shared with EncoderLayerReport, a report adds per_layer, choices and
// notes; all thirteen fields are required.
template <>
struct RecordFields<compiler::model::EncoderReport> {
  using R = compiler::model::EncoderReport;
  static constexpr std::tuple fields{
      Field{"layers", &R::layers},
      Field{"phases", &R::phases},
      Field{"exchange_phases", &R::exchange_phases},
      Field{"allocations", &R::allocations},
      Field{"exchange_cycles", &R::exchange_cycles},
      Field{"exchange_cycles_bound", &R::exchange_cycles_bound},
      Field{"payload_words", &R::payload_words},
      Field{"peak_live_bytes", &R::peak_live_bytes},
      Field{"macs", &R::macs},
      Field{"busiest_tile_macs", &R::busiest_tile_macs},
      Field{"per_layer", &R::per_layer},
      Field{"choices", &R::choices},
      Field{"notes", &R::notes},
  };
};

// A named parameter is its name, its blocks and its rows, all required.
template <>
struct RecordFields<compiler::model::EncoderParameter> {
  using R = compiler::model::EncoderParameter;
  static constexpr std::tuple fields{
      Field{"name", &R::name},
      Field{"blocks", &R::blocks},
      Field{"rows", &R::rows},
  };
};

// The plan pairs the schedule with the input, the named parameters and the output, and carries the
// report; its field forms come from the headers included above.
template <>
struct RecordFields<compiler::model::EncoderPlan> {
  using R = compiler::model::EncoderPlan;
  static constexpr std::tuple fields{
      Field{"schedule", &R::schedule},     Field{"input", &R::input},
      Field{"parameters", &R::parameters}, Field{"output", &R::output},
      Field{"report", &R::report},
  };
};

}  // namespace vesk::json
