// The proof every check runs on a schedule it lowers: both placements of the exchange groups are
// lowered, every epoch of each must pass the epoch check, and the packed placement must keep every
// phase's payload and never take longer than the slot placement.
#pragma once

#include <string_view>

#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::checks {

// Fails the check with the first unsound epoch, naming the placement, phase and fault.
void expect_sound_lowering(const compiler::Schedule& schedule, std::string_view what);

}  // namespace vesk::checks
