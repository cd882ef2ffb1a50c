// What every successful plan must be: its allocations valid and its dataflow sound (every read
// finds live, written data). A composition is held to it only when its parent is, since a random
// parent may itself read data that nothing wrote.
#pragma once

#include <string>
#include <string_view>

#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/fuzz/input.hpp"

namespace vesk::fuzz {

inline void require_sound(const compiler::Schedule& schedule, std::string_view what) {
  if (const auto valid = schedule.validate_allocations(); !valid) {
    violated(std::string(what) + " fails validation: " + valid.error().display());
  }
  if (const auto dataflow = schedule.check_dataflow(); !dataflow) {
    violated(std::string(what) + " reads unsound data: " + dataflow.error().display());
  }
}

inline bool is_sound(const compiler::Schedule& schedule) {
  return schedule.validate_allocations() && schedule.check_dataflow();
}

inline void require_sound_over(const compiler::Schedule& parent, const compiler::Schedule& composed,
                               std::string_view what) {
  if (is_sound(parent)) {
    require_sound(composed, what);
  }
}

}  // namespace vesk::fuzz
