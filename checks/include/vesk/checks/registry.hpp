// The registry of named self-checks, in ascending order of their names: every check that
// `VESK_CHECK` defines in the program. A check's name is its module path and function name joined
// by "::", such as "tests::live_allocations_do_not_overlap".
#pragma once

#include <source_location>
#include <span>
#include <string_view>

namespace vesk::checks {

struct CheckEntry {
  std::string_view name;
  void (*run)();
  std::source_location site;
  bool ignored = false;      // no check is ignored
  bool should_fail = false;  // no check expects to fail
};

std::span<const CheckEntry> registry();

}  // namespace vesk::checks
