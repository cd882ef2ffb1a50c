/*
 * Plans a stack of transformer encoder layers onto a multi-tile schedule. plan_encoder checks the
 * shape and turns the layer-norm epsilon into kernel bits. It then searches the free planning
 * choices by planning and lowering single-layer candidates, builds the full stack with the best
 * one, and returns the schedule, input and output shards, parameters and a cost report. Each layer
 * chains GEMM, bias, reblocking, attention, layer-norm and residual steps on a shared Chain; every
 * step appends phases and allocations, and the tensors it consumed are ended once their last
 * reader is appended. Layers are planned in schedules of their own and appended to one whole
 * schedule, with freed storage carried forward, and step failures are rewritten to name the layer,
 * the step and, for memory, the tile's free bytes and largest live tensors.
 */
#include "vesk/compiler/model/encoder_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <map>
#include <regex>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "encoder_measurement.hpp"
#include "vesk/compiler/attention/row_shard_attention.hpp"
#include "vesk/compiler/gemm/a16_gemm.hpp"
#include "vesk/compiler/gemm/bias.hpp"
#include "vesk/compiler/gemm/row_block_choice.hpp"
#include "vesk/compiler/lowering/lowered_exchange.hpp"
#include "vesk/compiler/rowwise/affine_layer_norm.hpp"
#include "vesk/compiler/rowwise/c16_reblocking.hpp"
#include "vesk/compiler/rowwise/residual_add.hpp"
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::model {
namespace {

using rowwise::RowShardPlacement;
using Shards = std::vector<RowShardPlacement>;

// GEMM blocks are 64 wide along the columns and the inner dimension.
constexpr std::uint16_t GEMM_BLOCK = 64;
// All data lies above the exchange window [0x50000, 0x58000).
constexpr std::uint32_t DATA_BASE = 0x58000;
// One kernel unit of the layer-norm epsilon: 2^-30.
constexpr float EPSILON_UNIT = 0x1p-30f;
// Exclusive upper bound on the epsilon: epsilon_bits refuses anything at or above 2^-10.
constexpr float EPSILON_LIMIT = 0x1p-10f;
// How many of the largest live tensors a refusal names.
constexpr std::size_t NAMED_LIVE_TENSORS = 3;

// The choices one plan is made with; zero attention rows leave the choice to the planner.
struct Choices {
  // Rows per activation shard; it is nonzero whenever build runs, and place_input divides the row
  // count by it.
  std::uint16_t row_shard_rows = 0;
  std::uint16_t gemm_row_block = 0;  // 0: each GEMM takes the row-block chooser's first choice
  // Passed straight into the attention config; what the planner actually used is read back from
  // its plan after each layer.
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
};

// Everything the layer steps share: the schedule being built, the resolved sizes and memory, the
// names of the tensors for reports and refusals, and where the current step sits.
struct Chain {
  // The schedule steps append to: build points it at each layer's own schedule in turn and, at the
  // end, at the whole model's.
  Schedule schedule;
  // Borrowed, not owned: it points at the caller's configuration, which must outlive the Chain and
  // the Built holding it.
  const EncoderModelConfig* config = nullptr;
  Choices choices;
  // The float bit pattern of the epsilon as epsilon_bits returns it, not the scaled integer.
  std::uint32_t epsilon_bits = 0;
  MemoryPolicy memory;
  // The highest arena limit of the memory policy, computed in build; GEMM, layer-norm and
  // attention configs take it as their data limit.
  std::uint32_t data_limit = 0;
  std::vector<EncoderParameter> parameters;
  // Display names by tensor id; emplace keeps the first name given, so a tensor named twice
  // reports under its earlier name.
  std::map<TensorId, std::string> names;
  std::uint16_t layer = 0;  // 1-based, for names and messages
  // What the attention planner chose in the last layer.
  std::uint16_t planned_query_block_rows = 0;
  std::uint16_t planned_key_block_rows = 0;

  // validate_shape refuses batch × sequence above 65535, so the product fits the 16-bit result.
  std::uint16_t rows() const { return config->batch * config->sequence; }

  // Example: layer 2 and "query" give "layer 2 query".
  std::string name(std::string_view what) const { return fmt::format("layer {} {}", layer, what); }

  void name_shards(std::span<const RowShardPlacement> shards, std::string_view what) {
    for (const RowShardPlacement& shard : shards) names.emplace(shard.tensor, name(what));
  }
  void name_blocks(std::span<const BlockPlacement> blocks, std::string_view what) {
    for (const BlockPlacement& block : blocks) names.emplace(block.tensor, name(what));
  }
};

// The tensors live on `tile` at `phase`, largest first, bytes summed by name (blocks of one weight
// count together); unnamed tensors by id.
std::string live_tensor_list(const Chain& chain, TileId tile, std::uint64_t phase) {
  // Keyed by name, so the blocks of one weight, which share a name, add up into one entry.
  std::map<std::string, std::uint64_t> bytes;
  for (const Allocation& allocation : chain.schedule.allocations) {
    // Only real storage counts: aliases and allocations occupying no storage are skipped, and the
    // lifetime test is half-open, so a tensor ending at `phase` is no longer live there.
    if (allocation.tile == tile && !allocation.kind.is_alias() && allocation.occupies_storage() &&
        allocation.live_from <= phase && phase < allocation.live_until) {
      const auto found = chain.names.find(allocation.tensor);
      bytes[found != chain.names.end() ? found->second
                                       : fmt::format("tensor {}", allocation.tensor)] +=
          allocation.size;
    }
  }
  std::vector<std::pair<std::uint64_t, std::string>> largest;
  largest.reserve(bytes.size());
  // Size goes first in each pair so the sort below can rank by bytes.
  for (const auto& [name, size] : bytes) largest.emplace_back(size, name);
  // Largest first; equal sizes by name.
  std::ranges::sort(largest, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string text;
  // Example: a 4096, b 8192, c 4096, d 512 give "b (8192 bytes), a (4096 bytes), c (4096 bytes)";
  // d falls past the three named.
  for (std::size_t i = 0; i < std::min(largest.size(), NAMED_LIVE_TENSORS); ++i) {
    text += fmt::format("{}{} ({} bytes)", i == 0 ? "" : ", ", largest[i].second, largest[i].first);
  }
  // A tile with no live storage yields the word "nothing" for the refusal message.
  return text.empty() ? "nothing" : text;
}

// Returns the first capture group of the first match as an integer, or nothing when the pattern
// does not match; step_error reads a tile number and a byte count out of a planner's message with
// it.
std::optional<std::uint64_t> first_number_after(const std::string& text,
                                                const std::regex& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return std::stoull(match[1].str());
}

// The capacity of the policy's arenas on one tile: the union of all of them.
std::uint64_t arena_capacity(const MemoryPolicy& memory) {
  // Resident and transient arenas may overlap; sorting by base and sweeping with covered_to counts
  // each byte once.
  std::vector<MemoryArena> arenas = memory.resident;
  arenas.insert(arenas.end(), memory.transient.begin(), memory.transient.end());
  std::ranges::sort(arenas, {}, [](const MemoryArena& a) { return std::pair{a.base, a.limit}; });
  std::uint64_t total = 0;
  std::uint64_t covered_to = 0;
  for (const MemoryArena& arena : arenas) {
    // Example: [0x100, 0x200) then [0x180, 0x300): the first adds 0x100 and covers to 0x200, the
    // second starts at 0x200 and adds 0x100, 0x200 in all rather than 0x280.
    const std::uint64_t start = std::max<std::uint64_t>(arena.base, covered_to);
    if (arena.limit > start) total += arena.limit - start;
    covered_to = std::max<std::uint64_t>(covered_to, arena.limit);
  }
  return total;
}

// A step's error with the layer and step named; a Memory error also names the tile, the bytes and
// what is live there when the step begins.
CompileError step_error(const Chain& chain, std::string_view step, const CompileError& error) {
  // Layer 0 means no layer is open yet, so the bare step name is used.
  const std::string where = chain.layer == 0 ? std::string(step) : chain.name(step);
  switch (error.kind) {
    case CompileError::Kind::Graph:
      return CompileError::graph(fmt::format("{}: {}", where, error.message));
    case CompileError::Kind::Exchange:
      // Exchange errors pass through unchanged, without the layer or step.
      return error;
    case CompileError::Kind::Memory:
      break;
  }
  // The failing step appended no phase, so the phase count is the phase it would have begun; the
  // bytes live there show what crowded it out.
  const std::uint64_t phase = chain.schedule.phases.size();
  const std::map<TileId, std::uint64_t> live = live_bytes_at_phase(chain.schedule, phase);
  // A tile number outside the schedule's tiles is treated like no number at all.
  std::optional<std::uint64_t> tile =
      first_number_after(error.message, std::regex(R"(tile (\d+))"));
  if (!tile || *tile >= chain.schedule.tile_count) {
    // The fullest tile, the lowest number among equals.
    tile = 0;
    std::uint64_t most = 0;
    for (const auto& [t, bytes] : live) {
      if (bytes > most) {
        most = bytes;
        tile = t;
      }
    }
  }
  const auto live_on_tile = live.find(static_cast<TileId>(*tile));
  const std::uint64_t used = live_on_tile == live.end() ? 0 : live_on_tile->second;
  const std::uint64_t capacity = arena_capacity(chain.memory);
  // Clamped at zero when the live bytes exceed the union of the arenas.
  const std::uint64_t free = capacity > used ? capacity - used : 0;
  // Matches text such as "4096-byte" in the planner's message; without it the refusal reads "has N
  // of M bytes free" instead of naming a need.
  const std::optional<std::uint64_t> needed =
      first_number_after(error.message, std::regex(R"((\d+)-byte)"));
  const std::string need = needed ? fmt::format("needs {} bytes with", *needed) : "has";
  // The planner's own message is kept in parentheses at the end.
  return CompileError::memory(
      fmt::format("{} does not fit: tile {} {} {} of {} bytes free; largest live there: {} ({})",
                  where, *tile, need, free, capacity,
                  live_tensor_list(chain, static_cast<TileId>(*tile), phase), error.message));
}

template <class T>
Result<T> in_step(const Chain& chain, std::string_view step, Result<T> result) {
  // Any error is rewritten through step_error so it names the step and, inside a layer, the layer;
  // success passes through untouched.
  if (!result) return std::unexpected(step_error(chain, step, result.error()));
  return result;
}

// Thin wrappers over rowwise::end_tensor_lifetimes on the current schedule; callers use them once
// the last step reading those tensors has been appended.
Result<void> end(Chain& chain, std::span<const RowShardPlacement> shards) {
  return rowwise::end_tensor_lifetimes(chain.schedule, shards);
}
Result<void> end(Chain& chain, std::span<const BlockPlacement> blocks) {
  return rowwise::end_tensor_lifetimes(chain.schedule, blocks);
}

BlockedGemmConfig gemm_config(const Chain& chain, std::uint16_t inner, std::uint16_t columns) {
  const EncoderModelConfig& config = *chain.config;
  // A nonzero choice applies to every GEMM; 0 lets each shape take its chooser's first choice,
  // falling back to all rows when the chooser offers none.
  std::uint16_t row_block = chain.choices.gemm_row_block;
  if (row_block == 0) {
    row_block = choose_gemm_row_block_for_shape(chain.rows(), inner, GEMM_BLOCK, columns,
                                                GEMM_BLOCK, config.tile_count, config.data_type)
                    .value_or(chain.rows());
  }
  // Rows are always the full batch × sequence; blocks are GEMM_BLOCK wide in columns and inner
  // dimension.
  return {.rows = chain.rows(),
          .inner_dimension = inner,
          .columns = columns,
          .block_dimension = GEMM_BLOCK,
          .inner_block_dimension = GEMM_BLOCK,
          .row_block_dimension = row_block,
          .tile_count = config.tile_count,
          .data_base = DATA_BASE,
          .data_limit = chain.data_limit,
          .data_type = config.data_type,
          .retain_profile_metadata = false};
}

// Names the blocks and records them as a parameter held in blocks, with no row shards.
void add_parameter(Chain& chain, std::string_view what, std::vector<BlockPlacement> blocks) {
  chain.name_blocks(blocks, what);
  chain.parameters.push_back({.name = chain.name(what), .blocks = std::move(blocks), .rows = {}});
}

// A dense layer on row shards: GEMM, bias, and the C16 output gathered back into row shards of
// the chosen height (shard i on tile i).
Result<Shards> dense_to_shards(Chain& chain, std::span<const RowShardPlacement> input,
                               std::uint16_t columns, std::string_view what) {
  // All input shards share one width, so the first gives the GEMM's inner dimension; the input
  // must not be empty.
  const std::uint16_t inner = input.front().columns;
  auto gemm = in_step(chain, fmt::format("{} GEMM", what),
                      append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                          chain.schedule, input, gemm_config(chain, inner, columns), chain.memory));
  VESK_TRY(gemm);
  // The GEMM's right-hand blocks are the weight the caller supplies.
  add_parameter(chain, fmt::format("{} weight", what), gemm->right);
  // Bias blocks go in the resident arenas, where parameters are kept, while the output shards
  // below go in transient ones.
  auto bias =
      in_step(chain, fmt::format("{} bias", what),
              append_bias_f16_c16_in_arenas(chain.schedule, gemm->output, chain.memory.resident));
  VESK_TRY(bias);
  add_parameter(chain, fmt::format("{} bias", what), std::move(*bias));
  auto shards = in_step(chain, fmt::format("{} reblocking", what),
                        rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
                            chain.schedule, gemm->output, columns, chain.choices.row_shard_rows,
                            chain.memory.transient));
  VESK_TRY(shards);
  // The C16 output ends only after the reblocking that reads it is appended, so its storage is not
  // reused before then.
  VESK_TRY(end(chain, gemm->output));
  chain.name_shards(*shards, what);
  return shards;
}

rowwise::AppendAffineLayerNormConfig norm_config(const Chain& chain) {
  // Layer norm uses the same data window as the GEMMs and the epsilon bits fixed for the whole
  // model.
  return {
      .data_base = DATA_BASE, .data_limit = chain.data_limit, .epsilon_bits = chain.epsilon_bits};
}

Result<Shards> record_norm(Chain& chain, Result<rowwise::AppendedAffineLayerNorm> norm,
                           std::string_view what) {
  VESK_TRY(norm);
  // The norm's affine parameters are row shards, so they are recorded under .rows with no blocks.
  chain.name_shards(norm->affine, fmt::format("{} parameters", what));
  chain.parameters.push_back(
      {.name = chain.name(fmt::format("{} parameters", what)), .blocks = {}, .rows = norm->affine});
  chain.name_shards(norm->output, what);
  // Only the normalized output is returned; the affine shards stay as parameters.
  return std::move(norm->output);
}

Result<Shards> layer_norm(Chain& chain, std::span<const RowShardPlacement> input,
                          std::string_view what) {
  return record_norm(chain,
                     in_step(chain, what,
                             rowwise::append_affine_layer_norm_f16_with_memory_policy(
                                 chain.schedule, input, norm_config(chain), chain.memory)),
                     what);
}

// LN(residual + right), then both inputs end.
Result<Shards> residual_norm(Chain& chain, std::span<const RowShardPlacement> residual,
                             std::span<const RowShardPlacement> right, std::string_view what) {
  auto output =
      record_norm(chain,
                  in_step(chain, what,
                          rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
                              chain.schedule, residual, right, norm_config(chain), chain.memory)),
                  what);
  // On failure nothing is ended and the error goes back as record_norm produced it.
  if (!output) return output;
  // Both inputs end only after the fused add-and-norm that reads them is appended.
  VESK_TRY(end(chain, residual));
  VESK_TRY(end(chain, right));
  return output;
}

// residual += right in place, then `right` ends.
Result<void> residual_add(Chain& chain, std::span<const RowShardPlacement> residual,
                          std::span<const RowShardPlacement> right, std::string_view what) {
  // The sum is written into `residual`'s storage, so the residual shards remain the same tensors
  // and stay live; only `right` is ended.
  auto added = in_step(
      chain, what, rowwise::append_add_f16_row_shards_in_place(chain.schedule, residual, right));
  VESK_TRY(added);
  return end(chain, right);
}

// Q, K and V from `input`, attention over them, the heads gathered into row shards and the
// output projection; `input` stays live.
Result<Shards> self_attention(Chain& chain, std::span<const RowShardPlacement> input) {
  const EncoderModelConfig& config = *chain.config;
  // The three projections are planned one after another from the same input, which stays live
  // through all of them.
  auto query = dense_to_shards(chain, input, config.hidden, "query");
  if (!query) return query;
  auto key = dense_to_shards(chain, input, config.hidden, "key");
  if (!key) return key;
  auto value = dense_to_shards(chain, input, config.hidden, "value");
  if (!value) return value;
  // Batch, sequence, hidden size and heads come from the configuration, the block rows from the
  // choices.
  const attention::FlashAttentionConfig attention_config{
      .batch_size = config.batch,
      .query_sequence_length = 0,
      .sequence_length = config.sequence,
      .hidden_size = config.hidden,
      .attention_heads = config.heads,
      .query_block_rows = chain.choices.query_block_rows,
      .key_block_rows = chain.choices.key_block_rows,
      .tile_count = config.tile_count,
      .data_base = DATA_BASE,
      .data_limit = chain.data_limit};
  auto plan =
      in_step(chain, "attention",
              attention::append_flash_attention_from_a16_qkv_in_arenas(
                  chain.schedule, *query, *key, *value, attention_config, chain.memory.transient));
  VESK_TRY(plan);
  // Overwritten every layer, so after build these hold the last layer's values, which plan_encoder
  // reports and choose uses for its last stage.
  chain.planned_query_block_rows = plan->query_block_rows;
  chain.planned_key_block_rows = plan->key_block_rows;
  // Q, K and V end only after the attention step that reads all three is appended.
  for (const auto* shards : {&*query, &*key, &*value}) {
    VESK_TRY(end(chain, *shards));
  }
  // Gathers the per-head results of the plan back into row shards of the hidden width.
  auto heads = in_step(chain, "attention gather",
                       attention::append_flash_attention_to_a16_row_shards_in_arenas(
                           chain.schedule, *plan, chain.memory.transient));
  if (!heads) return heads;
  chain.name_shards(*heads, "attention heads");
  auto projected = dense_to_shards(chain, *heads, config.hidden, "attention output");
  if (!projected) return projected;
  // The gathered heads end after the output projection that reads them.
  VESK_TRY(end(chain, *heads));
  return projected;
}

// The feed-forward pair: up GEMM, bias and GeLU into A16 blocks, down GEMM, bias, row shards.
Result<Shards> feed_forward(Chain& chain, std::span<const RowShardPlacement> input) {
  const EncoderModelConfig& config = *chain.config;
  // Unlike dense_to_shards, the up projection is not reblocked into row shards: GeLU turns its C16
  // output straight into A16 blocks for the down GEMM.
  const std::string up_what = "feed-forward up";
  // Inner dimension hidden, columns feed_forward.
  auto up = in_step(chain, up_what + " GEMM",
                    append_blocked_gemm_f16_with_a16_input_with_memory_policy(
                        chain.schedule, input,
                        gemm_config(chain, config.hidden, config.feed_forward), chain.memory));
  VESK_TRY(up);
  add_parameter(chain, up_what + " weight", up->right);
  auto up_bias =
      in_step(chain, up_what + " bias",
              append_bias_f16_c16_in_arenas(chain.schedule, up->output, chain.memory.resident));
  VESK_TRY(up_bias);
  add_parameter(chain, up_what + " bias", std::move(*up_bias));
  // GeLU is applied while converting the biased up output from C16 to A16 blocks.
  auto activated = in_step(chain, "GeLU",
                           rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(
                               chain.schedule, up->output, chain.memory.transient));
  VESK_TRY(activated);
  chain.name_blocks(*activated, "GeLU output");
  // The up output ends once GeLU, its only reader, is appended.
  VESK_TRY(end(chain, up->output));

  const std::string down_what = "feed-forward down";
  // Inner dimension feed_forward, columns hidden, so the result returns to the hidden width of the
  // residual stream.
  auto down = in_step(chain, down_what + " GEMM",
                      append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
                          chain.schedule, *activated,
                          gemm_config(chain, config.feed_forward, config.hidden), chain.memory));
  VESK_TRY(down);
  add_parameter(chain, down_what + " weight", down->right);
  // The GeLU blocks end right after the down GEMM reads them, before the bias step.
  VESK_TRY(end(chain, *activated));
  auto down_bias =
      in_step(chain, down_what + " bias",
              append_bias_f16_c16_in_arenas(chain.schedule, down->output, chain.memory.resident));
  VESK_TRY(down_bias);
  add_parameter(chain, down_what + " bias", std::move(*down_bias));
  // Reblocked into row shards of the chosen height, the layout the residual step expects.
  auto shards = in_step(chain, down_what + " reblocking",
                        rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
                            chain.schedule, down->output, config.hidden,
                            chain.choices.row_shard_rows, chain.memory.transient));
  if (!shards) return shards;
  VESK_TRY(end(chain, down->output));
  chain.name_shards(*shards, down_what);
  return shards;
}

// x = LN(x + attention(x)); x = LN(x + feed_forward(x)).
Result<Shards> post_norm_layer(Chain& chain, Shards x) {
  // x stays live through attention because residual_norm reads it; residual_norm then ends x and
  // the attention output.
  auto attended = self_attention(chain, x);
  if (!attended) return attended;
  auto normed = residual_norm(chain, x, *attended, "attention residual norm");
  if (!normed) return normed;
  // normed is ended by the second residual_norm, together with the feed-forward output.
  auto forward = feed_forward(chain, *normed);
  if (!forward) return forward;
  return residual_norm(chain, *normed, *forward, "output residual norm");
}

// x = x + attention(LN(x)); x = x + feed_forward(LN(x)).
Result<Shards> pre_norm_layer(Chain& chain, Shards x) {
  // x is never ended here: residual_add writes into it, so the same shards carry the residual
  // stream into the next layer.
  auto normed = layer_norm(chain, x, "attention norm");
  if (!normed) return normed;
  auto attended = self_attention(chain, *normed);
  if (!attended) return attended;
  // The first norm's output ends only after self_attention, which reads it for Q, K and V.
  VESK_TRY(end(chain, *normed));
  VESK_TRY(residual_add(chain, x, *attended, "attention residual add"));
  // Normalized after the attention sum has been written into x.
  auto normed_again = layer_norm(chain, x, "output norm");
  if (!normed_again) return normed_again;
  auto forward = feed_forward(chain, *normed_again);
  if (!forward) return forward;
  VESK_TRY(end(chain, *normed_again));
  VESK_TRY(residual_add(chain, x, *forward, "output residual add"));
  return x;
}

// ceil(rows / height) shards of heights differing by at most one, the taller first, shard i on
// tile i at the base of the transient memory: the layout the reblocking gives layer outputs.
Result<Shards> place_input(Chain& chain) {
  // Example: 10 rows with a height of 4 give ceil(10/4) = 3 shards of 4, 3 and 3 rows on tiles 0,
  // 1 and 2.
  const std::uint32_t rows = chain.rows();
  const std::uint32_t count =
      static_cast<std::uint32_t>(ceil_div(rows, chain.choices.row_shard_rows));
  // More shards than tiles cannot keep one shard per tile.
  if (count > chain.config->tile_count) {
    return std::unexpected(CompileError::graph(
        fmt::format("encoder model needs {} tiles for its row shards but has {}", count,
                    chain.config->tile_count)));
  }
  // Every shard sits at the same address, the base of the first transient arena, each on its own
  // tile; the transient list must not be empty.
  const std::uint32_t base = chain.memory.transient.front().base;
  Shards shards;
  shards.reserve(count);
  std::uint32_t row_start = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The first rows % count shards get one extra row.
    const std::uint32_t height = rows / count + (i < rows % count ? 1 : 0);
    // Shard i is tensor i, so the input takes ids 0 to count − 1 and build starts its id counter
    // past them.
    const RowShardPlacement shard{.tile = static_cast<TileId>(i),
                                  .row_start = static_cast<std::uint16_t>(row_start),
                                  .rows = static_cast<std::uint16_t>(height),
                                  .columns = chain.config->hidden,
                                  .tensor = i,
                                  .address = base};
    // Two bytes per element: 4 rows of hidden 768 take 6144 bytes.
    const std::uint64_t bytes = std::uint64_t{height} * chain.config->hidden * 2;
    if (base + bytes > chain.memory.transient.front().limit) {
      return std::unexpected(CompileError::memory(
          fmt::format("encoder input shard of {} bytes does not fit tile {}", bytes, shard.tile)));
    }
    // Live from phase 0 with an open end, so the input stays allocated until a layer ends it.
    chain.schedule.allocations.push_back({.tensor = shard.tensor,
                                          .tile = shard.tile,
                                          .address = base,
                                          .size = static_cast<std::uint32_t>(bytes),
                                          .live_from = 0,
                                          .live_until = OPEN_END,
                                          .kind = AllocationKind::home()});
    chain.names.emplace(shard.tensor, "encoder input");
    shards.push_back(shard);
    row_start += height;
  }
  return shards;
}

Result<std::uint32_t> epsilon_bits(float epsilon, std::vector<std::string>& notes) {
  // Zero, negatives, infinities and NaN are refused along with anything at or above 2^-10.
  if (!std::isfinite(epsilon) || !(epsilon > 0.0f) || epsilon >= EPSILON_LIMIT) {
    return std::unexpected(CompileError::graph(
        fmt::format("layer norm epsilon {} is not positive, finite and below 2^-10", epsilon)));
  }
  // The kernels take round(epsilon × 2^30); below half a unit that would be 0.
  if (std::lround(static_cast<double>(epsilon) * 0x1p30) == 0) {
    // Example: 1e-12 × 2^30 ≈ 0.0011 rounds to 0, so 2^-30 is used and a note recorded; 1e-5 ×
    // 2^30 ≈ 10737 passes unchanged.
    notes.push_back(
        fmt::format("layer norm epsilon {} is below the kernels' step of 2^-30; planned with 2^-30 "
                    "(about 9.3e-10)",
                    epsilon));
    return std::bit_cast<std::uint32_t>(EPSILON_UNIT);
  }
  // Both branches return the bit pattern of a float, not the scaled integer.
  return std::bit_cast<std::uint32_t>(epsilon);
}

Result<void> validate_shape(const EncoderModelConfig& config) {
  const auto fail = [](std::string_view what) {
    return std::unexpected(CompileError::graph(fmt::format("encoder model requires {}", what)));
  };
  if (config.batch == 0 || config.sequence == 0 || config.layers == 0) {
    return fail("a nonzero batch, sequence and layer count");
  }
  if (config.hidden == 0 || config.hidden % GEMM_BLOCK != 0 || config.feed_forward == 0 ||
      config.feed_forward % GEMM_BLOCK != 0) {
    return fail("hidden and feed-forward sizes that are nonzero multiples of 64");
  }
  if (config.heads == 0 || config.hidden % config.heads != 0) {
    return fail("heads that divide the hidden size");
  }
  // The product of two 16-bit values always fits in 32 bits; the second test keeps the row count
  // within the 16-bit row counts used throughout.
  if (!checked_mul<std::uint32_t>(config.batch, config.sequence) ||
      std::uint32_t{config.batch} * config.sequence > 0xffff) {
    return fail("at most 65535 rows (batch × sequence)");
  }
  // Fewer than 2 tiles are refused.
  if (config.tile_count < 2) return fail("at least 2 tiles");
  // Only the FP16 and FP8 kinds are planned; F32 is refused.
  switch (config.data_type.kind()) {
    case GemmDataType::Kind::F16:
    case GemmDataType::Kind::F16F8Weights:
    case GemmDataType::Kind::F8F143:
      break;
    case GemmDataType::Kind::F32:
      return fail("an FP16 or FP8 data type");
  }
  // A row choice given as 0 is refused because 0 inside Choices means "let the planner choose".
  for (const auto& choice : {config.row_shard_rows, config.gemm_row_block}) {
    if (choice && *choice == 0) return fail("nonzero row choices");
  }
  if (config.memory) {
    // A caller's memory policy is checked before use; without one, build takes default_memory.
    VESK_TRY(config.memory->validate());
  }
  return {};
}

MemoryPolicy default_memory() {
  // Weights from the top of the high region down, activations from the bottom of the low region
  // up; the interleaved region is left to the attention scores, which prefer it.
  constexpr std::array resident{TorvMemoryRegion::OrdinaryHigh, TorvMemoryRegion::OrdinaryLow};
  constexpr std::array transient{TorvMemoryRegion::OrdinaryLow, TorvMemoryRegion::OrdinaryHigh};
  // The assert states that these fixed region lists always make a valid policy over the data
  // window up to TORV_MAX_DATA_LIMIT.
  auto policy = MemoryPolicy::torv(DATA_BASE, TORV_MAX_DATA_LIMIT, resident, transient);
  assert(policy);
  return std::move(*policy);
}

// Byte ranges [start, end) of one tile.
using Intervals = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Each layer is planned in a schedule of its own, so that the planners, which look at every
// allocation of the schedule they extend, see one layer's worth rather than the whole model's.
// That schedule opens with an empty phase 0 standing for everything before the layer: the
// allocations still open (weights, the layer's input) are copied live from 0 with their ids, and
// the storage that earlier layers used and freed stands as one block per merged range, live only
// in phase 0, so that new resident data (live from 0) avoids it while new transient data may reuse
// it. Closing the layer drops phase 0 and the stand-ins and appends the rest to the whole.
struct Built {
  // Holds the layer being planned; its schedule is the per-layer schedule between open_layer and
  // close_layer.
  Chain chain;
  // The model's schedule so far; layer 1's span starts at its input allocations.
  Schedule whole;
  std::vector<std::size_t> open;  // indices into `whole.allocations` with an open end
  std::vector<Intervals> freed;   // per tile, merged ranges of ended storage
  TensorId next_tensor = 0;       // above every tensor id of `whole`
  std::size_t copied = 0;         // leading allocations of the layer schedule: copies of `open`
  std::size_t stand_ins = 0;      // then the freed ranges
  // The input shards as placed before layer 1, and the final layer's output shards.
  Shards input;
  Shards output;
  // [first phase, end phase) and [first allocation, end allocation) of each layer.
  std::vector<std::array<std::uint64_t, 4>> layer_spans;
};

// Example: (0,10), (5,8), (10,12), (30,40) merge to (0,12), (30,40); ranges that only touch are
// joined too.
void merge_intervals(Intervals& intervals) {
  std::ranges::sort(intervals);
  std::size_t kept = 0;
  for (const auto& interval : intervals) {
    if (kept > 0 && interval.first <= intervals[kept - 1].second) {
      intervals[kept - 1].second = std::max(intervals[kept - 1].second, interval.second);
    } else {
      // Compacts in place over the sorted vector; kept never passes the read position.
      intervals[kept++] = interval;
    }
  }
  intervals.resize(kept);
}

Result<void> open_layer(Built& built) {
  // Each layer starts a fresh schedule whose phase 0 is an empty compute placeholder.
  Schedule layer;
  layer.tile_count = built.whole.tile_count;
  layer.phases.push_back(ComputePhase{.op = 0, .commands = {}});
  layer.allocations.reserve(built.open.size());
  for (const std::size_t index : built.open) {
    Allocation copy = built.whole.allocations[index];
    // Copies keep their ids, addresses and ends but start at phase 0, so the layer's planners see
    // them live from its start.
    copy.live_from = 0;
    layer.allocations.push_back(copy);
  }
  // Copies come first, in `open` order, so close_layer can pair layer allocation i with
  // whole.allocations[open[i]].
  built.copied = built.open.size();
  TensorId next = built.next_tensor;
  for (std::size_t tile = 0; tile < built.freed.size(); ++tile) {
    for (const auto& [start, end] : built.freed[tile]) {
      layer.allocations.push_back({.tensor = next,
                                   .tile = static_cast<TileId>(tile),
                                   .address = start,
                                   .size = end - start,
                                   .live_from = 0,
                                   .live_until = 1,
                                   .kind = AllocationKind::home()});
      // Running past the largest tensor id is refused as a memory error.
      const auto following = checked_add<TensorId>(next, 1);
      if (!following) return std::unexpected(CompileError::memory("encoder tensor ID overflow"));
      next = *following;
    }
  }
  built.stand_ins = layer.allocations.size() - built.copied;
  built.chain.schedule = std::move(layer);
  // The cache knows a schedule by its address, which every layer's schedule shares.
  built.chain.memory.allocation_occupancy = {};
  return {};
}

void note_freed(Built& built, const Allocation& allocation) {
  // Aliases add no storage of their own and zero-size allocations cover nothing, so neither adds a
  // freed range.
  if (!allocation.kind.is_alias() && allocation.size != 0) {
    built.freed[allocation.tile].emplace_back(allocation.address,
                                              allocation.address + allocation.size);
  }
}

// Appends the layer's phases and allocations behind the whole: layer phase p > 0 becomes phase
// p + shift; lifetimes from 0 (resident data) stay from 0.
void close_layer(Built& built) {
  Schedule& layer = built.chain.schedule;
  Schedule& whole = built.whole;
  // Layer phase 0 stands for the whole's existing phases. Example: with 5 phases in the whole,
  // shift = 4 and layer phase 1 becomes phase 5, the next one appended.
  const std::uint64_t shift = whole.phases.size() - 1;
  const auto moved = [&](std::uint64_t phase) {
    // 0 marks data live from before the layer and OPEN_END data still open; both keep their
    // meaning in the whole.
    return phase == 0 || phase == OPEN_END ? phase : phase + shift;
  };
  // The phase-0 placeholder is skipped.
  for (std::size_t p = 1; p < layer.phases.size(); ++p) {
    Phase& phase = layer.phases[p];
    // A compute phase's op index moves by the same shift as its phase.
    if (auto* compute = std::get_if<ComputePhase>(&phase)) compute->op += shift;
    whole.phases.push_back(std::move(phase));
  }
  std::vector<std::size_t> still_open;
  // The first `copied` layer allocations are copies of `open`; the end the layer gave each is
  // written back to its original.
  for (std::size_t i = 0; i < built.copied; ++i) {
    Allocation& original = whole.allocations[built.open[i]];
    original.live_until = moved(layer.allocations[i].live_until);
    if (original.live_until == OPEN_END) {
      still_open.push_back(built.open[i]);
    } else {
      // Storage ended during the layer joins the freed ranges for later layers.
      note_freed(built, original);
    }
  }
  for (std::size_t i = built.copied + built.stand_ins; i < layer.allocations.size(); ++i) {
    Allocation allocation = layer.allocations[i];
    allocation.live_from = moved(allocation.live_from);
    allocation.live_until = moved(allocation.live_until);
    // A staging allocation's payload is moved by the same shift as the phases.
    if (allocation.kind.is_staging()) allocation.kind.payload += shift;
    built.next_tensor = std::max(built.next_tensor, allocation.tensor + 1);
    if (allocation.live_until == OPEN_END) {
      still_open.push_back(whole.allocations.size());
    } else if (allocation.occupies_storage()) {
      note_freed(built, allocation);
    }
    whole.allocations.push_back(allocation);
  }
  // Layouts carry over unchanged.
  for (Layout& layout : layer.layouts) whole.layouts.push_back(std::move(layout));
  built.open = std::move(still_open);
  for (Intervals& intervals : built.freed) merge_intervals(intervals);
  // The chain's schedule stays empty until the next open_layer.
  layer = Schedule{};
}

// The whole chain with fixed choices; `layers` overrides the configuration's count.
Result<Built> build(const EncoderModelConfig& config, const Choices& choices, std::uint32_t epsilon,
                    std::uint16_t layers) {
  Built built;
  Chain& chain = built.chain;
  // The Chain keeps a pointer to `config`, so `config` must outlive the Built this returns.
  chain.config = &config;
  chain.choices = choices;
  chain.epsilon_bits = epsilon;
  chain.memory = config.memory ? *config.memory : default_memory();
  chain.data_limit = 0;
  // The data limit is the highest limit over both arena lists.
  for (const auto* list : {&chain.memory.resident, &chain.memory.transient}) {
    for (const MemoryArena& arena : *list)
      chain.data_limit = std::max(chain.data_limit, arena.limit);
  }
  chain.schedule.tile_count = config.tile_count;
  // The input is placed on the chain's schedule before any layer is opened, with layer still 0.
  auto input = place_input(chain);
  VESK_TRY(input);
  built.input = *input;
  built.whole = std::move(chain.schedule);
  built.freed.resize(config.tile_count);
  // Every input allocation starts open.
  for (std::size_t i = 0; i < built.whole.allocations.size(); ++i) built.open.push_back(i);
  // Ids so far are one per input shard, from 0, so the counter starts at their count.
  built.next_tensor = built.whole.allocations.size();
  Shards x = std::move(*input);
  for (std::uint16_t layer = 1; layer <= layers; ++layer) {
    chain.layer = layer;
    const std::uint64_t first_phase = built.whole.phases.size();
    // Layer 1's allocation span starts at 0 so that it includes the input allocations.
    const std::uint64_t first_allocation = layer == 1 ? 0 : built.whole.allocations.size();
    VESK_TRY(open_layer(built));
    // The layer takes x by value; a pre-norm layer returns the same shards, a post-norm layer new
    // ones.
    auto next = config.norm == NormPlacement::PostNorm ? post_norm_layer(chain, std::move(x))
                                                       : pre_norm_layer(chain, std::move(x));
    VESK_TRY(next);
    x = std::move(*next);
    // Pre-norm layers leave the stream unnormalized, so the last layer adds a final norm; it is
    // planned in that layer's schedule and counted in its span.
    if (config.norm == NormPlacement::PreNorm && layer == layers) {
      auto final_norm = layer_norm(chain, x, "final norm");
      VESK_TRY(final_norm);
      VESK_TRY(end(chain, x));
      x = std::move(*final_norm);
    }
    close_layer(built);
    built.layer_spans.push_back(
        {first_phase, built.whole.phases.size(), first_allocation, built.whole.allocations.size()});
  }
  // The whole schedule goes back into the chain so callers read the model from
  // built.chain.schedule.
  chain.schedule = std::move(built.whole);
  built.output = std::move(x);
  return built;
}

struct Measured {
  Built built;
  std::vector<LoweredExchangePhase> exchanges;
};

// Plans and lowers the exchanges; a candidate is also validated, since only a sound one fits.
Result<Measured> build_and_lower(const EncoderModelConfig& config, const Choices& choices,
                                 std::uint32_t epsilon, std::uint16_t layers, bool validate) {
  auto built = build(config, choices, epsilon, layers);
  VESK_TRY(built);
  if (validate) {
    // Allocations are checked on the whole schedule before lowering; plan_encoder skips this for
    // the final build.
    VESK_TRY(built->chain.schedule.validate_allocations());
  }
  // Exchanges are lowered for the kelda topology with the configuration's packing.
  auto exchanges = built->chain.schedule.lower_exchanges(
      exchange::Topology::kelda(), LoweringOptions{.packing = config.packing});
  VESK_TRY(exchanges);
  return Measured{std::move(*built), std::move(*exchanges)};
}

std::uint64_t total_cycles(std::span<const LoweredExchangePhase> exchanges) {
  std::uint64_t cycles = 0;
  // Sums the estimated cycles of all lowered exchange phases.
  for (const LoweredExchangePhase& phase : exchanges) cycles += phase.cost.estimated_cycles;
  return cycles;
}

// Row-shard heights whose shard counts differ: 1, 2, 4, ... up to the GEMM's minimum shard.
std::vector<std::uint16_t> row_shard_candidates(const EncoderModelConfig& config,
                                                std::uint16_t rows) {
  std::vector<std::uint16_t> heights;
  std::uint32_t last_count = 0;
  // Heights double from 1 until twice GEMM_MINIMUM_SHARD_ROWS or the first height holding all rows
  // in one shard. Example: 10 rows on 4 tiles skip heights 1 and 2 (10 and 5 shards), keep 4 (3
  // shards), 8 (2 shards) and, if the bound allows, 16 (1 shard), then stop.
  for (std::uint32_t height = 1; height <= GEMM_MINIMUM_SHARD_ROWS * 2; height *= 2) {
    const std::uint32_t count = static_cast<std::uint32_t>(ceil_div(rows, height));
    // Heights needing more shards than tiles are skipped, as is a height giving the same shard
    // count as the last one kept.
    if (count <= config.tile_count && count != last_count) {
      heights.push_back(static_cast<std::uint16_t>(height));
      last_count = count;
    }
    if (height >= rows) break;
  }
  return heights;
}

// Plans one layer per candidate and keeps the fewest exchange cycles among those that fit (ties
// to the smaller peak, then the earlier candidate). Stages: row-shard height, then the GEMM row
// block the chooser ranks first for each GEMM shape, then the attention query rows.
Result<Choices> choose(const EncoderModelConfig& config, std::uint32_t epsilon,
                       EncoderChoices& report) {
  // Fits 16 bits, as validate_shape checked.
  const std::uint16_t rows = config.batch * config.sequence;
  // Values fixed by the configuration start in `best` and are never replaced; each stage below
  // runs only for a value left unset.
  Choices best{.row_shard_rows = config.row_shard_rows.value_or(0),
               .gemm_row_block = config.gemm_row_block.value_or(0),
               .query_block_rows = config.query_block_rows.value_or(0),
               .key_block_rows = config.key_block_rows.value_or(0)};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> best_cost;
  std::optional<CompileError> first_error;
  std::uint32_t best_planned_query_rows = 0;
  // Each candidate is planned as one layer, validated and lowered; success or error, the result
  // goes into the report.
  const auto try_candidate = [&](const Choices& candidate) {
    EncoderCandidate tried{.row_shard_rows = candidate.row_shard_rows,
                           .gemm_row_block = candidate.gemm_row_block,
                           .query_block_rows = candidate.query_block_rows,
                           .key_block_rows = candidate.key_block_rows,
                           .fits = false,
                           .exchange_cycles = 0,
                           .peak_live_bytes = 0,
                           .error = {}};
    auto measured = build_and_lower(config, candidate, epsilon, 1, /*validate=*/true);
    if (!measured) {
      tried.error = measured.error().display();
      // The first failure is kept to return if no candidate fits.
      if (!first_error) first_error = measured.error();
    } else {
      tried.fits = true;
      tried.exchange_cycles = total_cycles(measured->exchanges);
      tried.peak_live_bytes = 0;
      // A candidate's peak is its fullest tile's peak live bytes.
      for (const auto& [tile, bytes] : peak_live_bytes_per_tile(measured->built.chain.schedule)) {
        tried.peak_live_bytes = std::max(tried.peak_live_bytes, bytes);
      }
      const std::pair cost{tried.exchange_cycles, tried.peak_live_bytes};
      // Pairs compare in order: fewer exchange cycles win, then the smaller peak; strict < keeps
      // the earlier candidate on ties.
      if (!best_cost || cost < *best_cost) {
        best_cost = cost;
        best = candidate;
        // The query rows the attention planner picked for the current best, used by the last
        // stage.
        best_planned_query_rows = measured->built.chain.planned_query_block_rows;
      }
    }
    report.candidates.push_back(std::move(tried));
  };

  if (!config.row_shard_rows) {
    for (const std::uint16_t height : row_shard_candidates(config, rows)) {
      Choices candidate = best;
      candidate.row_shard_rows = height;
      try_candidate(candidate);
    }
    // With no row-shard height that fits, the search stops with the first failure.
    if (!best_cost) {
      return std::unexpected(
          first_error ? *first_error
                      : CompileError::graph("encoder model has no row-shard height to try"));
    }
  }
  if (!config.gemm_row_block) {
    std::vector<std::uint16_t> ranked_first;
    // The three GEMM shapes of a layer: hidden to hidden (Q, K, V and attention output),
    // feed-forward up and feed-forward down.
    for (const auto& [inner, columns] :
         {std::pair{config.hidden, config.hidden}, std::pair{config.hidden, config.feed_forward},
          std::pair{config.feed_forward, config.hidden}}) {
      const auto row_block = choose_gemm_row_block_for_shape(
          rows, inner, GEMM_BLOCK, columns, GEMM_BLOCK, config.tile_count, config.data_type);
      // Distinct first choices only, in shape order.
      if (row_block && std::ranges::find(ranked_first, *row_block) == ranked_first.end()) {
        ranked_first.push_back(*row_block);
      }
    }
    // One shared choice for every GEMM; when the shapes agree, the per-shape choice is the same.
    if (ranked_first.size() > 1 || !best_cost) {
      // With one shared first choice, the default 0 already gives every GEMM that block, so it is
      // tried only when nothing has been measured yet, as when the configuration fixes the
      // row-shard height.
      for (const std::uint16_t row_block : ranked_first) {
        Choices candidate = best;
        candidate.gemm_row_block = row_block;
        try_candidate(candidate);
      }
    }
  }
  // Example: the planner picked 64 query rows and the sequence is 256; 128 ≤ 256, so 128 is tried.
  if (!config.query_block_rows && best_planned_query_rows > 0 &&
      best_planned_query_rows * 2 <= config.sequence) {
    // The planner's own choice was measured above; try twice its rows (half the tasks).
    Choices candidate = best;
    candidate.query_block_rows = static_cast<std::uint16_t>(best_planned_query_rows * 2);
    try_candidate(candidate);
  }
  // An error only when candidates were tried and none fit; with every choice fixed by the
  // configuration nothing is tried and `best` is returned unmeasured.
  if (!best_cost && !report.candidates.empty()) return std::unexpected(*first_error);
  return best;
}

EncoderLayerReport measure_span(const Schedule& schedule,
                                std::span<const LoweredExchangePhase> exchanges,
                                const std::array<std::uint64_t, 4>& span,
                                const SpanFigures& figures) {
  EncoderLayerReport report;
  // span holds first phase, end phase, first allocation and end allocation, in that order.
  report.phases = span[1] - span[0];
  report.allocations = span[3] - span[2];
  for (std::uint64_t p = span[0]; p < span[1]; ++p) {
    // Counts the exchange phases within the layer.
    if (std::holds_alternative<ExchangePhase>(schedule.phases[p])) ++report.exchange_phases;
  }
  for (const LoweredExchangePhase& phase : exchanges) {
    // Lowered phases belong to the layer by their index in the whole schedule.
    if (phase.phase >= span[0] && phase.phase < span[1]) {
      report.exchange_cycles += phase.cost.estimated_cycles;
      report.payload_words += phase.cost.payload_words;
      for (const LoweredExchangeEpoch& epoch : phase.epochs) {
        // The bound adds, for each epoch, the word count of its busiest tile.
        report.exchange_cycles_bound += busiest_tile_words(epoch);
      }
    }
  }
  // Peak bytes and MACs come from the span figures measured for this layer.
  report.peak_live_bytes = figures.peak_live_bytes;
  report.macs = figures.macs;
  report.busiest_tile_macs = figures.busiest_tile_macs;
  return report;
}

EncoderReport make_report(const Measured& measured, EncoderChoices choices,
                          std::vector<std::string> notes,
                          std::map<TileId, std::uint64_t>& tile_peaks) {
  const Schedule& schedule = measured.built.chain.schedule;
  EncoderReport report;
  // One report entry per layer built.
  report.layers = static_cast<std::uint16_t>(measured.built.layer_spans.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& span : measured.built.layer_spans) spans.emplace_back(span[0], span[1]);
  // tile_peaks is passed through to measure_phase_spans; plan_encoder reads it afterwards for the
  // schedule's per-tile peaks.
  const std::vector<SpanFigures> figures = measure_phase_spans(schedule, spans, tile_peaks);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EncoderLayerReport layer =
        measure_span(schedule, measured.exchanges, measured.built.layer_spans[i], figures[i]);
    layer.layer = static_cast<std::uint16_t>(i + 1);
    report.phases += layer.phases;
    report.exchange_phases += layer.exchange_phases;
    report.allocations += layer.allocations;
    report.exchange_cycles += layer.exchange_cycles;
    report.exchange_cycles_bound += layer.exchange_cycles_bound;
    report.payload_words += layer.payload_words;
    // The peak is the largest across layers; the other figures are summed.
    report.peak_live_bytes = std::max(report.peak_live_bytes, layer.peak_live_bytes);
    report.macs += layer.macs;
    report.busiest_tile_macs += layer.busiest_tile_macs;
    report.per_layer.push_back(layer);
  }
  report.choices = std::move(choices);
  report.notes = std::move(notes);
  return report;
}

}  // namespace

Result<EncoderPlan> plan_encoder(const EncoderModelConfig& config) {
  // Order matters: the shape and epsilon are checked before any planning, and the choices are
  // settled before the full build.
  VESK_TRY(validate_shape(config));
  std::vector<std::string> notes;
  auto epsilon = epsilon_bits(config.layer_norm_epsilon, notes);
  VESK_TRY(epsilon);

  EncoderChoices choices;
  auto chosen = choose(config, *epsilon, choices);
  VESK_TRY(chosen);
  // The full stack with all layers; allocation validation is skipped, as the chosen settings were
  // validated on one-layer candidates.
  auto measured = build_and_lower(config, *chosen, *epsilon, config.layers, /*validate=*/false);
  VESK_TRY(measured);

  const Chain& chain = measured->built.chain;
  choices.row_shard_rows = chosen->row_shard_rows;
  choices.gemm_row_block = chosen->gemm_row_block;
  // The query and key rows reported are those the attention planner used in the final build's last
  // layer, which may differ from the requested ones.
  choices.query_block_rows = chain.planned_query_block_rows;
  choices.key_block_rows = chain.planned_key_block_rows;
  // A zero row block means no single block was fixed, so the report says each GEMM took its own
  // first choice.
  if (chosen->gemm_row_block == 0) {
    notes.push_back("each GEMM takes the row block its chooser ranks first");
  }

  EncoderPlan plan;
  std::map<TileId, std::uint64_t> tile_peaks;
  plan.report = make_report(*measured, std::move(choices), std::move(notes), tile_peaks);
  plan.schedule = std::move(measured->built.chain.schedule);
  // peak_sram is rebuilt from the per-tile peaks gathered while making the report.
  plan.schedule.peak_sram.clear();
  for (const auto& [tile, bytes] : tile_peaks) {
    // Live blocks that do not overlap fit the 32-bit address space; saturate all the same.
    plan.schedule.peak_sram.emplace(
        tile, static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX)));
  }
  plan.input = std::move(measured->built.input);
  plan.parameters = std::move(measured->built.chain.parameters);
  plan.output = std::move(measured->built.output);
  return plan;
}

}  // namespace vesk::compiler::model
