// JSON form of the tile-memory records: arenas, TORV regions, memory policies (without their
// occupancy cache, which is never written and made fresh on reading), placement constraints,
// occupancy intervals, address-window requirements and the regions of a relocation.
#pragma once

#include "vesk/compiler/memory/memory_arena.hpp"
#include "vesk/compiler/memory/memory_policy.hpp"
#include "vesk/compiler/memory/region_allocator.hpp"
#include "vesk/compiler/placement/address_window.hpp"
#include "vesk/compiler/planning/arena_space.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

// The three regions are written by these names.
template <>
struct EnumNames<compiler::TorvMemoryRegion> {
  using R = compiler::TorvMemoryRegion;
  static constexpr std::array values{
      std::pair{R::OrdinaryLow, std::string_view("OrdinaryLow")},
      std::pair{R::Interleaved, std::string_view("Interleaved")},
      std::pair{R::OrdinaryHigh, std::string_view("OrdinaryHigh")},
  };
};

// Written in a memory policy's resident_tile_assignment field.
template <>
struct EnumNames<compiler::ResidentTileAssignment> {
  using A = compiler::ResidentTileAssignment;
  static constexpr std::array values{
      std::pair{A::Balanced, std::string_view("Balanced")},
      std::pair{A::Fixed, std::string_view("Fixed")},
  };
};

// Low or High, the placement field of a MemoryConstraint below.
template <>
struct EnumNames<compiler::MemoryPlacement> {
  using P = compiler::MemoryPlacement;
  static constexpr std::array values{
      std::pair{P::Low, std::string_view("Low")},
      std::pair{P::High, std::string_view("High")},
  };
};

// An arena is just its base and limit, both required.
template <>
struct RecordFields<compiler::MemoryArena> {
  using R = compiler::MemoryArena;
  static constexpr std::tuple fields{Field{"base", &R::base}, Field{"limit", &R::limit}};
};

// The occupancy cache is left out: it never changes a result.
template <>
struct RecordFields<compiler::MemoryPolicy> {
  using R = compiler::MemoryPolicy;
  // All three written fields are required when reading a policy.
  static constexpr std::tuple fields{
      Field{"resident", &R::resident},
      Field{"transient", &R::transient},
      Field{"resident_tile_assignment", &R::resident_tile_assignment},
  };
};

// A constraint gives a base and limit, an alignment and whether placement is Low or High; all four
// are required.
template <>
struct RecordFields<compiler::MemoryConstraint> {
  using R = compiler::MemoryConstraint;
  static constexpr std::tuple fields{
      Field{"base", &R::base},
      Field{"limit", &R::limit},
      Field{"alignment", &R::alignment},
      Field{"placement", &R::placement},
  };
};

// An occupied interval is a start and an end, both required.
template <>
struct RecordFields<compiler::OccupiedInterval> {
  using R = compiler::OccupiedInterval;
  static constexpr std::tuple fields{Field{"start", &R::start}, Field{"end", &R::end}};
};

// A window requirement pairs a tile with its list of regions; both are required.
template <>
struct RecordFields<compiler::placement::WindowRequirement> {
  using R = compiler::placement::WindowRequirement;
  static constexpr std::tuple fields{Field{"tile", &R::tile}, Field{"regions", &R::regions}};
};

// The two RegionOrder values are written as these names; any other string has no match in this
// table.
template <>
struct EnumNames<compiler::planning::RegionOrder> {
  using O = compiler::planning::RegionOrder;
  static constexpr std::array values{
      std::pair{O::SmallestFirst, std::string_view("SmallestFirst")},
      std::pair{O::LargestFirst, std::string_view("LargestFirst")},
  };
};

// The two RepeatedTensor values as written in JSON.
template <>
struct EnumNames<compiler::planning::RepeatedTensor> {
  using R = compiler::planning::RepeatedTensor;
  static constexpr std::array values{
      std::pair{R::FirstRegion, std::string_view("FirstRegion")},
      std::pair{R::LastRegion, std::string_view("LastRegion")},
  };
};

// A relocation region records a tensor on a tile with its old address, size, space class and
// direction, and its new address; all seven fields are required.
template <>
struct RecordFields<compiler::planning::Region> {
  using R = compiler::planning::Region;
  static constexpr std::tuple fields{
      Field{"tensor", &R::tensor},           Field{"tile", &R::tile},
      Field{"old_address", &R::old_address}, Field{"size", &R::size},
      Field{"space_class", &R::space_class}, Field{"direction", &R::direction},
      Field{"new_address", &R::new_address},
  };
};

}  // namespace vesk::json
