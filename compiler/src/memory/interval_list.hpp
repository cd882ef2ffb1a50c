// Joining of sorted occupancy lists, shared by the allocators and the occupancy cache of a memory
// policy, which merges newly folded-in intervals into lists that are already merged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "vesk/compiler/memory/region_allocator.hpp"

namespace vesk::compiler {

// Joins, in place, the intervals of a list sorted by (start, end) that overlap or touch their
// predecessor, leaving a merged list.
inline void join_sorted_intervals(std::vector<OccupiedInterval>& list) {
  std::size_t merged = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (merged != 0 && list[i].start <= list[merged - 1].end) {
      list[merged - 1].end = std::max(list[merged - 1].end, list[i].end);
    } else {
      list[merged++] = list[i];
    }
  }
  list.resize(merged);
}

}  // namespace vesk::compiler
