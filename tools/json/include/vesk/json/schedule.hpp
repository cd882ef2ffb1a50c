// JSON form of the schedule model: layouts, transfers, kernel commands, exchange and compute
// phases, allocations and their kinds, and whole schedules.
#pragma once

#include "vesk/compiler/schedule/schedule.hpp"
#include "vesk/json/codec.hpp"

namespace vesk::json {

// The four ways a layout can be sharded, spelled in its "sharding" field.
template <>
struct EnumNames<compiler::Sharding> {
  using S = compiler::Sharding;
  static constexpr std::array values{
      std::pair{S::Replicated, std::string_view("Replicated")},
      std::pair{S::Rows, std::string_view("Rows")},
      std::pair{S::Columns, std::string_view("Columns")},
      std::pair{S::Heads, std::string_view("Heads")},
  };
};

// Names of the allocation-kind variants only; their extra members are handled by
// Codec<AllocationKind> below.
template <>
struct EnumNames<compiler::AllocationKind::Variant> {
  using V = compiler::AllocationKind::Variant;
  static constexpr std::array values{
      std::pair{V::Home, std::string_view("Home")},
      std::pair{V::HomeAlias, std::string_view("HomeAlias")},
      std::pair{V::ExchangeStaging, std::string_view("ExchangeStaging")},
  };
};

// {"kind": "Home"}, {"kind": "HomeAlias", "source": 3}, {"kind": "ExchangeStaging", "phase": 4}.
template <>
struct Codec<compiler::AllocationKind> {
  // write puts the variant name under "kind" with its source or phase beside it, as in the
  // examples above; read reports a fault at path.
  static std::string describe(Glossary& glossary);
  static Json write(const compiler::AllocationKind& kind);
  static compiler::AllocationKind read(const Json& value, const Path& path);
};

// {"kind": "Exchange", "transfers": [...]} or {"kind": "Compute", "op": 5, "commands": [...]}.
template <>
struct Codec<compiler::Phase> {
  // An exchange phase carries transfers and a compute phase its op and commands, chosen by "kind";
  // read reports a fault at path.
  static std::string describe(Glossary& glossary);
  static Json write(const compiler::Phase& phase);
  static compiler::Phase read(const Json& value, const Path& path);
};

// A layout ties a tensor to its tiles, sharding and alignment; all four are required.
template <>
struct RecordFields<compiler::Layout> {
  using R = compiler::Layout;
  static constexpr std::tuple fields{
      Field{"tensor", &R::tensor},
      Field{"tiles", &R::tiles},
      Field{"sharding", &R::sharding},
      Field{"alignment", &R::alignment},
  };
};

// A transfer names the source and destination tile, the tensor and its byte count; all four fields
// are required.
template <>
struct RecordFields<compiler::Transfer> {
  using R = compiler::Transfer;
  static constexpr std::tuple fields{
      Field{"source_tile", &R::source_tile},
      Field{"destination_tile", &R::destination_tile},
      Field{"tensor", &R::tensor},
      Field{"bytes", &R::bytes},
  };
};

// The key is the operation, shape, worker count, role and alignment, all required.
template <>
struct RecordFields<compiler::SpecializationKey> {
  using R = compiler::SpecializationKey;
  static constexpr std::tuple fields{
      Field{"operation", &R::operation},       Field{"shape", &R::shape},
      Field{"worker_count", &R::worker_count}, Field{"role", &R::role},
      Field{"alignment", &R::alignment},
  };
};

// A kernel command belongs to one tile; all six fields are required.
template <>
struct RecordFields<compiler::KernelCommand> {
  using R = compiler::KernelCommand;
  static constexpr std::tuple fields{
      Field{"tile", &R::tile},
      Field{"output", &R::output},
      Field{"inputs", &R::inputs},
      Field{"arguments", &R::arguments},
      Field{"specialization", &R::specialization},
      Field{"metadata", &R::metadata},
  };
};

// An allocation places a tensor on a tile at an address for a size, live from live_from to
// live_until, and kind goes through Codec<AllocationKind>.
template <>
struct RecordFields<compiler::Allocation> {
  using R = compiler::Allocation;
  static constexpr std::tuple fields{
      Field{"tensor", &R::tensor},       Field{"tile", &R::tile},
      Field{"address", &R::address},     Field{"size", &R::size},
      Field{"live_from", &R::live_from}, Field{"live_until", &R::live_until},
      Field{"kind", &R::kind},
  };
};

// A schedule holds its layouts, phases and allocations with tile_count and peak_sram; phases go
// through Codec<Phase>.
template <>
struct RecordFields<compiler::Schedule> {
  using R = compiler::Schedule;
  static constexpr std::tuple fields{
      Field{"layouts", &R::layouts},         Field{"phases", &R::phases},
      Field{"allocations", &R::allocations}, Field{"tile_count", &R::tile_count},
      Field{"peak_sram", &R::peak_sram},
  };
};

}  // namespace vesk::json
