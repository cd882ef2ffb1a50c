// A whole transformer encoder compiled in one call: every layer's chain of planners (layer norm,
// Q/K/V GEMMs, attention, projection, residual, feed-forward pair) appended to one schedule, the
// weights resident for the run, the free choices made by planning one layer per candidate, and a
// report of the figures a user asks for (phases, exchange cycles, live bytes, work balance).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/gemm/gemm_data_type.hpp"
#include "vesk/compiler/lowering/lowering_options.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::model {

// Where the layer norm sits: `PostNorm` x = LN(x + sublayer(x)); `PreNorm` x = x + sublayer(LN(x))
// with one more LN after the last layer.
enum class NormPlacement : std::uint8_t { PostNorm, PreNorm };

struct EncoderModelConfig {
  std::uint16_t batch = 1;
  std::uint16_t sequence = 0;      // tokens per batch entry
  std::uint16_t hidden = 0;        // a multiple of 64
  std::uint16_t heads = 0;         // divides `hidden`
  std::uint16_t feed_forward = 0;  // a multiple of 64
  std::uint16_t layers = 0;
  GemmDataType data_type = GemmDataType::f16();  // F16, F16F8Weights or F8F143
  NormPlacement norm = NormPlacement::PostNorm;
  // Positive and below 2^-10; values below one kernel unit (2^-30) are planned as one unit.
  float layer_norm_epsilon = 1e-12f;
  std::uint16_t tile_count = 1472;
  // Free choices; an absent one is chosen by measurement.
  std::optional<std::uint16_t> row_shard_rows;  // rows per activation shard
  std::optional<std::uint16_t> gemm_row_block;  // row-block target of every GEMM
  std::optional<std::uint16_t> query_block_rows;
  std::optional<std::uint16_t> key_block_rows;
  // Absent: weights high, activations low in the TORV regions above the exchange window.
  std::optional<MemoryPolicy> memory;
  // How the exchanges are lowered, both to measure the candidates and for the report.
  Packing packing = Packing::Specified;

  bool operator==(const EncoderModelConfig&) const = default;
};

// One candidate set of choices and what one layer planned with it costs.
struct EncoderCandidate {
  std::uint16_t row_shard_rows = 0;
  std::uint16_t gemm_row_block = 0;
  std::uint16_t query_block_rows = 0;  // 0: the attention planner's own choice
  std::uint16_t key_block_rows = 0;    // 0: the attention planner's own choice
  bool fits = false;                   // planned, validated and lowered
  std::uint64_t exchange_cycles = 0;   // of one layer; 0 unless it fits
  std::uint64_t peak_live_bytes = 0;   // of one layer; 0 unless it fits
  std::string error;                   // why it does not fit; empty when it fits

  bool operator==(const EncoderCandidate&) const = default;
};

struct EncoderChoices {
  std::uint16_t row_shard_rows = 0;
  std::uint16_t gemm_row_block = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  // In the order tried; empty when every choice was given.
  std::vector<EncoderCandidate> candidates;

  bool operator==(const EncoderChoices&) const = default;
};

// The figures of a span of phases. Cycles and words come from the exchange phases lowered in the
// config's `packing`; the bound is, per exchange phase, the most words one tile sends (a tensor
// sent to several tiles counts once) or receives, summed, and is the same in both modes; live
// bytes are the bytes of the non-alias allocations live at a phase, the largest over the span and
// the tiles; MACs are those of the GEMM and attention (QK and PV) kernels from their shapes, and
// the busiest tile's MACs are summed over compute phases.
struct EncoderLayerReport {
  std::uint16_t layer = 0;  // from 1; a pre-norm model's final norm counts with its last layer
  std::uint64_t phases = 0;
  std::uint64_t exchange_phases = 0;
  std::uint64_t allocations = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t exchange_cycles_bound = 0;
  std::uint64_t payload_words = 0;
  std::uint64_t peak_live_bytes = 0;
  std::uint64_t macs = 0;
  std::uint64_t busiest_tile_macs = 0;

  bool operator==(const EncoderLayerReport&) const = default;
};

struct EncoderReport {
  std::uint16_t layers = 0;
  std::uint64_t phases = 0;
  std::uint64_t exchange_phases = 0;
  std::uint64_t allocations = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t exchange_cycles_bound = 0;
  std::uint64_t payload_words = 0;
  std::uint64_t peak_live_bytes = 0;
  std::uint64_t macs = 0;
  std::uint64_t busiest_tile_macs = 0;
  std::vector<EncoderLayerReport> per_layer;
  EncoderChoices choices;
  std::vector<std::string> notes;

  bool operator==(const EncoderReport&) const = default;
};

// One resident parameter under a readable name ("layer 3 query weight"): GEMM weights and biases
// as blocks, the two layer-norm rows as row shards.
struct EncoderParameter {
  std::string name;
  std::vector<BlockPlacement> blocks;
  std::vector<rowwise::RowShardPlacement> rows;

  bool operator==(const EncoderParameter&) const = default;
};

struct EncoderPlan {
  Schedule schedule;                               // `peak_sram` holds every tile's peak live bytes
  std::vector<rowwise::RowShardPlacement> input;   // batch × sequence rows, in row order
  std::vector<EncoderParameter> parameters;        // layer by layer, in chain order
  std::vector<rowwise::RowShardPlacement> output;  // in row order

  EncoderReport report;

  bool operator==(const EncoderPlan&) const = default;
};

// Plans the whole encoder and lowers its exchanges for the report in `config.packing`, the mode in
// which the candidates are measured too. Each candidate's one-layer plan is validated
// (`Schedule::validate_allocations`) before it counts as fitting; the caller validates the whole
// plan, as for every planner, and lowers it to tile programs (in the same packing).
// The free choices: row-shard heights 1, 2, 4, ... (up to 24 rows, while the shards fit the
// tiles), then, when the GEMM shapes rank different row blocks first, each of those for every
// GEMM, then twice the attention planner's query rows; one layer is planned per candidate and the
// fewest exchange cycles win (ties: the smaller peak, then the earlier candidate).
// Errors: Graph("encoder model requires ...") for a shape the planners cannot take (named);
// Graph("layer norm epsilon {e} is not positive, finite and below 2^-10"); Memory("layer {k}
// {step} does not fit: tile {t} needs {n} bytes with {free} of {capacity} bytes free; largest
// live there: {name} ({bytes} bytes), ... ({planner's message})"), where the needed bytes are
// left out when the planner's message gives none; a planner's Graph error prefixed by
// "layer {k} {step}: "; an Exchange error of lowering unchanged. When no candidate fits, the
// error of the first one.
Result<EncoderPlan> plan_encoder(const EncoderModelConfig& config);

// Per tile, the most bytes of non-alias allocations live at one phase; tiles with none are left
// out. O(n log n) in the allocations.
std::map<TileId, std::uint64_t> peak_live_bytes_per_tile(const Schedule& schedule);

}  // namespace vesk::compiler::model
