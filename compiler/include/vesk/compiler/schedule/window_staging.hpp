// The rule every planner that stages received data in the exchange window by cursor must keep:
// its cursors start at the window's base in the phases it appends, so nothing of the schedule it
// appends to may still be live in the window then. One check, shared by all of them.
#pragma once

#include <string_view>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler {

// Refuses a schedule that keeps data live in the exchange window [0x50000, 0x58000) beyond its
// last phase, where the appended phases would stage over it: Memory("{staging} staging would
// overwrite live data in the exchange window on tile {tile}"), for the first such allocation in
// list order. `staging` names the planner ("attention", "layer norm", ...). O(allocations).
Result<void> check_exchange_window_free(const Schedule& schedule, std::string_view staging);

}  // namespace vesk::compiler
