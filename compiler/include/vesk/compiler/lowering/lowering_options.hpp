// How exchange lowering places the groups of a phase on its timeline. The default keeps the
// conflict-free slots one after another; `Packed` lets every group start as soon as its own tiles
// are free, for shorter exchanges from the same groups, plans and addresses.
#pragma once

#include <cstdint>

namespace vesk::compiler {

enum class Packing : std::uint8_t {
  // Slots of non-conflicting groups run one after another; a slot starts after the last event of
  // the slot before it.
  Specified,
  // Each group starts at the earliest cycle at which its sender and every receiver are free,
  // taking the groups in slot order; no phase takes longer than with `Specified`.
  Packed,
};

struct LoweringOptions {
  Packing packing = Packing::Specified;

  bool operator==(const LoweringOptions&) const = default;
};

}  // namespace vesk::compiler
