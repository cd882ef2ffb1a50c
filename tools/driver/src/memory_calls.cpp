/*
 * Builds a table of named calls into the compiler's memory code: each entry pairs a function name
 * with its argument names and a handler that reads those arguments by name from `Arguments`, runs
 * the function and wraps its result with `answer_of`. Handlers whose function updates an interval
 * list in place work on a copy and pass the updated list to `changed` under the key "occupied",
 * beside the answer. `allocate_region` is driven by a list of `RegionRequest` records, whose JSON
 * keys are declared through a `RecordFields` specialization. `memory_calls` exposes the table as a
 * span.
 */
#include <string>
#include <vector>

#include "answers.hpp"
#include "vesk/compiler/memory/allocation_index.hpp"
#include "vesk/json/memory.hpp"
#include "vesk/json/schedule.hpp"

namespace vesk::driver {
namespace {

// One step of an `allocate_region` sequence: the function's arguments other than the shared
// allocation list and per-tile map.
struct RegionRequest {
  compiler::TensorId tensor = 0;
  compiler::TileId tile = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  std::uint32_t alignment = 0;
  // `kind` is the only member without a default initializer; every member, `kind` included, has a
  // JSON key in the field list below.
  compiler::AllocationKind kind;
  std::vector<compiler::MemoryArena> arenas;
  std::string label;
};

}  // namespace
}  // namespace vesk::driver

// Maps each JSON key of a request record to its member; the keys repeat the member names, so a
// request reads as an object such as {"tensor": 3, "tile": 0, "size": 64, ...}.
template <>
struct vesk::json::RecordFields<vesk::driver::RegionRequest> {
  using R = vesk::driver::RegionRequest;
  static constexpr std::tuple fields{
      Field{"tensor", &R::tensor},
      Field{"tile", &R::tile},
      Field{"size", &R::size},
      Field{"live_from", &R::live_from},
      Field{"live_until", &R::live_until},
      Field{"alignment", &R::alignment},
      Field{"kind", &R::kind},
      Field{"arenas", &R::arenas},
      Field{"label", &R::label},
  };
};

namespace vesk::driver {
namespace {

using namespace compiler;
using json::to_json;
using Allocations = std::vector<Allocation>;
using Arenas = std::vector<MemoryArena>;
using Intervals = std::vector<OccupiedInterval>;
using Regions = std::vector<TorvMemoryRegion>;

// Each entry holds the call's name, its argument names as one comma-separated string, and a
// handler; every handler reads exactly the names its string lists.
const auto CALLS = std::to_array<Call>({
    // The index is passed as the allocation list it is built over.
    {"AllocationIndex::at", "allocations, tensor, tile",
     [](Arguments& a) {
       // The list is held in a named local because the index is built over it; both live until the
       // handler returns.
       const auto allocations = a.get<Allocations>("allocations");
       const AllocationIndex index(allocations);
       Allocations found;
       // Each match is copied into `found`, so the answer holds its own allocations rather than
       // anything tied to the local list or index.
       for (const Allocation& allocation :
            index.at(a.get<TensorId>("tensor"), a.get<TileId>("tile"))) {
         found.push_back(allocation);
       }
       return answer_of(found);
     }},
    {"AllocationIndex::compute_input_address", "allocations, tensor, tile, compute_phase",
     [](Arguments& a) {
       const auto allocations = a.get<Allocations>("allocations");
       // The temporary index lasts until the end of this full expression, so `allocations` and the
       // index both outlive the lookup.
       return answer_of(AllocationIndex(allocations)
                            .compute_input_address(a.get<TensorId>("tensor"), a.get<TileId>("tile"),
                                                   a.get<std::uint64_t>("compute_phase")));
     }},
    {"AllocationIndex::home_address", "allocations, tensor, tile",
     [](Arguments& a) {
       const auto allocations = a.get<Allocations>("allocations");
       return answer_of(AllocationIndex(allocations)
                            .home_address(a.get<TensorId>("tensor"), a.get<TileId>("tile")));
     }},
    {"MemoryArena::is_valid", "arena",
     [](Arguments& a) { return answer_of(a.get<MemoryArena>("arena").is_valid()); }},
    {"MemoryPolicy::contiguous", "base, limit",
     [](Arguments& a) {
       return answer_of(
           MemoryPolicy::contiguous(a.get<std::uint32_t>("base"), a.get<std::uint32_t>("limit")));
     }},
    {"MemoryPolicy::occupied_all", "policy, schedule, base, limit",
     [](Arguments& a) {
       const auto policy = a.get<MemoryPolicy>("policy");
       const auto schedule = a.get<Schedule>("schedule");
       return answer_of(policy.occupied_all(schedule, a.get<std::uint32_t>("base"),
                                            a.get<std::uint32_t>("limit")));
     }},
    {"MemoryPolicy::torv", "ordinary_low_base, data_limit, resident_order, transient_order",
     [](Arguments& a) {
       const auto resident = a.get<Regions>("resident_order");
       const auto transient = a.get<Regions>("transient_order");
       return answer_of(MemoryPolicy::torv(a.get<std::uint32_t>("ordinary_low_base"),
                                           a.get<std::uint32_t>("data_limit"), resident,
                                           transient));
     }},
    {"MemoryPolicy::validate", "policy",
     [](Arguments& a) { return answer_of(a.get<MemoryPolicy>("policy").validate()); }},
    {"TorvMemoryRegion::arena", "region, ordinary_low_base, data_limit",
     [](Arguments& a) {
       // The call's name spells this as a member of `TorvMemoryRegion`, but the handler calls the
       // free function `arena` with the region and the two bounds.
       return answer_of(arena(a.get<TorvMemoryRegion>("region"),
                              a.get<std::uint32_t>("ordinary_low_base"),
                              a.get<std::uint32_t>("data_limit")));
     }},
    {"check_within_tile_sram", "limit",
     [](Arguments& a) { return answer_of(check_within_tile_sram(a.get<std::uint32_t>("limit"))); }},
    {"align_u32", "value, alignment",
     [](Arguments& a) {
       // `align_u32` and `placement::align_up` are exposed as separate calls, each fed the same
       // value and alignment argument names.
       return answer_of(
           align_u32(a.get<std::uint32_t>("value"), a.get<std::uint32_t>("alignment")));
     }},
    {"allocate_from_occupied", "occupied, size, constraint",
     [](Arguments& a) {
       // `occupied` is a mutable copy handed to the allocator; its state after the call is
       // reported under "occupied" next to the address, so a caller sees both the placement and
       // the updated intervals.
       auto occupied = a.get<Intervals>("occupied");
       const auto address = allocate_from_occupied(occupied, a.get<std::uint32_t>("size"),
                                                   a.get<MemoryConstraint>("constraint"));
       return changed(answer_of(address), {{"occupied", to_json(occupied)}});
     }},
    {"allocate_from_occupied_arenas", "occupied, size, arenas, alignment, placement",
     [](Arguments& a) {
       // Same pattern as the call above, with arenas, alignment and placement in place of a single
       // constraint.
       auto occupied = a.get<Intervals>("occupied");
       const auto arenas = a.get<Arenas>("arenas");
       const auto address = allocate_from_occupied_arenas(occupied, a.get<std::uint32_t>("size"),
                                                          arenas, a.get<std::uint32_t>("alignment"),
                                                          a.get<MemoryPlacement>("placement"));
       return changed(answer_of(address), {{"occupied", to_json(occupied)}});
     }},
    // Runs the requests in order on one shared allocation list and per-tile map: the final
    // list, or the first error.
    {"allocate_region", "requests",
     [](Arguments& a) {
       // Each request sees `allocations` and `by_tile` as earlier requests left them, so the order
       // of the list decides which addresses are still free; an empty list answers with an empty
       // allocation list.
       const auto requests = a.get<std::vector<RegionRequest>>("requests");
       Allocations allocations;
       AllocationsByTile by_tile;
       for (const RegionRequest& r : requests) {
         const auto placed =
             allocate_region(allocations, by_tile, r.tensor, r.tile, r.size, r.live_from,
                             r.live_until, r.alignment, r.kind, r.arenas, r.label);
         // The first failed placement ends the run: its own answer is returned and later requests
         // are never tried.
         if (!placed) {
           return answer_of(placed);
         }
       }
       // Only the allocation list is answered; the per-tile map serves the run alone.
       return answer_of(allocations);
     }},
    {"find_free_region", "allocations, tile, size, live_from, live_until, constraint",
     [](Arguments& a) {
       const auto allocations = a.get<Allocations>("allocations");
       return answer_of(
           find_free_region(allocations, a.get<TileId>("tile"), a.get<std::uint32_t>("size"),
                            a.get<std::uint64_t>("live_from"), a.get<std::uint64_t>("live_until"),
                            a.get<MemoryConstraint>("constraint")));
     }},
    {"find_free_region_in_arenas",
     "allocations, tile, size, live_from, live_until, arenas, alignment, placement",
     [](Arguments& a) {
       const auto allocations = a.get<Allocations>("allocations");
       const auto arenas = a.get<Arenas>("arenas");
       return answer_of(find_free_region_in_arenas(
           allocations, a.get<TileId>("tile"), a.get<std::uint32_t>("size"),
           a.get<std::uint64_t>("live_from"), a.get<std::uint64_t>("live_until"), arenas,
           a.get<std::uint32_t>("alignment"), a.get<MemoryPlacement>("placement")));
     }},
    {"lifetimes_overlap", "a_start, a_end, b_start, b_end",
     [](Arguments& a) {
       return answer_of(
           lifetimes_overlap(a.get<std::uint64_t>("a_start"), a.get<std::uint64_t>("a_end"),
                             a.get<std::uint64_t>("b_start"), a.get<std::uint64_t>("b_end")));
     }},
    {"merge_occupied_intervals", "occupied",
     [](Arguments& a) {
       // The occupancy is merged in place; the call answers null and reports the merged value
       // under "occupied".
       auto occupied = a.get<TileOccupancy>("occupied");
       merge_occupied_intervals(occupied);
       return changed(result(nullptr), {{"occupied", to_json(occupied)}});
     }},
    {"occupied_intervals_by_tile", "allocations, tile_count, live_from, live_until, base, limit",
     [](Arguments& a) {
       const auto allocations = a.get<Allocations>("allocations");
       return answer_of(occupied_intervals_by_tile(
           allocations, a.get<std::uint16_t>("tile_count"), a.get<std::uint64_t>("live_from"),
           a.get<std::uint64_t>("live_until"), a.get<std::uint32_t>("base"),
           a.get<std::uint32_t>("limit")));
     }},
    {"placement::align_up", "value, alignment",
     [](Arguments& a) {
       return answer_of(
           placement::align_up(a.get<std::uint32_t>("value"), a.get<std::uint32_t>("alignment")));
     }},
    {"placement::partition_address_window", "requirements, tile_count, base, limit, alignment",
     [](Arguments& a) {
       const auto requirements = a.get<std::vector<placement::WindowRequirement>>("requirements");
       return answer_of(placement::partition_address_window(
           requirements, a.get<std::uint16_t>("tile_count"), a.get<std::uint32_t>("base"),
           a.get<std::uint32_t>("limit"), a.get<std::uint32_t>("alignment")));
     }},
    {"unique_torv_regions", "regions",
     [](Arguments& a) { return answer_of(unique_torv_regions(a.get<Regions>("regions"))); }},
});

}  // namespace

// The span views the file's static table, so it stays valid for the whole program.
std::span<const Call> memory_calls() {
  return CALLS;
}

}  // namespace vesk::driver
