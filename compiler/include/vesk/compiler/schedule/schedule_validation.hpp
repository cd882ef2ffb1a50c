// Guards on schedules before they are accepted: the transfer list of one exchange phase here, and
// the whole SRAM plan in `Schedule::validate_allocations` (declared with `Schedule`, implemented
// beside this check).
#pragma once

#include <span>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// Checks the transfers of one exchange phase, in order: each must move a non-zero byte count
// between two different tiles ("invalid exchange transfer"), and no two may send the same tensor
// to the same destination tile ("multiple sends target one tensor region in an epoch"), whatever
// their sources.
Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace vesk::compiler
