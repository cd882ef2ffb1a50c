/*
 * Hands out fresh tensor ids above the largest id allocated in a schedule, and fails with the
 * caller's message once ids would overflow.
 */
#include "vesk/compiler/planning/tensor_numbering.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "vesk/support/checked_arithmetic.hpp"
#include "vesk/support/error_propagation.hpp"

namespace vesk::compiler::planning {

Result<TensorId> TensorNumbering::first_above(const Schedule& schedule,
                                              std::string_view overflow_message) {
  // With no allocations, numbering starts at 1.
  TensorId largest = 0;
  for (const Allocation& allocation : schedule.allocations) {
    largest = std::max(largest, allocation.tensor);
  }
  const std::optional<TensorId> next = checked_add(largest, TensorId{1});
  if (!next) {
    return std::unexpected(CompileError::graph(std::string(overflow_message)));
  }
  return *next;
}

Result<TensorNumbering> TensorNumbering::above(const Schedule& schedule,
                                               std::string_view overflow_message) {
  const auto first = first_above(schedule, overflow_message);
  VESK_TRY(first);
  return TensorNumbering(*first, overflow_message);
}

// next_ becomes empty after the largest id is handed out, so that id is returned once and only the
// following call fails.
Result<TensorId> TensorNumbering::take() {
  if (!next_) {
    return std::unexpected(CompileError::graph(std::string(overflow_message_)));
  }
  const TensorId taken = *next_;
  next_ = checked_add(taken, TensorId{1});
  return taken;
}

// Unlike take, this fails before returning the largest id, because it needs next + 1 to exist;
// `next` advances only on success.
Result<TensorId> TensorNumbering::take_from(TensorId& next, std::string_view overflow_message) {
  const auto after = checked_add(next, TensorId{1});
  if (!after) {
    return std::unexpected(CompileError::graph(std::string(overflow_message)));
  }
  return std::exchange(next, *after);
}

}  // namespace vesk::compiler::planning
