/*
 * Proves a schedule's exchange lowering sound on the kelda topology. The schedule is lowered
 * twice: once with default options, reported as slot-placed, and once with `Packing::Packed`.
 * Every epoch of both results must pass `check_lowered_epoch`. The packed result must then keep
 * the same phases, the same payload words per phase, and no more estimated cycles than the
 * slot-placed one. Every failure message starts with `what`, so the caller's label names the
 * schedule at fault.
 */
#include "vesk/checks/lowering_proof.hpp"

#include <fmt/format.h>

#include "vesk/checks/check.hpp"
#include "vesk/compiler/lowering/exchange_lowering.hpp"
#include "vesk/exchange/topology.hpp"

namespace vesk::checks {
namespace {

using compiler::LoweredExchangePhase;
using compiler::LoweringOptions;
using compiler::Packing;

void expect_epochs_pass(const exchange::Topology& topology,
                        const std::vector<LoweredExchangePhase>& lowered, std::string_view what,
                        std::string_view placement) {
  for (const LoweredExchangePhase& phase : lowered) {
    for (const compiler::LoweredExchangeEpoch& epoch : phase.epochs) {
      // Each epoch is checked on its own against the topology, and the message names the placement
      // and the phase so the two lowerings can be told apart.
      if (const auto checked = compiler::check_lowered_epoch(topology, epoch); !checked) {
        fail(fmt::format("{}: {} epoch of phase {} is unsound: {}", what, placement, phase.phase,
                         exchange::describe(checked.error())));
      }
    }
  }
}

}  // namespace

void expect_sound_lowering(const compiler::Schedule& schedule, std::string_view what) {
  const auto topology = exchange::Topology::kelda();
  const auto specified =
      expect_ok(schedule.lower_exchanges(topology), fmt::format("{}: lower_exchanges", what));
  const auto packed =
      expect_ok(schedule.lower_exchanges(topology, LoweringOptions{Packing::Packed}),
                fmt::format("{}: packed lower_exchanges", what));
  expect_epochs_pass(topology, specified, what, "slot-placed");
  expect_epochs_pass(topology, packed, what, "packed");
  // Phases are paired by index below, so the packed lowering must also list its phases in the same
  // order as the slot-placed one.
  expect_eq(packed.size(), specified.size(), fmt::format("{}: packed phases", what));
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const std::string at = fmt::format("{}: packed phase {}", what, specified[i].phase);
    expect_eq(packed[i].cost.payload_words, specified[i].cost.payload_words, at);
    // Packing may shorten a phase but must never lengthen it; equal cycles pass.
    expect(packed[i].cost.estimated_cycles <= specified[i].cost.estimated_cycles,
           fmt::format("{} no longer than its slot placement", at));
  }
}

}  // namespace vesk::checks
