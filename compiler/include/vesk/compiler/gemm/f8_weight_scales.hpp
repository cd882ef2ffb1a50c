// Sets the per-block FP8 scale of stored weight blocks in the expansion commands of a finished
// schedule: every command that widens one of the given blocks to FP16 receives its scale.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// Phase indices [first, second).
using PhaseRange = std::pair<std::uint64_t, std::uint64_t>;

// `set_f8_weight_block_scales_in_phases` over every phase of the schedule.
Result<void> set_f8_weight_block_scales(Schedule& schedule,
                                        const std::vector<BlockPlacement>& blocks,
                                        const std::vector<std::int8_t>& scales);

// Pairs blocks[j] with scales[j] and writes each scale into every weight-expansion command of
// the phases whose first input is that block (and into its "f143_scale" metadata when the
// command carries metadata). Requires: equal lengths, distinct block tensors, a range within the
// phase list; every block must be expanded somewhere in the range. On a failure while patching,
// the commands already patched stay changed.
Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  const std::vector<BlockPlacement>& blocks,
                                                  const std::vector<std::int8_t>& scales);

}  // namespace vesk::compiler
