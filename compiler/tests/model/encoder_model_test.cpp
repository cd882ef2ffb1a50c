/*
 * Tests plan_encoder on a small two-layer encoder. They check that its report matches hand-counted
 * work and sums over layers, and that the exchange bound and busiest-tile work match figures
 * recomputed straight from the schedule. They also cover the parameter lists for post- and
 * pre-norm, repeatable plans for each data type, the packed exchange lowering, the epsilon checks,
 * and the out-of-memory and refused-shape errors. small_encoder gives the base config that each
 * test copies and changes. bound_and_busiest and packed_cycles recompute report figures from a
 * schedule, and the last test works peak_live_bytes_per_tile by hand on a built schedule.
 */
#include "vesk/compiler/model/encoder_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vesk/compiler/lowering/lowered_exchange.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::compiler::model {
namespace {

// Two layers of 32 tokens, width 64 in 2 heads of 32, feed-forward 128, on 8 tiles; the attention
// blocks are fixed at 32 rows so that no kernel works on padding.
EncoderModelConfig small_encoder(NormPlacement norm, GemmDataType data_type) {
  // batch 1 × sequence 32 gives 32 rows. row_shard_rows and gemm_row_block stay unset, so the
  // planner picks them and records its picks in report.choices, which the packed-lowering test
  // copies back.
  return {.batch = 1,
          .sequence = 32,
          .hidden = 64,
          .heads = 2,
          .feed_forward = 128,
          .layers = 2,
          .data_type = data_type,
          .norm = norm,
          .layer_norm_epsilon = 1e-6f,
          .tile_count = 8,
          .row_shard_rows = std::nullopt,
          .gemm_row_block = std::nullopt,
          .query_block_rows = 32,
          .key_block_rows = 32,
          .memory = std::nullopt};
}

TEST(EncoderModel, TwoLayerReportAddsUpToHandCountedWork) {
  const auto plan = plan_encoder(small_encoder(NormPlacement::PostNorm, GemmDataType::f16()));
  ASSERT_TRUE(plan) << plan.error().display();
  const EncoderReport& report = plan->report;

  // Per layer: Q, K, V and the projection are 32 × 64 × 64 each, the feed-forward pair
  // 32 × 64 × 128 twice; QK and PV are 2 heads × 32 × 32 × 32 each.
  constexpr std::uint64_t gemm_macs = 4 * 32 * 64 * 64 + 2 * 32 * 64 * 128;
  // QK and PV each cost 32 query rows × 32 key rows × 32 head width = 32768 per head, times 2
  // heads, so 131072 together. The GEMMs add 4 × 131072 + 2 × 262144 = 1048576.
  constexpr std::uint64_t attention_macs = 2 * (2 * 32 * 32 * 32);
  constexpr std::uint64_t layer_macs = gemm_macs + attention_macs;  // 1179648
  EXPECT_EQ(report.layers, 2);
  ASSERT_EQ(report.per_layer.size(), 2u);
  EXPECT_EQ(report.macs, 2 * layer_macs);
  for (const EncoderLayerReport& layer : report.per_layer) {
    EXPECT_EQ(layer.macs, layer_macs);
    // At most everything on one tile; at least an even split over the 8 tiles.
    EXPECT_LE(layer.busiest_tile_macs, layer.macs);
    EXPECT_GE(layer.busiest_tile_macs * 8, layer.macs);
    EXPECT_LE(layer.exchange_cycles_bound, layer.exchange_cycles);
    // This holds when no two exchange phases are adjacent; for example, 5 phases allow at most 3
    // exchange phases.
    EXPECT_LE(layer.exchange_phases * 2, layer.phases + 1);
  }
  // The layers are the same chain (their weights sit on other tiles, so transfers differ).
  const EncoderLayerReport& first = report.per_layer[0];
  const EncoderLayerReport& second = report.per_layer[1];
  EXPECT_EQ(first.phases, second.phases);
  EXPECT_EQ(first.exchange_phases, second.exchange_phases);
  // Totals are the sums of the layers, the peak the larger of theirs.
  EXPECT_EQ(report.phases, first.phases + second.phases);
  EXPECT_EQ(report.phases, plan->schedule.phases.size());
  EXPECT_EQ(report.allocations, plan->schedule.allocations.size());
  EXPECT_EQ(report.exchange_cycles, first.exchange_cycles + second.exchange_cycles);
  EXPECT_EQ(report.peak_live_bytes, std::max(first.peak_live_bytes, second.peak_live_bytes));
  std::uint32_t schedule_peak = 0;
  for (const auto& [tile, bytes] : plan->schedule.peak_sram) {
    schedule_peak = std::max(schedule_peak, bytes);
  }
  // The report's peak is the largest single per-tile entry in schedule.peak_sram, not their sum.
  EXPECT_EQ(report.peak_live_bytes, schedule_peak);
  // Weights of both layers stay: 2 × (4 × 64 × 64 + 2 × 64 × 128) FP16 values at least.
  std::uint64_t resident_total = 0;
  for (const auto& [tile, bytes] : plan->schedule.peak_sram) resident_total += bytes;
  // Summing the per-tile peaks gives a lower bound on resident data: 2 × (16384 + 16384) values ×
  // 2 bytes = 131072 bytes.
  EXPECT_GE(resident_total, 2u * (4 * 64 * 64 + 2 * 64 * 128) * 2);

  EXPECT_TRUE(plan->schedule.validate_allocations());
  EXPECT_TRUE(plan->schedule.check_dataflow()) << plan->schedule.check_dataflow().error().display();
  EXPECT_EQ(plan->input.size(), plan->output.size());
  EXPECT_FALSE(report.choices.candidates.empty());
  // The default epsilon of 1e-6 must not raise an epsilon note; other notes are allowed.
  EXPECT_TRUE(report.notes.empty() ||
              std::ranges::none_of(report.notes, [](const std::string& note) {
                return note.find("epsilon") != std::string::npos;
              }));
}

// The exchange bound and the busiest tile's work of one layer, re-derived from the schedule by the
// definitions: per exchange phase the most words a tile sends (a tensor once per sender) or
// receives; per compute phase the most GEMM, QK and PV work (the product of the kernel's shape)
// on one tile.
std::pair<std::uint64_t, std::uint64_t> bound_and_busiest(const Schedule& schedule,
                                                          std::uint64_t first, std::uint64_t end) {
  // bound collects the worst tile of each exchange phase and busiest the worst tile of each
  // compute phase, both summed over phases [first, end).
  std::uint64_t bound = 0;
  std::uint64_t busiest = 0;
  for (std::uint64_t p = first; p < end; ++p) {
    std::map<TileId, std::uint64_t> per_tile;
    std::uint64_t most = 0;
    if (const auto* exchange = std::get_if<ExchangePhase>(&schedule.phases[p])) {
      std::map<TileId, std::uint64_t> received;
      std::set<std::pair<TileId, TensorId>> sent;
      for (const Transfer& transfer : exchange->transfers) {
        // Bytes are rounded up to 4-byte words, so a 6-byte transfer counts 2 words. Each
        // destination counts every transfer it receives.
        received[transfer.destination_tile] += (transfer.bytes + 3) / 4;
        // A tensor that one source sends to several tiles counts once for that sender, but once
        // for each receiver.
        if (sent.emplace(transfer.source_tile, transfer.tensor).second) {
          per_tile[transfer.source_tile] += (transfer.bytes + 3) / 4;
        }
      }
      // most ends up as the larger of the busiest receiver and, below, the busiest sender.
      for (const auto& [tile, words] : received) most = std::max(most, words);
    } else {
      for (const KernelCommand& command : std::get<ComputePhase>(schedule.phases[p]).commands) {
        const std::string& operation = command.specialization.operation;
        // Only these three kernel families count as work; GeLU, norm and copy commands add
        // nothing.
        if (operation.starts_with("gemm_") || operation.starts_with("attention_qk_") ||
            operation.starts_with("attention_pv_")) {
          std::uint64_t product = 1;
          // The work is the product of the shape's extents, so a shape of {32, 64, 64} counts
          // 131072.
          for (const std::uint64_t extent : command.specialization.shape) product *= extent;
          per_tile[command.tile] += product;
        }
      }
    }
    for (const auto& [tile, amount] : per_tile) most = std::max(most, amount);
    (std::holds_alternative<ExchangePhase>(schedule.phases[p]) ? bound : busiest) += most;
  }
  return {bound, busiest};
}

TEST(EncoderModel, BoundAndBusiestTileFollowTheirDefinitions) {
  const auto plan = plan_encoder(small_encoder(NormPlacement::PreNorm, GemmDataType::f16()));
  ASSERT_TRUE(plan) << plan.error().display();
  std::uint64_t first = 0;
  for (const EncoderLayerReport& layer : plan->report.per_layer) {
    // A layer's phases are contiguous, so layer i starts at the sum of the phase counts of the
    // layers before it.
    const auto [bound, busiest] = bound_and_busiest(plan->schedule, first, first + layer.phases);
    EXPECT_EQ(layer.exchange_cycles_bound, bound) << "layer " << layer.layer;
    EXPECT_EQ(layer.busiest_tile_macs, busiest) << "layer " << layer.layer;
    first += layer.phases;
  }
}

TEST(EncoderModel, NamesEveryResidentParameterOfEveryLayer) {
  const auto post = plan_encoder(small_encoder(NormPlacement::PostNorm, GemmDataType::f16()));
  const auto pre = plan_encoder(small_encoder(NormPlacement::PreNorm, GemmDataType::f16()));
  ASSERT_TRUE(post) << post.error().display();
  ASSERT_TRUE(pre) << pre.error().display();
  const auto names = [](const EncoderPlan& plan) {
    std::vector<std::string> list;
    for (const EncoderParameter& parameter : plan.parameters) list.push_back(parameter.name);
    return list;
  };
  // Names number the layers from 1. Post-norm has 14 parameters per layer, 28 for two layers.
  const std::vector<std::string> post_layer1{"layer 1 query weight",
                                             "layer 1 query bias",
                                             "layer 1 key weight",
                                             "layer 1 key bias",
                                             "layer 1 value weight",
                                             "layer 1 value bias",
                                             "layer 1 attention output weight",
                                             "layer 1 attention output bias",
                                             "layer 1 attention residual norm parameters",
                                             "layer 1 feed-forward up weight",
                                             "layer 1 feed-forward up bias",
                                             "layer 1 feed-forward down weight",
                                             "layer 1 feed-forward down bias",
                                             "layer 1 output residual norm parameters"};
  const std::vector<std::string> post_names = names(*post);
  ASSERT_EQ(post_names.size(), 28u);
  // The plan lists layer 1's parameters first, in exactly this order.
  EXPECT_TRUE(std::equal(post_layer1.begin(), post_layer1.end(), post_names.begin()));
  EXPECT_EQ(post_names.back(), "layer 2 output residual norm parameters");

  const std::vector<std::string> pre_names = names(*pre);
  // Pre-norm has 14 per layer plus one final norm, and its first entry is a norm that comes before
  // the query weight.
  ASSERT_EQ(pre_names.size(), 29u);  // and the final norm
  EXPECT_EQ(pre_names.front(), "layer 1 attention norm parameters");
  EXPECT_EQ(pre_names.back(), "layer 2 final norm parameters");
  EXPECT_EQ(pre->report.per_layer.size(), 2u);
  // Pre-norm adds in place and normalises once more at the end: a different chain.
  EXPECT_NE(pre->report.phases, post->report.phases);
}

TEST(EncoderModel, PlansEveryDataTypeAndEqualInputGivesEqualPlans) {
  for (const GemmDataType& data_type :
       {GemmDataType::f16(), GemmDataType::f16_f8_weights(-3), GemmDataType::f8_f143(-2, -3)}) {
    SCOPED_TRACE(debug_string(data_type));
    const EncoderModelConfig config = small_encoder(NormPlacement::PreNorm, data_type);
    const auto plan = plan_encoder(config);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_TRUE(plan->schedule.validate_allocations());
    EXPECT_TRUE(plan->schedule.check_dataflow())
        << plan->schedule.check_dataflow().error().display();
    const auto again = plan_encoder(config);
    ASSERT_TRUE(again);
    // The whole plans are compared, not only their schedules, so the report and parameters must
    // match as well.
    EXPECT_EQ(*plan, *again);
  }
}

// Lowers every exchange phase of the schedule in packed mode on the kelda topology and sums the
// phases' estimated cycles. Each lowered epoch is also checked for soundness. If lowering fails,
// it records a test failure and returns 0, so the caller's comparison fails too.
std::uint64_t packed_cycles(const Schedule& schedule) {
  const auto lowered = schedule.lower_exchanges(exchange::Topology::kelda(),
                                                LoweringOptions{.packing = Packing::Packed});
  if (!lowered) {
    ADD_FAILURE() << lowered.error().display();
    return 0;
  }
  std::uint64_t cycles = 0;
  for (const LoweredExchangePhase& phase : *lowered) {
    cycles += phase.cost.estimated_cycles;
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      const auto sound = check_lowered_epoch(exchange::Topology::kelda(), epoch);
      EXPECT_TRUE(sound) << "phase " << phase.phase << ": " << exchange::describe(sound.error());
    }
  }
  return cycles;
}

TEST(EncoderModel, PackedLoweringShortensTheSameExchangesUnderTheSameBound) {
  const EncoderModelConfig specified = small_encoder(NormPlacement::PostNorm, GemmDataType::f16());
  const auto slow = plan_encoder(specified);
  ASSERT_TRUE(slow) << slow.error().display();

  // With the choices of the default mode fixed, the packing changes the cycles and nothing else.
  EncoderModelConfig same_choices = specified;
  same_choices.packing = Packing::Packed;
  // Copying the default run's picks pins row sharding and GEMM row blocking. A gemm_row_block of 0
  // in the report leaves the field unset.
  same_choices.row_shard_rows = slow->report.choices.row_shard_rows;
  if (slow->report.choices.gemm_row_block != 0) {
    same_choices.gemm_row_block = slow->report.choices.gemm_row_block;
  }
  const auto fast = plan_encoder(same_choices);
  ASSERT_TRUE(fast) << fast.error().display();
  // Packing may change only the cost of exchanges. The schedule itself, and so the bound and
  // payload, stay identical.
  EXPECT_EQ(fast->schedule, slow->schedule);
  ASSERT_EQ(fast->report.per_layer.size(), slow->report.per_layer.size());
  for (std::size_t i = 0; i < slow->report.per_layer.size(); ++i) {
    const EncoderLayerReport& packed = fast->report.per_layer[i];
    const EncoderLayerReport& sequential = slow->report.per_layer[i];
    EXPECT_EQ(packed.exchange_cycles_bound, sequential.exchange_cycles_bound);
    EXPECT_EQ(packed.payload_words, sequential.payload_words);
    EXPECT_LE(packed.exchange_cycles, sequential.exchange_cycles);
    EXPECT_LE(packed.exchange_cycles_bound, packed.exchange_cycles);
  }
  // Across the whole model, packing must save at least some cycles, not only match.
  EXPECT_LT(fast->report.exchange_cycles, slow->report.exchange_cycles);
  // The report gives the cycles of the mode asked for, each epoch of which is sound.
  EXPECT_EQ(fast->report.exchange_cycles, packed_cycles(fast->schedule));

  // With the choices measured in the packed mode too: no slower, and equal input, equal plan.
  EncoderModelConfig measured = specified;
  measured.packing = Packing::Packed;
  // Left free, the planner measures its choices under packing, so it may pick a different
  // schedule. That schedule must still be no slower than the sequential one.
  const auto chosen = plan_encoder(measured);
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_LE(chosen->report.exchange_cycles, slow->report.exchange_cycles);
  EXPECT_EQ(chosen->report.exchange_cycles, packed_cycles(chosen->schedule));
  const auto again = plan_encoder(measured);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *chosen);
}

TEST(EncoderModel, EpsilonBelowOneKernelUnitIsPlannedAsOneUnitWithANote) {
  EncoderModelConfig config = small_encoder(NormPlacement::PostNorm, GemmDataType::f16());
  config.layers = 1;
  // 1e-12 lies below what the norm kernel can represent. It is planned as one unit, and the first
  // note names that unit as 2^-30.
  config.layer_norm_epsilon = 1e-12f;
  const auto plan = plan_encoder(config);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_FALSE(plan->report.notes.empty());
  EXPECT_NE(plan->report.notes.front().find("2^-30"), std::string::npos);

  // Each of these is refused outright with a Graph error whose message mentions epsilon, rather
  // than being rounded with a note.
  for (const float epsilon : {0.0f, -1e-6f, 0x1p-10f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()}) {
    config.layer_norm_epsilon = epsilon;
    const auto refused = plan_encoder(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CompileError::Kind::Graph);
    EXPECT_NE(refused.error().message.find("epsilon"), std::string::npos);
  }
}

TEST(EncoderModel, ModelTooLargeNamesLayerStepTileBytesAndLiveTensors) {
  // 8 layers of width 256 on 8 tiles: 1.5 MiB of weights per layer outgrow the 4.25 MiB of SRAM.
  EncoderModelConfig config = small_encoder(NormPlacement::PostNorm, GemmDataType::f16());
  // Each layer's weights: 4 × 256 × 256 + 2 × 256 × 1024 = 786432 FP16 values, or 1.5 MiB.
  config.hidden = 256;
  config.heads = 4;
  config.feed_forward = 1024;
  config.layers = 8;
  // Unset attention block rows let the planner choose them for the wider model.
  config.query_block_rows = std::nullopt;
  config.key_block_rows = std::nullopt;
  const auto plan = plan_encoder(config);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, CompileError::Kind::Memory);
  const std::string& message = plan.error().message;
  // The memory error must name the failing layer and step, the tile and its free bytes, and the
  // largest tensors live there.
  EXPECT_TRUE(message.starts_with("layer ")) << message;
  EXPECT_NE(message.find(" does not fit: tile "), std::string::npos) << message;
  EXPECT_NE(message.find(" bytes free; largest live there: layer "), std::string::npos) << message;
  EXPECT_NE(message.find(" weight ("), std::string::npos) << message;
}

TEST(EncoderModel, RefusesShapesThePlannersCannotTake) {
  struct Case {
    const char* what;
    void (*change)(EncoderModelConfig&);
  };
  // Each case breaks one rule of the base config. The word in what must appear in the Graph error
  // message, so each case pins which check fires.
  const std::array cases{
      Case{"heads", [](EncoderModelConfig& c) { c.heads = 3; }},
      Case{"multiples of 64", [](EncoderModelConfig& c) { c.hidden = 96; }},
      Case{"nonzero batch", [](EncoderModelConfig& c) { c.layers = 0; }},
      Case{"FP16 or FP8", [](EncoderModelConfig& c) { c.data_type = GemmDataType::f32(); }},
      Case{"65535 rows",
           [](EncoderModelConfig& c) {
             // 512 × 512 = 262144 rows, beyond the limit of 65535 that the error names.
             c.batch = 512;
             c.sequence = 512;
           }},
  };
  for (const Case& c : cases) {
    EncoderModelConfig config = small_encoder(NormPlacement::PostNorm, GemmDataType::f16());
    c.change(config);
    const auto plan = plan_encoder(config);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().kind, CompileError::Kind::Graph) << c.what;
    EXPECT_NE(plan.error().message.find(c.what), std::string::npos) << plan.error().message;
  }
}

// Live bytes per tile, drawn over the phases (tile 0):
//   phase      0    1    2    3
//   tensor 0 [####################)   64 bytes, resident
//   tensor 1      [#########)          32 bytes, phases 1-2
//   tensor 2           [####)          16 bytes, phase 2; an alias inside it owns nothing
//   staging                 [####)      8 bytes, phase 3
// The peak is 64 + 32 + 16 = 112 at phase 2; tile 1 holds 40 bytes from phase 4, past the end.
TEST(EncoderModel, PeakLiveBytesSumsBlocksLiveAtOnePhase) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Four compute phases suffice; the count of phases bounds which phases the peak looks at.
  schedule.phases.assign(4, ComputePhase{});
  const auto block = [](TensorId tensor, TileId tile, std::uint32_t size, std::uint64_t from,
                        std::uint64_t until, AllocationKind kind) {
    // Each tensor gets its own address, 0x1000 × (tensor + 1), so no two blocks overlap.
    return Allocation{tensor, tile, static_cast<std::uint32_t>(0x1000 * (tensor + 1)), size, from,
                      until,  kind};
  };
  schedule.allocations = {block(0, 0, 64, 0, OPEN_END, AllocationKind::home()),
                          block(1, 0, 32, 1, 3, AllocationKind::home()),
                          block(2, 0, 16, 2, 3, AllocationKind::home()),
                          block(3, 0, 16, 2, 3, AllocationKind::home_alias(2)),
                          block(4, 0, 8, 3, 4, AllocationKind::exchange_staging(3)),
                          block(5, 1, 40, 4, OPEN_END, AllocationKind::home())};
  const auto peaks = peak_live_bytes_per_tile(schedule);
  // Only tile 0 appears. At phase 3 just the resident 64 bytes and the 8 staging bytes are live,
  // 72 in all, so phase 2's 112 stays the peak.
  EXPECT_EQ(peaks, (std::map<TileId, std::uint64_t>{{0, 112}}));
}

}  // namespace
}  // namespace vesk::compiler::model
