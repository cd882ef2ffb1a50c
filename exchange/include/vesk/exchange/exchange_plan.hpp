// The rows that make one sender deliver one transfer: a point-to-point plan for one receiver on a
// fixed timeline, or a multicast plan for any number of receivers. `Topology::point_to_point` and
// `Topology::multicast` (topology.hpp) build them.
#pragma once

#include <vector>

#include "vesk/exchange/instruction_words.hpp"

namespace vesk::exchange {

struct Plan {
  Row sender{};
  // The receiver's row in point form: word 0 is the patch index (always 1) and words 1-8 are the
  // row; finalize_point_receiver turns it into an ordinary row with the sender's physical number.
  Row receiver{};

  bool operator==(const Plan&) const = default;
};

struct MulticastPlan {
  Row sender{};
  // One ordinary row per receiver, in the order the receivers were given.
  std::vector<Row> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

}  // namespace vesk::exchange
