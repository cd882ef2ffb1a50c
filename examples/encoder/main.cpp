// Plans a two-layer encoder (64 tokens, width 256 in 4 heads, feed-forward 1024, FP16) on 64
// tiles in one call, checks it as the board would need it, and prints the report.
#include <cstdio>

#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/model/encoder_model.hpp"
#include "vesk/exchange/topology.hpp"

int main() {
  using namespace vesk::compiler;

  // Fields not set here keep their defaults. These values give 64 tokens and width 256 split over
  // 4 heads, so 256 / 4 = 64 per head, with feed-forward 1024, two layers and 64 tiles.
  model::EncoderModelConfig config;
  config.sequence = 64;
  config.hidden = 256;
  config.heads = 4;
  config.feed_forward = 1024;
  config.layers = 2;
  config.norm = model::NormPlacement::PreNorm;
  config.layer_norm_epsilon = 1e-6f;
  config.tile_count = 64;

  // One call yields the schedule, the report and the named parameters; on failure only the error's
  // display text is printed, and the exit code is 1.
  const auto plan = model::plan_encoder(config);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().display().c_str());
    return 1;
  }
  // The plan's schedule is validated and lowered to tile programs for the Kelda board before the
  // report is trusted enough to print.
  if (const auto valid = plan->schedule.validate_allocations(); !valid) {
    std::fprintf(stderr, "%s\n", valid.error().display().c_str());
    return 1;
  }
  const auto programs = plan->schedule.lower_tile_programs(vesk::exchange::Topology::kelda());
  if (!programs) {
    std::fprintf(stderr, "%s\n", programs.error().display().c_str());
    return 1;
  }

  const model::EncoderReport& report = plan->report;
  // Each counter is cast to unsigned long long so that it matches %llu whatever width the report
  // fields have.
  std::printf("%llu phases (%llu exchange), %llu exchange cycles (bound %llu), peak %llu bytes\n",
              static_cast<unsigned long long>(report.phases),
              static_cast<unsigned long long>(report.exchange_phases),
              static_cast<unsigned long long>(report.exchange_cycles),
              static_cast<unsigned long long>(report.exchange_cycles_bound),
              static_cast<unsigned long long>(report.peak_live_bytes));
  // One line per entry of per_layer, in the order the report holds them.
  for (const model::EncoderLayerReport& layer : report.per_layer) {
    std::printf("layer %u: %llu phases, %llu cycles, %llu MACs\n", layer.layer,
                static_cast<unsigned long long>(layer.phases),
                static_cast<unsigned long long>(layer.exchange_cycles),
                static_cast<unsigned long long>(layer.macs));
  }
  // front() is read without a check, so the plan must hold at least one named parameter for this
  // line to be valid.
  std::printf("row shards of %u rows; %zu named parameters, the first \"%s\"; %zu tile programs\n",
              report.choices.row_shard_rows, plan->parameters.size(),
              plan->parameters.front().name.c_str(), programs->size());
  return 0;
}
