// The tile-memory allocators on random request sequences: the first-fit region allocator, the
// window search, the arena allocator and a memory policy's incremental occupancy of a growing
// schedule. Whatever they place never overlaps a live block, and the incremental occupancy
// equals the occupancy computed from scratch.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/fuzz/input.hpp"

namespace {

using namespace vesk::compiler;

std::vector<MemoryArena> arenas(vesk::fuzz::Input& input) {
  std::vector<MemoryArena> list(input.in<std::size_t>(0, 3));
  for (MemoryArena& arena : list) {
    arena = input.in<int>(0, 7) == 0
                ? MemoryArena{input.any<std::uint32_t>(), input.any<std::uint32_t>()}
                : input.data_range();
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::fuzz::Input input(data, size);
  const std::uint16_t tile_count = input.in<std::uint16_t>(1, 8);
  Schedule schedule;
  schedule.tile_count = tile_count;
  AllocationsByTile by_tile;
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x10000, 0xe8000);
  std::vector<OccupiedInterval> occupied;
  while (!input.empty() && schedule.allocations.size() < 200) {
    const TileId tile = input.in<TileId>(0, tile_count - 1);
    const std::uint32_t size = input.pick<std::uint32_t>({32, 1024, 0x4000}, 0, 0x100000);
    const std::uint64_t live_from = input.in<std::uint64_t>(0, 8);
    const std::uint64_t live_until = input.flag() ? OPEN_END : input.in<std::uint64_t>(0, 10);
    const std::uint32_t alignment = input.pick<std::uint32_t>({8, 16, 32}, 0, 64);
    switch (input.in<int>(0, 3)) {
      case 0: {
        std::vector<MemoryArena> list = arenas(input);
        // Validation below refuses blocks past the SRAM's end whatever their overlaps, so the
        // arenas of what is recorded stop there.
        for (MemoryArena& arena : list) {
          arena.limit = std::min(arena.limit, vesk_package::TORV_MEMORY_LIMIT);
        }
        (void)allocate_region(schedule.allocations, by_tile, schedule.allocations.size(), tile,
                              size, live_from, live_until, alignment, AllocationKind::home(), list,
                              "fuzz");
        break;
      }
      case 1: {
        MemoryArena window = input.data_range();
        // Blocks past the SRAM's end are refused by validation, whatever their overlaps; the
        // window search is tried on the SRAM itself.
        window.limit = std::min(window.limit, vesk_package::TORV_MEMORY_LIMIT);
        const MemoryConstraint constraint{
            window.base, window.limit, alignment,
            input.flag() ? MemoryPlacement::Low : MemoryPlacement::High};
        const auto address =
            find_free_region(schedule.allocations, tile, size, live_from, live_until, constraint);
        if (address) {
          // Recorded like allocate_region records, so that later searches must avoid it.
          const Allocation& placed =
              schedule.allocations.emplace_back(Allocation{.tensor = schedule.allocations.size(),
                                                           .tile = tile,
                                                           .address = *address,
                                                           .size = size,
                                                           .live_from = live_from,
                                                           .live_until = live_until,
                                                           .kind = AllocationKind::home()});
          by_tile[tile].push_back(placed);
        }
        break;
      }
      case 2: {
        const std::vector<MemoryArena> list = arenas(input);
        (void)allocate_from_occupied_arenas(
            occupied, size, list, alignment,
            input.flag() ? MemoryPlacement::Low : MemoryPlacement::High);
        break;
      }
      default: {
        const TileOccupancy incremental = policy.occupied_all(schedule, 0x10000, 0xe8000);
        // A policy of its own starts with an empty cache, so it folds in every allocation.
        const TileOccupancy fresh =
            MemoryPolicy::contiguous(0x10000, 0xe8000).occupied_all(schedule, 0x10000, 0xe8000);
        vesk::fuzz::require(incremental == fresh,
                            "incremental occupancy equals occupancy from scratch");
        break;
      }
    }
  }
  if (const auto valid = schedule.validate_allocations(); !valid) {
    vesk::fuzz::violated("allocated blocks overlap a live block: " + valid.error().display());
  }
  return 0;
}
