// The lowering half of a target's contract: a schedule lowers the same way twice, and every epoch
// it lowers to, in either packing, is sound by the epoch checker, the packed one never slower than
// the default. Lowering is the slow half of checking a plan, so a planner target lowers only
// schedules of up to 2000 allocations, and only by inputs that run their repeats.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/compiler/lowering/lowered_exchange.hpp"
#include "vesk/compiler/lowering/lowering_options.hpp"
#include "vesk/compiler/lowering/tile_program.hpp"
#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/exchange/epoch_check.hpp"
#include "vesk/exchange/topology.hpp"
#include "vesk/fuzz/input.hpp"

namespace vesk::fuzz {

inline const exchange::Topology& kelda_topology() {
  static const exchange::Topology kelda = exchange::Topology::kelda();
  return kelda;
}

// Every epoch of `phases` passes the epoch checker; the first fault is the finding.
inline void require_sound_epochs(const std::vector<compiler::LoweredExchangePhase>& phases,
                                 std::string_view mode) {
  for (const compiler::LoweredExchangePhase& phase : phases) {
    for (const compiler::LoweredExchangeEpoch& epoch : phase.epochs) {
      if (const auto sound = compiler::check_lowered_epoch(kelda_topology(), epoch); !sound) {
        violated(std::string(mode) + " lowering of exchange phase " + std::to_string(phase.phase) +
                 " is unsound: " + exchange::describe(sound.error()));
      }
    }
  }
}

// Lowers the exchanges in both packings: each lowered epoch is sound; both modes succeed or fail
// alike (they form and encode the same groups), and the packed one moves the same words in no
// more cycles per phase.
inline void require_sound_exchanges(const compiler::Schedule& schedule) {
  const auto specified = schedule.lower_exchanges(
      kelda_topology(), compiler::LoweringOptions{.packing = compiler::Packing::Specified});
  const auto packed = schedule.lower_exchanges(
      kelda_topology(), compiler::LoweringOptions{.packing = compiler::Packing::Packed});
  require(specified.has_value() == packed.has_value(),
          "the specified and packed lowerings of one schedule both succeed or both fail");
  if (!specified) {
    return;
  }
  require_sound_epochs(*specified, "specified");
  require_sound_epochs(*packed, "packed");
  require(specified->size() == packed->size(), "both packings lower the same exchange phases");
  for (std::size_t i = 0; i < specified->size(); ++i) {
    const compiler::ExchangeCost& slow = (*specified)[i].cost;
    const compiler::ExchangeCost& fast = (*packed)[i].cost;
    require(fast.payload_words == slow.payload_words && fast.launches == slow.launches,
            "both packings move the same words in the same launches");
    require(fast.estimated_cycles <= slow.estimated_cycles,
            "no packed exchange phase takes longer than the specified one");
  }
}

inline void require_equal_lowering(const Input& input, const compiler::Schedule& schedule,
                                   std::string_view what) {
  if (!input.repeats() || schedule.allocations.size() > 2000) {
    return;
  }
  const auto programs = schedule.lower_tile_programs(kelda_topology());
  require(programs == schedule.lower_tile_programs(kelda_topology()), what);
  require_sound_exchanges(schedule);
}

}  // namespace vesk::fuzz
