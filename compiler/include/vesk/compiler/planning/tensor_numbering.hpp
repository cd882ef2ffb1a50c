// Tensor ids for the tensors a planner adds: numbered upwards, from one above the largest id of
// the schedule it appends to (or from a start of its own). Each planner passes in the text of its
// overflow error, so its messages stay its own.
#pragma once

#include <optional>
#include <string_view>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::planning {

class TensorNumbering {
 public:
  // Numbering from `first` on; `overflow_message` is the Graph text once ids pass 64 bits.
  TensorNumbering(TensorId first, std::string_view overflow_message)
      : next_(first), overflow_message_(overflow_message) {}

  // 1 + the largest tensor id among the schedule's allocations (1 when there are none, as if
  // tensor 0 were taken); Graph(`overflow_message`) when that passes 64 bits.
  static Result<TensorId> first_above(const Schedule& schedule, std::string_view overflow_message);

  // Numbering from `first_above(schedule, overflow_message)` on.
  static Result<TensorNumbering> above(const Schedule& schedule, std::string_view overflow_message);

  // The next id; Graph(`overflow_message`) once the largest 64-bit id has been handed out.
  Result<TensorId> take();

  // For planners whose callers hold the counter as a bare id: hands out `next` and moves it on;
  // Graph(`overflow_message`) when `next` has no successor, so `next` always stays free.
  static Result<TensorId> take_from(TensorId& next, std::string_view overflow_message);

 private:
  std::optional<TensorId> next_;
  std::string_view overflow_message_;
};

}  // namespace vesk::compiler::planning
