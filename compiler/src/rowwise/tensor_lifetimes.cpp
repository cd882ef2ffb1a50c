/*
 * Ends or extends the lifetimes of tensors' home allocations in a schedule. `end_tensor_lifetimes`
 * closes, at the current phase count, every open-ended home allocation that lies inside the
 * requested tensors' still-live home storage on the same tile, so in-place results sharing those
 * bytes end with them. `make_tensors_resident_since` makes the home allocations appended since a
 * given allocation index live for the whole program. Both sort and deduplicate the requested ids
 * first, then fail naming the smallest id with no allocation in the range they scan.
 */
#include "vesk/compiler/rowwise/tensor_lifetimes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "row_planning.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/support/checked_arithmetic.hpp"

namespace vesk::compiler::rowwise {
namespace {

// The requested ids, sorted and without repeats, with a found flag each.
class RequestedTensors {
 public:
  // Sorting and removing repeats allows binary search. For example, {7, 3, 7} becomes {3, 7}, so a
  // repeated id costs nothing.
  explicit RequestedTensors(std::span<const TensorId> tensors)
      : ids_(tensors.begin(), tensors.end()) {
    std::ranges::sort(ids_);
    const auto repeated = std::ranges::unique(ids_);
    ids_.erase(repeated.begin(), repeated.end());
    found_.assign(ids_.size(), false);
  }

  bool contains(TensorId tensor) const { return std::ranges::binary_search(ids_, tensor); }

  // An id that was not requested is ignored.
  void mark_found(TensorId tensor) {
    const auto position = std::ranges::lower_bound(ids_, tensor);
    if (position != ids_.end() && *position == tensor) {
      found_[static_cast<std::size_t>(position - ids_.begin())] = true;
    }
  }

  // The smallest id not marked found.
  std::optional<TensorId> first_missing() const {
    // The ids are ascending, so the first one not found is the smallest.
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (!found_[i]) {
        return ids_[i];
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<TensorId> ids_;
  std::vector<bool> found_;
};

// Per tile, the merged home storage of the requested tensors that is still live at `phase`. Storage
// that has already ended is left out: its bytes may since hold another tensor, which ending the
// requested one must not end.
using StorageByTile = std::map<TileId, std::vector<OccupiedInterval>>;

// Any allocation of a requested tensor, of any kind and even an ended one, marks it found. A
// tensor whose home storage has all ended is therefore known but adds no range.
StorageByTile requested_home_storage(const Schedule& schedule, RequestedTensors& requested,
                                     std::uint64_t phase) {
  StorageByTile storage;
  for (const Allocation& allocation : schedule.allocations) {
    if (!requested.contains(allocation.tensor)) {
      continue;
    }
    requested.mark_found(allocation.tensor);
    if (allocation.kind.is_home() && allocation.live_until > phase) {
      // An end past 32 bits is clamped to the largest address, not wrapped.
      const std::uint32_t end = checked_add(allocation.address, allocation.size)
                                    .value_or(std::numeric_limits<std::uint32_t>::max());
      storage[allocation.tile].push_back({allocation.address, end});
    }
  }
  for (auto& [tile, ranges] : storage) {
    // Sorted by (start, end); touching ranges join, so an alias across their seam is covered.
    std::ranges::sort(ranges);
    std::vector<OccupiedInterval> merged;
    for (const OccupiedInterval& range : ranges) {
      // `<=` also joins touching ranges. For example, [0, 64) and [64, 128) become [0, 128).
      if (!merged.empty() && range.start <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, range.end);
      } else {
        merged.push_back(range);
      }
    }
    ranges = std::move(merged);
  }
  return storage;
}

// True when [address, address + size) lies inside one merged range of the list.
bool inside_storage(const std::vector<OccupiedInterval>& merged, const Allocation& allocation) {
  // The merged ranges are sorted and disjoint, so only the last range starting at or before the
  // address can contain it.
  const auto after =
      std::ranges::upper_bound(merged, allocation.address, {}, &OccupiedInterval::start);
  if (after == merged.begin()) {
    return false;
  }
  const OccupiedInterval& range = *std::prev(after);
  // The sum is taken in 64 bits so it cannot wrap. For example, in [0, 128) an allocation at 96 of
  // size 32 fits, but one of size 64 does not.
  return std::uint64_t{allocation.address} + allocation.size <= range.end;
}

// Keeps list order and repeats; RequestedTensors removes the repeats later.
template <class Placement>
std::vector<TensorId> tensors_of(std::span<const Placement> placements) {
  std::vector<TensorId> tensors;
  tensors.reserve(placements.size());
  for (const Placement& placement : placements) {
    tensors.push_back(placement.tensor);
  }
  return tensors;
}

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  // The index the next phase will take, which becomes the end of every closed allocation.
  const std::uint64_t phase = phase_count(schedule);
  RequestedTensors requested(tensors);
  const StorageByTile storage = requested_home_storage(schedule, requested, phase);
  if (const auto missing = requested.first_missing()) {
    return std::unexpected(
        CompileError::graph(fmt::format("cannot end unknown tensor {}", *missing)));
  }
  for (Allocation& allocation : schedule.allocations) {
    // Only open-ended home allocations can be closed. Staging allocations and already-ended ones
    // are left alone.
    if (!allocation.kind.is_home() || allocation.live_until != OPEN_END) {
      continue;
    }
    const auto ranges = storage.find(allocation.tile);
    if (ranges == storage.end() || !inside_storage(ranges->second, allocation)) {
      continue;
    }
    // The tensor itself or an in-place result in its bytes; one that is not live yet cannot end.
    if (allocation.live_from >= phase) {
      return std::unexpected(CompileError::graph("tensor cannot end before an alias becomes live"));
    }
    allocation.live_until = phase;
  }
  return {};
}

// Wraps one id in a one-element span.
Result<void> end_tensor_lifetimes(Schedule& schedule, TensorId tensor) {
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(&tensor, 1));
}

Result<void> end_tensor_lifetimes(Schedule& schedule,
                                  std::span<const RowShardPlacement> placements) {
  return end_tensor_lifetimes(schedule, tensors_of(placements));
}

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const BlockPlacement> placements) {
  return end_tensor_lifetimes(schedule, tensors_of(placements));
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  // Start 0 scans every allocation, and the earlier-allocation check is then empty.
  return make_tensors_resident_since(schedule, 0, tensors);
}

Result<void> make_tensors_resident_since(Schedule& schedule, std::uint64_t allocation_start,
                                         std::span<const TensorId> tensors) {
  // A start equal to the list's size is allowed; it scans nothing, so any requested tensor is then
  // reported as unknown.
  if (allocation_start > schedule.allocations.size()) {
    return std::unexpected(CompileError::graph("resident allocation start is out of range"));
  }
  RequestedTensors requested(tensors);
  // At most the list's length, checked above.
  const auto appended =
      schedule.allocations.begin() + *checked_cast<std::ptrdiff_t>(allocation_start);
  // A retained tensor must be wholly appended after the start; one with any earlier allocation is
  // refused.
  const bool earlier =
      std::any_of(schedule.allocations.begin(), appended,
                  [&](const Allocation& a) { return requested.contains(a.tensor); });
  if (earlier) {
    return std::unexpected(CompileError::graph(
        "newly appended tensors must not have allocations before allocation_start"));
  }
  for (auto allocation = appended; allocation != schedule.allocations.end(); ++allocation) {
    // Non-home allocations in the range are neither changed nor counted as found, so a tensor with
    // only staging there is reported as unknown.
    if (allocation->kind.is_home() && requested.contains(allocation->tensor)) {
      requested.mark_found(allocation->tensor);
      // 0 to OPEN_END is whole-program residency, which append_child_schedule leaves unshifted.
      allocation->live_from = 0;
      allocation->live_until = OPEN_END;
    }
  }
  if (const auto missing = requested.first_missing()) {
    return std::unexpected(
        CompileError::graph(fmt::format("cannot retain unknown tensor {}", *missing)));
  }
  return {};
}

}  // namespace vesk::compiler::rowwise
