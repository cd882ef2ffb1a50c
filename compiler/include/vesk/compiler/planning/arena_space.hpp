// Arena space for the planners that append a plan to a parent schedule: the hull of a set of
// arenas, and the relocation of a plan laid out on its own into the free space the parent leaves,
// as three steps: collect the regions the plan needs (each planner, ordered by `order_regions`),
// place them (`FreeSpace`, `place_regions`), and apply the new addresses (`RegionIndex`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vesk/compiler/compile_error.hpp"
#include "vesk/compiler/ids.hpp"
#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"

namespace vesk::compiler::planning {

// [smallest base, largest limit) over all the arenas; empty when there are none.
std::optional<MemoryArena> arena_hull(std::span<const MemoryArena> arenas);

// One block of a plan that moves: the bytes [old_address, old_address + size) of `tile` where the
// plan laid it out, and `new_address` where placement put it (0 until placed). `space_class`
// names the `FreeSpace` class it is placed in, `direction` the end of the free gaps it takes.
struct Region {
  TensorId tensor = 0;
  TileId tile = 0;
  std::uint32_t old_address = 0;
  std::uint32_t size = 0;
  std::uint8_t space_class = 0;
  MemoryPlacement direction = MemoryPlacement::Low;
  std::uint32_t new_address = 0;

  bool operator==(const Region&) const = default;
};

// The order in which a planner places its collected regions.
enum class RegionOrder : std::uint8_t {
  SmallestFirst,
  LargestFirst,
};

// Sorts by size in `order`; a stable sort, so equal sizes keep the collection order and the
// result never depends on the sort's implementation.
void order_regions(std::span<Region> regions, RegionOrder order);

// The free space of a parent's arenas on every tile, as each class of region sees it. A view is
// one occupancy (per tile, the merged bytes taken); a class pairs the arenas its regions may take,
// in order of preference, with the view they must avoid. A placed region is taken in every view,
// so no two placed regions share bytes whatever their classes.
class FreeSpace {
 public:
  // `alignment`: of every placed region's start.
  explicit FreeSpace(std::uint32_t alignment) : alignment_(alignment) {}

  // Adds a view over `occupied` and returns its number.
  std::size_t add_view(TileOccupancy occupied);
  // Adds a class placing into `arenas` (borrowed: they must outlive this) around view `view`, and
  // returns its number. Requires: fewer than 255 classes.
  std::uint8_t add_class(std::span<const MemoryArena> arenas, std::size_t view);

  // Places `region` in the first of its class's arenas with a fitting gap, at the gap end its
  // direction names, and sets its `new_address`.
  // Errors: Memory("tensor {tensor} names free space class {class} on tile {tile}, which the space
  // does not have") when the class or its view was never added or a view has no such tile; then
  // those of `allocate_from_occupied_arenas`.
  Result<void> place(Region& region);

 private:
  struct Class {
    std::span<const MemoryArena> arenas;
    std::size_t view = 0;
  };

  std::uint32_t alignment_ = 0;
  std::vector<TileOccupancy> views_;
  std::vector<Class> classes_;
};

// The error a planner reports for a region that finds no room, from the allocator's error.
using PlacementError = CompileError (*)(const Region& region, const CompileError& error);

// Places the regions in the given order. The first failure ends it with `describe`'s error, or the
// allocator's own when `describe` is null; the regions before it keep their new addresses.
Result<void> place_regions(std::span<Region> regions, FreeSpace& space,
                           PlacementError describe = nullptr);

// Which region of a tensor that appears in several the lookup by tensor answers with.
enum class RepeatedTensor : std::uint8_t {
  FirstRegion,
  LastRegion,
};

// The placed regions, looked up by tensor and by the bytes they held before the move, for the
// step that rewrites a plan's addresses. Borrows the regions, which must not change while it lives.
class RegionIndex {
 public:
  RegionIndex(std::span<const Region> regions, RepeatedTensor repeated);

  // The region of `tensor`, or null.
  const Region* find(TensorId tensor) const;
  // Sets `address` to the new address of `tensor`'s region; leaves it when there is none.
  void move(TensorId tensor, std::uint32_t& address) const;
  // The region on `tile` whose old bytes hold [address, address + size) (the sum saturating), or
  // null; of several, the one reaching furthest (on a tie, the lowest old address, then the first
  // in the regions' order).
  const Region* holding(TileId tile, std::uint32_t address, std::uint32_t size) const;

 private:
  std::uint64_t old_end(std::size_t i) const;

  std::span<const Region> regions_;
  std::unordered_map<TensorId, std::size_t> by_tensor_;  // only looked up, never iterated
  // Region positions by (tile, old address, position), and for every prefix of that order the
  // region reaching furthest: bytes lie in some region starting at or below them exactly when
  // the furthest-reaching of those covers them.
  std::vector<std::size_t> by_old_address_;
  std::vector<std::size_t> furthest_;
};

}  // namespace vesk::compiler::planning
