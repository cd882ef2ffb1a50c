// Between appended steps, a composition ends the home storage of tensors it no longer needs, so
// that later steps may reuse the bytes, or pins tensors for the whole execution. Both rewrite only
// allocation lifetimes of the schedule they are given.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/planning/block_placement.hpp"
#include "vesk/compiler/planning/row_shard_placement.hpp"
#include "vesk/compiler/schedule/schedule.hpp"

namespace vesk::compiler::rowwise {

// Ends, at the schedule's current phase count, every open-ended `Home` allocation that lies
// wholly inside the merged home storage of the requested tensors on its tile: the tensors
// themselves and any in-place alias of their bytes. Only storage still live at that phase counts,
// so a tensor that reused the bytes of an ended one is left alone. Repeated ids count once.
// Errors: "cannot end unknown tensor {id}" (nothing changed); "tensor cannot end before an alias
// becomes live" (allocations visited earlier are already ended).
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);
// The same for one tensor, and for the tensors of a list of placements.
Result<void> end_tensor_lifetimes(Schedule& schedule, TensorId tensor);
Result<void> end_tensor_lifetimes(Schedule& schedule,
                                  std::span<const RowShardPlacement> placements);
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const BlockPlacement> placements);

// `make_tensors_resident_since(schedule, 0, tensors)`.
Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

// Makes the `Home` allocations at index `allocation_start` or later of the requested tensors live
// from phase 0 to the open end. `allocation_start` is the length of the allocation list before
// the caller appended those tensors.
// Errors: "resident allocation start is out of range"; "newly appended tensors must not have
// allocations before allocation_start" (both leave the schedule unchanged); "cannot retain unknown
// tensor {id}" (the found tensors are already resident).
Result<void> make_tensors_resident_since(Schedule& schedule, std::uint64_t allocation_start,
                                         std::span<const TensorId> tensors);

}  // namespace vesk::compiler::rowwise
